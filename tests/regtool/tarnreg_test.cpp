// The registration and copy tool: command line, copy with expansion, the
// install event handshake with the real server and a stand-in, deletion at
// restart.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "regtool/wininit.h"
#include "tests/regtool/tarnreg_fixture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;
using namespace tarnreg_testing;

TEST_F(TarnReg, BadCommandLinesDoNothingAndExitWithOne) {
  installFakeServer();
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kRuntime, "ServerCLSID", "{x}"), ERROR_SUCCESS);
  shipPlainFiles();
  for (const char* line : {"/x", "", "   ", "/i qnmo", "/i qnmo \"A\" \"B\"", "/I", "-h"}) {
    EXPECT_EQ(runTool(line), 1) << line;
    EXPECT_NE(err_.find("Usage: qnmotarnreg OPTION"), std::string::npos) << line;
    EXPECT_NE(err_.find("Exit codes:"), std::string::npos) << line;
  }
  // The model prefix comes from the tool's own name.
  EXPECT_EQ(runTool("/c", media_ / "abc"), 1);
  EXPECT_NE(err_.find("model prefix"), std::string::npos);

  EXPECT_EQ(filesIn(system_), std::vector<std::string>{"qnmotarnsrv"});
  EXPECT_FALSE(fs::exists(hostroot::windowsDir() / "WinInit.Ini"));
  EXPECT_FALSE(serverDone(0));
  EXPECT_EQ(runProgram({"/x"}), 1u);   // the same through the program's own arguments
  EXPECT_EQ(filesIn(system_), std::vector<std::string>{"qnmotarnsrv"});
}

