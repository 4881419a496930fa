// What a new user meets: each program started once on a host root that does
// not exist yet (and on a damaged one), and asked for its usage. Every run
// ends by itself, creates the folders it needs, and a failure names its cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using testing_support::binDir;
using testing_support::ProgramRun;
using testing_support::runProgram;

namespace {

// Each test gets a QUL_ROOT that names a folder that does not exist yet, under its own scratch
// root; TearDown points the variable back at the scratch root itself.
class FirstRun : public ::testing::Test {
 protected:
  // A host root inside the test's folder that no program has touched.
  void SetUp() override {
    // Only a path: nothing is created here, so the first program a test runs meets a missing root.
    fresh_ = scratch_.path() / "fresh-root";
    ::setenv("QUL_ROOT", fresh_.c_str(), 1);
  }
  void TearDown() override { ::setenv("QUL_ROOT", scratch_.path().c_str(), 1); }
  // Each run may take at most 60 seconds, so a program that waits for input or hangs fails instead
  // of stalling the suite.
  ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    testing_support::RunOptions options;
    options.limit = std::chrono::seconds(60);
    return runProgram(binDir() / program, args, options);
  }
  // Creates the parent folders first, so files can be written into a root that does not exist yet.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  testing_support::TempRoot scratch_;
  fs::path fresh_;
};

struct Case {
  const char* program;
  std::vector<std::string> args;
  // Expected exit status.
  int status;
  const char* says;   // in standard output or error
};

}  // namespace

TEST_F(FirstRun, EveryProgramAnswersHelpWithItsUsage) {
  const Case cases[] = {
      {"qnmotarnsrv", {"--help"}, 0, "Usage: qnmotarnsrv"},
      {"regsvr32", {"--help"}, 0, "Usage: regsvr32"},
      {"regsvr32", {"/?"}, 0, "Usage: regsvr32"},
      {"qnmotarnreg", {"--help"}, 0, "Usage: qnmotarnreg"},   // shown as asked: done (the installer never asks)
      {"qtarn", {"--help"}, 0, "Usage:"},
      {"qspool", {"--help"}, 0, "Usage:"},
      {"qreg", {"--help"}, 0, "Usage:"},
      {"qwininit", {"--help"}, 0, "Usage: qwininit"},
      {"tarnsim", {"--help"}, 0, "Usage: tarnsim"},
      {"tarnping", {"--help"}, 0, "Usage: tarnping"},
      {"streamview", {"--help"}, 0, "Usage: streamview"},
      {"rcprint", {"--help"}, 0, "Usage: rcprint"},
      {"imgplanes", {"--help"}, 0, "Usage: imgplanes"},
      {"pagecompare", {"--help"}, 0, "Usage: pagecompare"},
      {"qutil", {"--help"}, 0, "Usage: qutil"},
      {"qntrweb", {"--help"}, 0, "Usage:"},
  };
  // The trace names the program and its first argument; every case in this table has at least one
  // argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    const ProgramRun r = run(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

TEST_F(FirstRun, OnAnEmptyRootEachProgramSaysWhatIsMissing) {
  const Case cases[] = {
      {"qnmotarnsrv", {}, 1, "the server is not installed (qnmotarnreg /i installs it)"},
      {"qnmotarnsrv", {"-i"}, 1, "qnmo.loc is missing"},
      {"qnmotarnsrv", {"-u"}, 1, "the server is not installed"},
      {"qnmotarnreg", {"/u"}, 0, "the server is not registered; nothing to unregister"},
      {"qtarn", {"list"}, 3, "the print server is not registered"},
      {"qspool", {"printers"}, 0, "no printers recorded"},
      {"qwininit", {}, 0, "0 pending"},
      {"regsvr32", {"/s", "C:\\WINDOWS\\SYSTEM\\missing.dll"}, 3, "missing"},
  };
  // The trace is built from all the arguments, since some cases here have none.
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // Removed before each case, because an earlier program may already have created folders there.
    fs::remove_all(fresh_);
    const ProgramRun r = run(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // The server's own folders exist after its first run, so its log has a place.
  fs::remove_all(fresh_);
  // The exit status is ignored here; only the folders the server leaves behind are checked.
  run("qnmotarnsrv", {});
  EXPECT_TRUE(fs::is_directory(fresh_ / "c" / "windows" / "system"));
  EXPECT_TRUE(fs::is_directory(fresh_ / "c" / "temp"));
}

TEST_F(FirstRun, TheServerNamesTheRealCauseOfABrokenInstallation) {
  const fs::path loc = fresh_ / "c" / "windows" / "system" / "qnmo.loc";
  // A single valid line, of the form key:name=type:data.
  const std::string good = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime:Probe=dword:1\n";
  struct Broken {
    const char* what;
    std::string locText;
    bool damagedRegistry;
    const char* says;
  } cases[] = {
      {"a line that is no setting", good + "\nthis is not a setting\n", false,
       "qnmo.loc cannot be imported: line 3 is not of the form key:name=type:data"},
      {"an unknown value type", good + good.substr(0, good.find('=')) + "=binary:00\n", false,
       "qnmo.loc cannot be imported: line 2 is not of the form"},
      {"a damaged registry", good, true, "registry.db cannot be read or written (error 1009); it may be damaged"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fresh_);
    write(loc, c.locText);
    if (c.damagedRegistry) write(fresh_ / "registry.db", std::string(8192, '\x5a'));
    const ProgramRun r = run("qnmotarnsrv", {"-i"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Only standard error is checked, and it must also say where the server's log is.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the server's log is"), std::string::npos) << r.err;
  }
}
