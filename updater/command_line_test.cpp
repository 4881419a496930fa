/*
 * Runs parseCommandLine against a real UpdateLog file in a temporary folder and reads the file
 * back, checking the parsed fields and the logged messages; the second test checks that /ducky:
 * opens its own log only when the log passed in is closed.
 */
#include "updater/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"

namespace qul::updater {
namespace {

namespace fs = std::filesystem;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qulcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) { return testing_support::readFile(p); }
  fs::path dir_;
};

TEST_F(CommandLineTest, ParsesModeAndLanguage) {
  struct Case {
    std::vector<std::string> args;
    bool runnable;
    const char* language;
    std::vector<const char*> messages;
  } cases[] = {
      {{"/U", "/L:fra"}, true, "FRA", {}},
      {{"/l:deu", "/u"}, true, "DEU", {}},
      {{"/u", "/l:enu", "/l:fra"}, true, "FRA", {"WARNING:  Language parameter specified twice!"}},
      {{"/u", "/u", "/l:enu"},
       true,
       "ENU",
       {"WARNING:  Mode specified multiple times.  Selecting last mode specified."}},
      {{"/u", "/x", "-u", "/lang:fr", "/l:enu"}, true, "ENU", {"WARNING:  Unknown parameter"}},
      {{}, false, "", {"ERROR:  Not enough parameters command line parameters."}},
      {{"/l:enu"}, false, "ENU", {"ERROR:  Mode not specified."}},
      {{"/u"}, false, "", {"ERROR:  Language not specified."}},
      {{"/u", "/l:"}, false, "", {"ERROR:  Language not specified."}},
  };
  // Each case writes its own log file, named by its index, so one case's messages cannot satisfy
  // another.
  int i = 0;
  for (const auto& c : cases) {
    fs::path logPath = dir_ / ("log" + std::to_string(i++));
    UpdateLog log;
    ASSERT_TRUE(log.open(logPath, "QNTR"));
    CommandLine cl = parseCommandLine(c.args, log, "QNTR");
    log.close();
    std::string text = read(logPath);
    EXPECT_EQ(cl.runnable, c.runnable) << text;
    EXPECT_EQ(cl.language, c.language) << text;
    // Each expected message must appear as "-> " plus the message and a newline; a case expecting
    // none must leave no " -> " in the file.
    for (const char* m : c.messages) EXPECT_NE(text.find(std::string("-> ") + m + "\n"), std::string::npos) << m;
    if (c.messages.empty()) {
      EXPECT_EQ(text.find(" -> "), std::string::npos) << text;
    }
  }
}

TEST_F(CommandLineTest, DuckyOpensTheLogOnlyWhenNoneIsOpen) {
  fs::path ducky = dir_ / "ducky.log";
  {
    UpdateLog closed;
    // "/zzz" follows the /ducky: argument, so its warning is written after the ducky log is open;
    // the inner scope ends `closed` before the file is read.
    parseCommandLine({"/u", "/ducky:" + ducky.string(), "/l:enu", "/zzz"}, closed, "QNTR");
  }
  std::string text = read(ducky);
  EXPECT_EQ(text.rfind("**** Web update for QNTR performed on ", 0), 0u) << text;
  EXPECT_NE(text.find("-> WARNING:  Unknown parameter\n"), std::string::npos);

  fs::path main = dir_ / "main.log";
  fs::path other = dir_ / "other.log";
  UpdateLog open;
  ASSERT_TRUE(open.open(main, "QNTR"));
  parseCommandLine({"/u", "/ducky:" + other.string(), "/l:enu"}, open, "QNTR");
  // `open` was already open, so the /ducky: path is never created.
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
}  // namespace qul::updater