TEST(TarnRegHelp, HelpShowsTheUsageAndTouchesNothing) {
  testing_support::TempRoot root;
  fs::remove_all(root.path());   // a host root that does not exist yet stays so
  for (const char* option : {"--help", "-?", "/?"}) {
    const testing_support::ProgramRun r = testing_support::runProgram(testing_support::binDir() / "qnmotarnreg", {option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out.rfind("Usage: qnmotarnreg OPTION", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(root.path())) << option;
  }
}

TEST_F(TarnReg, CopyPutsAllSixteenFilesInPlaceAndASecondRunCopiesNothing) {
  shipPlainFiles();
  // Some files ship compressed only; one is there in both forms (the plain one counts).
  const std::string program = "#!/bin/sh\nexit 0\n";
  for (const char* name : {"qnmotarnclient.so", "qnmokvd.hlp", "qulping"}) {
    const std::string data = std::string(name) == "qulping" ? program : "expanded " + std::string(name);
    fs::remove(media_ / name);
    spit(media_ / packedName(name), packLiterals(data));
  }
  spit(media_ / packedName("qnmoutil.so"), packLiterals("the older compressed copy"));

  EXPECT_EQ(runProgram({"-c"}), 0u);
  EXPECT_EQ(filesIn(system_), sorted(kInstalled));
  EXPECT_EQ(slurp(system_ / "qnmocomm.so"), "content of qnmocomm.so");
  EXPECT_EQ(slurp(system_ / "qnmotarnclient.so"), "expanded qnmotarnclient.so");
  EXPECT_EQ(slurp(system_ / "qnmokvd.hlp"), "expanded qnmokvd.hlp");
  EXPECT_EQ(slurp(system_ / "qulping"), program);
  EXPECT_EQ(slurp(system_ / "qnmoutil.so"), "content of qnmoutil.so");
  struct stat st {};
  ASSERT_EQ(::stat((system_ / "qulping").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);   // an expanded program can be run

  // The second run finds the installation and leaves it alone.
  spit(media_ / "qnmocomm.so", "a newer version");
  EXPECT_EQ(runTool("-c"), 0);
  EXPECT_NE(out_.find("nothing copied"), std::string::npos) << out_;
  EXPECT_EQ(slurp(system_ / "qnmocomm.so"), "content of qnmocomm.so");
}

TEST_F(TarnReg, AnyOneInstalledFileStopsTheCopyButThePingProgramDoesNot) {
  shipPlainFiles();
  spit(system_ / "qulping", "an old ping");
  EXPECT_EQ(runTool("c"), 0);
  EXPECT_EQ(filesIn(system_), sorted(kInstalled));   // qulping alone is no installation
  EXPECT_EQ(slurp(system_ / "qulping"), "content of qulping");

  for (const auto& name : kInstalled) fs::remove(system_ / name);
  spit(system_ / "qnmoma.cnt", "contents");   // the last of the fifteen
  EXPECT_EQ(runTool("c"), 0);
  EXPECT_EQ(filesIn(system_), std::vector<std::string>{"qnmoma.cnt"});
}

TEST_F(TarnReg, DamagedOrMissingSourcesAreSkippedWithNothingHalfInstalled) {
  shipPlainFiles();
  const std::string good = packLiterals("a monitor of some length, long enough for a few groups");
  const struct {
    const char* name;
    std::string packed;
  } damaged[] = {
      {"qnmotarnmon.so", good.substr(0, good.size() - 5)},   // cut short
      {"qnmocu.so", good.substr(0, 11)},                     // header cut short
      {"qnmogf.so", [&] {                                    // an unknown compression mode
         std::string b = good;
         b[8] = 'B';
         return b;
       }()},
  };
  for (const auto& d : damaged) {
    fs::remove(media_ / d.name);
    spit(media_ / packedName(d.name), d.packed);
  }
  fs::remove(media_ / "qnmoma.cnt");   // missing in both forms

  EXPECT_EQ(runTool("/c"), 0);   // copy failures do not change the result
  std::vector<std::string> expected;
  for (const auto& name : kInstalled) {
    if (name != "qnmotarnmon.so" && name != "qnmocu.so" && name != "qnmogf.so" && name != "qnmoma.cnt") {
      expected.push_back(name);
    }
  }
  EXPECT_EQ(filesIn(system_), sorted(expected));   // and no temporary files either
  for (const char* name : {"qnmotarnmon.so", "qnmocu.so", "qnmogf.so", "qnmoma.cnt"}) {
    EXPECT_NE(err_.find(std::string("not copied: ") + name), std::string::npos) << err_;
  }
  EXPECT_NE(out_.find("12 files copied, 4 not copied"), std::string::npos) << out_;
}

TEST_F(TarnReg, InstallAndRemoveWithTheRealServer) {
  shipPlainFiles();
  fs::copy_file(testing_support::binDir() / "qnmotarnsrv", media_ / "qnmotarnsrv", fs::copy_options::overwrite_existing);
  fs::copy_file(testing_support::binDir() / "fake_tarnps.so", media_ / "qnmotarnps.so",
                fs::copy_options::overwrite_existing);
  spit(media_ / "qnmo.loc",
       std::string(kRuntime) + ":ServerCLSID=string:{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}\n" + kRuntime +
           ":ServerIID=string:{0C7F3A11-55E2-4B6D-8F21-9E3A1B2C4D50}\n" + kRuntime +
           ":EventSinkIID=string:{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D50}\n" + kRuntime +
           ":DefaultModelId=dword:0x04B80201\n" + kRuntime + ":DefaultModelName=string:Quillon_K31\n");
  // The server finds RegSvr32 on the path, as on a machine where it is a system program.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (testing_support::binDir().string() + ":" + path).c_str(), 1);

  EXPECT_EQ(runProgram({"/i", "qnmo", "Quillon K29 PortMonitor"}), 0u);
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, kRuntime));
  EXPECT_TRUE(registry::keyExists(HKEY_CLASSES_ROOT, "CLSID\\{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}"));
  // (The proxy/stub and the monitor are not checked here: they depend on the
  // server's own 3 s limit for RegSvr32, which a loaded machine may exceed.)

  // Removal does not wait; the server signals the install event when it is
  // done, which this test holds open to see it.
  HANDLE installEvent = CreateEvent(true, false, "qnmoinst");
  EXPECT_EQ(runProgram({"/u"}), 0u);
  EXPECT_EQ(WaitForSingleObject(installEvent, 60000), WAIT_OBJECT_0);
  CloseHandle(installEvent);
  EXPECT_FALSE(registry::keyExists(HKEY_CLASSES_ROOT, "CLSID\\{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}"));
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(TarnReg, RegisterEndsAtOnceWhenTheServerCannotSignal) {
  // No server installed.
  EXPECT_EQ(runTool("/r"), 1);
  EXPECT_NE(err_.find("cannot start"), std::string::npos) << err_;

  // A server that ends without signalling (as one whose settings are missing
  // does): the tool notices its end instead of waiting out the 32 s.
  installFakeServer();
  ::setenv("QUL_FAKESRV", "silent", 1);
  const DWORD start = GetTickCount();
  EXPECT_EQ(runTool("/r"), 1);
  EXPECT_LT(GetTickCount() - start, 31900u);
  EXPECT_EQ(serverCalls(), "-i\n");

  // A server that signals.
  ::setenv("QUL_FAKESRV", "signal", 1);
  EXPECT_EQ(runTool("/r"), 0);
  EXPECT_EQ(serverCalls(), "-i\n-i\n");
}

TEST_F(TarnReg, RegisterWithoutTheEventStillStartsTheServerAndSucceeds) {
  installFakeServer();
  // Named objects cannot be made while their folder is a file.
  fs::rename(hostroot::runDir(), root_.path() / "run.off");
  spit(hostroot::runDir(), "");
  EXPECT_EQ(runTool("r"), 0);
  EXPECT_NE(err_.find("cannot create the event \"qnmoinst\""), std::string::npos) << err_;
  // The server cannot report back either; look for its trace for a while.
  const DWORD start = GetTickCount();
  while (serverCalls().empty() && GetTickCount() - start < 60000) Sleep(20);
  EXPECT_EQ(serverCalls(), "-i\n");
  fs::remove(hostroot::runDir());
  fs::rename(root_.path() / "run.off", hostroot::runDir());
}

TEST_F(TarnReg, UnregisterStartsTheServerOnlyWhenItIsRegistered) {
  installFakeServer();
  EXPECT_EQ(runTool("/u"), 0);
  EXPECT_NE(out_.find("nothing to unregister"), std::string::npos) << out_;

  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kRuntime, "ServerCLSID", "{x}"), ERROR_SUCCESS);
  EXPECT_EQ(runTool("/u"), 0);
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(serverCalls(), "-u\n");
}

