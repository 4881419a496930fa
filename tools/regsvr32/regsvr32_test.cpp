// regsvr32 started the way the server starts it: "RegSvr32 <path> /s" through
// CreateProcess, found beside the calling program without regard to case.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

using testing_support::readFile;

// Runs one command line to completion, with a limit of 20000 passed to runToEnd, and returns its
// exit code.
DWORD run(const std::string& commandLine) { return testing_support::runToEnd("", commandLine, 20000); }

class RegSvr32 : public testing::Test {
 protected:
  // Puts three libraries in the system directory before each test: the probe under the name
  // qnmotarnps.so, a library without the entry points, and broken.so holding plain text. The
  // forced probe result is cleared so each test starts with the default.
  void SetUp() override {
    fs::copy_file(testing_support::binDir() / "qnmoprobe.so", hostroot::systemDir() / "qnmotarnps.so");
    fs::copy_file(testing_support::binDir() / "qnmobare.so", hostroot::systemDir() / "bare.so");
    std::ofstream(hostroot::systemDir() / "broken.so") << "not a library";
    ::unsetenv("QUL_PROBE_RESULT");
  }
  void TearDown() override { ::unsetenv("QUL_PROBE_RESULT"); }
  // The probe appends one line per entry-point call to probe.log; messagebox.log holds every box
  // shown.
  std::string calls() const { return readFile(hostroot::tempDir() / "probe.log"); }
  std::string boxes() const { return readFile(hostroot::runDir() / "messagebox.log"); }

  // The per-test temporary root is a member, so it exists before SetUp copies files into it.
  testing_support::TempRoot root_;
};

}  // namespace

// Three spellings of the program name, a Windows path, a host path and an upper-case -S all work,
// and silent mode shows no box.
TEST_F(RegSvr32, RegistersAndUnregistersSilently) {
  const std::string lib = "C:\\WINDOWS\\SYSTEM\\qnmotarnps.dll";
  EXPECT_EQ(run("RegSvr32 " + lib + " /s"), 0u);
  EXPECT_EQ(run("regsvr32.exe " + lib + " /u /s"), 0u);
  EXPECT_EQ(run("REGSVR32 -S " + (hostroot::systemDir() / "qnmotarnps.so").string()), 0u);
  EXPECT_EQ(calls(), "register\nunregister\nregister\n");
  EXPECT_EQ(boxes(), "");
}

// QUL_PROBE_RESULT forces the probe's HRESULT: 0x80004005 is a failure, and 1 (S_FALSE) still
// counts as success.
TEST_F(RegSvr32, ExitCodesTellWhatWentWrong) {
  struct Case {
    const char* what;
    std::string commandLine;
    const char* forcedResult;
    DWORD code;
  } cases[] = {
      {"no library", "RegSvr32 /s", nullptr, 1},
      {"unknown option", "RegSvr32 /x /s qnmotarnps.dll", nullptr, 1},
      {"two libraries", "RegSvr32 /s qnmotarnps.dll bare.dll", nullptr, 1},
      {"a long option is no library", "RegSvr32 /s --silent", nullptr, 1},
      {"usage asked for", "RegSvr32 --help", nullptr, 0},
      {"usage asked for, Windows style", "RegSvr32 /?", nullptr, 0},
      {"missing library", "RegSvr32 /s C:\\WINDOWS\\SYSTEM\\missing.dll", nullptr, 3},
      {"not a library", "RegSvr32 /s broken.dll", nullptr, 3},
      {"no entry point", "RegSvr32 /s bare.dll", nullptr, 4},
      {"call fails", "RegSvr32 /s qnmotarnps.dll", "0x80004005", 5},
      {"S_FALSE is success", "RegSvr32 /s qnmotarnps.dll", "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.forcedResult) {
      ::setenv("QUL_PROBE_RESULT", c.forcedResult, 1);
    } else {
      ::unsetenv("QUL_PROBE_RESULT");
    }
    // A bare name such as qnmotarnps.dll is found in the system directory, with ".dll" standing
    // for ".so".
    EXPECT_EQ(run(c.commandLine), c.code);
  }
  EXPECT_EQ(boxes(), "");
}

TEST_F(RegSvr32, WithoutSilentTheOutcomeIsShownInAMessageBox) {
  // Each box is logged as "caption: message" followed by a "--" line.
  EXPECT_EQ(run("RegSvr32 qnmotarnps.dll"), 0u);
  EXPECT_EQ(run("RegSvr32 /u bare.dll"), 4u);
  EXPECT_EQ(boxes(),
            "RegSvr32: DllRegisterServer in qnmotarnps.dll succeeded.\n--\n"
            "RegSvr32: bare.dll was loaded, but it has no DllUnregisterServer entry point.\n--\n");
}