TEST_F(TarnReg, DeleteSchedulesFourFilesNewestFirstThenUnregisters) {
  shipPlainFiles();
  ASSERT_EQ(runTool("/c"), 0);
  installFakeServer();
  spit(tool_, "the tool");
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kRuntime, "ServerCLSID", "{x}"), ERROR_SUCCESS);
  spit(hostroot::windowsDir() / "WinInit.Ini", "[boot]\r\nshell=x\r\n");

  EXPECT_EQ(runTool("/d"), 0);
  const std::string sys = system_.string() + "/";
  EXPECT_EQ(slurp(hostroot::windowsDir() / "WinInit.Ini"),
            "[boot]\r\nshell=x\r\n[Rename]\r\nNUL=" + tool_.string() + "\r\nNUL=" + sys + "qnmotarnmon.so\r\nNUL=" +
                sys + "qnmotarnps.so\r\nNUL=" + sys + "qnmotarnsrv\r\n");
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(serverCalls(), "-u\n");

  // At the next start the four files go; the rest of the installation stays.
  EXPECT_EQ(wininit::runPendingRenames(), 4);
  for (const char* gone : {"qnmotarnmon.so", "qnmotarnps.so", "qnmotarnsrv"}) EXPECT_FALSE(fs::exists(system_ / gone));
  EXPECT_FALSE(fs::exists(tool_));
  EXPECT_EQ(filesIn(system_).size(), kInstalled.size() - 3);
}

TEST_F(TarnReg, DeleteWithoutAWritableWinInitStillUnregisters) {
  installFakeServer();
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kRuntime, "ServerCLSID", "{x}"), ERROR_SUCCESS);
  fs::create_directories(hostroot::windowsDir() / "WinInit.Ini");   // a folder in its place
  EXPECT_EQ(runTool("/d"), 0);
  EXPECT_NE(err_.find("cannot schedule"), std::string::npos) << err_;
  ASSERT_TRUE(serverDone());
  EXPECT_EQ(serverCalls(), "-u\n");
}
