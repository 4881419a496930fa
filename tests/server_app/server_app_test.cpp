// Runs the server program in its registration modes inside a private host
// root whose system directory holds the installation's .loc file and a fake
// proxy/stub library, and checks what it leaves in the registry, the spooler's
// monitor list, the message box log and the install event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;

namespace {

// The class id that the .loc file supplies as ServerCLSID. expectServerRegistered checks every COM
// entry against it.
constexpr const char* kClsid = "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}";
// Where the .loc values are imported in HKEY_LOCAL_MACHINE. kLocal is its parent; the key's
// absence shows that the settings cleanup ran.
constexpr const char* kRuntime = "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime";
constexpr const char* kLocal = "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo";
// The spooler's entry for the port monitor. The install modes add it and the uninstall modes
// remove it.
constexpr const char* kMonitorKey = "System\\CurrentControlSet\\Control\\Print\\Monitors\\Quillon K31 Port Monitor";
constexpr const char* kProgId = "Tarn.qnmotarnsrv.TarnComponent.1";
constexpr const char* kIndependentProgId = "Tarn.qnmotarnsrv.TarnComponent";

using testing_support::readFile;

// The search restarts one character past each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Every key and value under `root`\`path`, one per line, for before/after comparisons.
void dumpTree(HKEY root, const std::string& path, std::string* out) {
  HKEY key = nullptr;
  // A missing key adds nothing to the dump and is not treated as an error.
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  *out += "[" + path + "]\n";
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Each value is written as name=type:data, with the data as raw bytes, so a change of type or
  // content shows up in a plain string comparison.
  for (DWORD i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
    *out += name + "=" + std::to_string(type) + ":" + std::string(data.begin(), data.end()) + "\n";
  }
  // Child names are gathered and the key is closed before recursing, so no handle stays open while
  // the subtrees are walked.
  std::vector<std::string> children;
  char child[512];
  DWORD size = sizeof child;
  // size is reset to the buffer's capacity before every call, because the enumeration overwrites
  // it with the length of the name it returned.
  for (DWORD i = 0; RegEnumKeyEx(key, i, child, &size) == ERROR_SUCCESS; ++i, size = sizeof child) {
    children.push_back(child);
  }
  RegCloseKey(key);
  // An empty path names the hive itself, so top-level children are joined without a leading
  // backslash.
  for (const std::string& c : children) dumpTree(root, path.empty() ? c : path + "\\" + c, out);
}

// Both hives the server writes into are covered. Equal dumps before and after a run show the run
// changed nothing in either.
std::string dumpRegistry() {
  std::string out;
  dumpTree(HKEY_LOCAL_MACHINE, "", &out);
  dumpTree(HKEY_CLASSES_ROOT, "", &out);
  return out;
}

class ServerApp : public ::testing::Test {
 protected:
  testing_support::TempRoot root_;

  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    ::unsetenv("QUL_FAKEPS_HOLD");
    ::unsetenv("QUL_FAKEPS_RESULT");
    // The fake library is copied in under the name the server registers as its proxy/stub.
    // RegSvr32's calls therefore land in fakeps.log.
    fs::copy_file(testing_support::binDir() / "fake_tarnps.so", hostroot::systemDir() / "qnmotarnps.so");
    writeLoc(true);
    // A manual-reset event created unsignalled. Once the server sets it, it stays set until a test
    // calls ResetEvent, so it can be checked after the run.
    installEvent_ = CreateEvent(true, false, "qnmoinst");
    ASSERT_NE(installEvent_, nullptr);
  }
  void TearDown() override { CloseHandle(installEvent_); }

  // The ServerIID line carries leading blanks and a trailing tab, and a blank line follows
  // EventSinkIID, so the import must tolerate both. Passing false leaves ServerIID out for the
  // localization-failure test.
  static void writeLoc(bool withInterfaceId) {
    std::ofstream loc(hostroot::systemDir() / "qnmo.loc");
    loc << kRuntime << ":ServerCLSID=string:" << kClsid << "\n";
    if (withInterfaceId) loc << "  " << kRuntime << ":ServerIID=string:{0C7F3A11-55E2-4B6D-8F21-9E3A1B2C4D50}\t\n";
    loc << kRuntime << ":EventSinkIID=string:{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D50}\n\n";
    loc << kRuntime << ":DefaultModelId=dword:0x04B80201\n";
    loc << kRuntime << ":DefaultModelName=string:Quillon_K31\n";
  }

  static fs::path serverPath() { return testing_support::binDir() / "qnmotarnsrv"; }

  // Runs the program with `arguments` and returns its exit code.
  static DWORD run(const std::string& arguments, const fs::path& program = serverPath()) {
    // The program path is quoted so that a path containing blanks stays a single word on the
    // command line.
    const std::string line = "\"" + program.string() + "\" " + arguments;
    return testing_support::runToEnd(program.string(), line, 120000);
  }

  // A zero timeout polls the event's state without waiting.
  bool installEventSignalled() const { return WaitForSingleObject(installEvent_, 0) == WAIT_OBJECT_0; }
  static std::string messageBoxes() { return readFile(hostroot::runDir() / "messagebox.log"); }
  static std::string proxyCalls() { return readFile(hostroot::root() / "fakeps.log"); }
  static bool exists(HKEY root, const std::string& key) { return registry::keyExists(root, key); }

  static std::string text(HKEY root, const std::string& key, const std::string& value) {
    std::string out;
    EXPECT_EQ(registry::getString(root, key, value, &out), ERROR_SUCCESS) << key << " " << value;
    return out;
  }

  // Every entry of the COM registration.
  void expectServerRegistered() {
    const std::string classKey = std::string("CLSID\\") + kClsid;
    struct Entry {
      std::string key, value, data;
    };
    // Both ProgIds point back at the class id, and CurVer links the version-independent name to
    // kProgId. LocalServer32 must hold the server's canonical path.
    const std::vector<Entry> entries = {
        {classKey, "AppId", kClsid},
        {classKey, "", "Tarn, Tarn Support Module"},
        {classKey + "\\LocalServer32", "", fs::canonical(serverPath()).string()},
        {classKey + "\\ProgID", "", kProgId},
        {classKey + "\\VersionIndependentProgID", "", kIndependentProgId},
        {kIndependentProgId, "", "Tarn, Tarn Support Module"},
        {std::string(kIndependentProgId) + "\\CLSID", "", kClsid},
        {std::string(kIndependentProgId) + "\\CurVer", "", kProgId},
        {kProgId, "", "Tarn, Tarn Support Module"},
        {std::string(kProgId) + "\\CLSID", "", kClsid},
    };
    for (const Entry& e : entries) EXPECT_EQ(text(HKEY_CLASSES_ROOT, e.key, e.value), e.data) << e.key;
    // No AppID key may be created, even though the class's AppId value names one.
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, std::string("AppID\\") + kClsid));
  }

  void expectServerUnregistered() {
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kProgId));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kIndependentProgId));
  }

  HANDLE installEvent_ = nullptr;
};

}  // namespace

TEST_F(ServerApp, UsageRequestShowsTheUsageOncePerOccurrenceAndDoesNothingElse) {
  const std::string before = dumpRegistry();
  // -? and -H are both usage requests, so the usage box appears twice. -i is not acted on when
  // usage is asked for.
  EXPECT_EQ(run("-? -i -H"), 0u);
  const std::string boxes = messageBoxes();
  EXPECT_EQ(occurrences(boxes, "qnmocfg - Usage: Usage: qnmotarnsrvnt [-u] [-unregserver] [-i]"), 2) << boxes;
  EXPECT_NE(boxes.find("-h,-? - This usage message"), std::string::npos);
  // Identical dumps show that the usage mode wrote nothing in either hive.
  EXPECT_EQ(dumpRegistry(), before);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kRuntime));
  EXPECT_EQ(proxyCalls(), "");
  EXPECT_FALSE(installEventSignalled());
}

TEST_F(ServerApp, InstallWinsOverUninstallAndRegistersEverything) {
  EXPECT_EQ(run("-i -u"), 0u);
  expectServerRegistered();
  EXPECT_EQ(proxyCalls(), "register\n");
  // The monitor entry's Driver and Environment values are fixed strings, not taken from the .loc
  // file.
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kMonitorKey, "Driver"), "qnmotarnmon.dll");
  EXPECT_EQ(text(HKEY_LOCAL_MACHINE, kMonitorKey, "Environment"), "W32X86");
  DWORD model = 0;
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, kRuntime, "DefaultModelId", &model), ERROR_SUCCESS);
  // 0x04B80201 comes straight from the dword line in qnmo.loc, which shows the import ran during
  // install.
  EXPECT_EQ(model, 0x04B80201u);
  EXPECT_TRUE(installEventSignalled());
}

TEST_F(ServerApp, RegServerInAnyCaseRegistersAndUnregServerRemovesEveryEntry) {
  // Upper-case -REGSERVER must be accepted like -regserver.
  EXPECT_EQ(run("-REGSERVER"), 0u);
  expectServerRegistered();
  EXPECT_EQ(proxyCalls(), "");   // no proxy/stub and no monitor for -regserver
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
  EXPECT_TRUE(installEventSignalled());
  // Cleared so the -unregserver run below has to signal the event again.
  ResetEvent(installEvent_);

  // A foreign class registered under CLSID must survive the unregistration.
  const std::string otherClass = "CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32";
  ASSERT_EQ(registry::setString(HKEY_CLASSES_ROOT, otherClass, "", "/bin/other"), ERROR_SUCCESS);
  EXPECT_EQ(run("-unregserver"), 0u);
  expectServerUnregistered();
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, otherClass, ""), "/bin/other");   // other classes stay
  // Removing kLocal and its SOFTWARE\QUILLON\Ods ancestor shows that -unregserver also clears the
  // settings.
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kLocal));   // the registry cleanup ran
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods"));
  EXPECT_TRUE(installEventSignalled());
}

TEST_F(ServerApp, ProxyRegistrationOverThreeSecondsEndsInstallWithTheWaitResult) {
  ::setenv("QUL_FAKEPS_HOLD", "1", 1);
  // Both events are created before the run so the held fake finds them when it opens them by name.
  HANDLE release = CreateEvent(true, false, "fakeps release");
  HANDLE done = CreateEvent(true, false, "fakeps done");
  // The fake holds RegSvr32 past the server's wait, so install exits with WAIT_TIMEOUT and adds no
  // monitor. The COM registration done before that remains.
  EXPECT_EQ(run("-i"), WAIT_TIMEOUT);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
  expectServerRegistered();
  EXPECT_TRUE(installEventSignalled());
  // Let the abandoned RegSvr32 finish before the root goes away.
  SetEvent(release);
  // The single "register" line shows RegSvr32 did reach the fake before the release.
  ASSERT_EQ(proxyCalls(), "register\n");
  // The held call finishes only after release. Waiting on "done" keeps the fake process from
  // outliving the temporary root.
  EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
  CloseHandle(release);
  CloseHandle(done);
}

TEST_F(ServerApp, FailedProxyRegistrationEndsInstallWithRegSvr32sCodeAndShowsItWhenVerbose) {
  ::setenv("QUL_FAKEPS_RESULT", "0x80004005", 1);
  // The fake returns 0x80004005 as RegSvr32's result. The server exits with that code and, with
  // -v, shows it in decimal in a message box.
  const DWORD code = run("-i -v");
  EXPECT_NE(code, 0u);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
  EXPECT_NE(messageBoxes().find("Error registering proxy: " + std::to_string(code)), std::string::npos)
      << messageBoxes();
  EXPECT_TRUE(installEventSignalled());
}

TEST_F(ServerApp, UninstallWithoutMonitorStillRemovesKeysRunsRegSvr32AndCleansUp) {
  ASSERT_EQ(run("-regserver"), 0u);
  ResetEvent(installEvent_);
  // The exit code 0 is RegSvr32's result, even though deleting the monitor failed with 3000
  // because -regserver never added one.
  EXPECT_EQ(run("-u -v"), 0u);   // RegSvr32's result
  expectServerUnregistered();
  EXPECT_EQ(proxyCalls(), "unregister\n");
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kLocal));
  EXPECT_NE(messageBoxes().find("Error deleting the Port Monitor: 3000"), std::string::npos) << messageBoxes();
  EXPECT_TRUE(installEventSignalled());
}

TEST_F(ServerApp, InstallThenUninstallRemovesTheMonitorAgain) {
  ASSERT_EQ(run("-i"), 0u);
  ASSERT_TRUE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
  EXPECT_EQ(run("-u"), 0u);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
  EXPECT_EQ(proxyCalls(), "register\nunregister\n");
}

TEST_F(ServerApp, RegVersionChangesNothingAndUnregVersionCleansUp) {
  ASSERT_EQ(run("-regserver"), 0u);
  ResetEvent(installEvent_);
  // A machine whose logger switch has been read once already (the logger
  // writes its defaults on first use).
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, std::string(kLocal) + "\\Logger", "startLog", 0), ERROR_SUCCESS);
  // The snapshot is taken after startLog exists, so the logger's first-use defaults cannot show up
  // as a change made by -regversion.
  const std::string before = dumpRegistry();
  EXPECT_EQ(run("-regversion"), 0u);
  EXPECT_EQ(dumpRegistry(), before);
  EXPECT_FALSE(installEventSignalled());
  EXPECT_EQ(run("-unregversion"), 0u);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kLocal));
  // -unregversion removes only the settings under kLocal; the COM ProgId stays.
  EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, kProgId));   // only the settings go
}

TEST_F(ServerApp, MissingLocalizedGuidsExitWithOneAndRegisterNothing) {
  // Without ServerIID the GUIDs cannot be localized, so registration must stop before writing any
  // COM entry.
  writeLoc(false);
  EXPECT_EQ(run("-regserver -v"), 1u);
  expectServerUnregistered();
  const std::string expected =
      "Localization Error: " + fs::canonical(serverPath()).string() + ": Failed to localize the GUIDS.";
  EXPECT_NE(messageBoxes().find(expected), std::string::npos) << messageBoxes();
  EXPECT_FALSE(installEventSignalled());
  // Removal modes still clean the settings up.
  ASSERT_TRUE(exists(HKEY_LOCAL_MACHINE, kLocal));
  // -u still exits 1 because localization fails again, yet it removes kLocal and never calls the
  // proxy library.
  EXPECT_EQ(run("-u"), 1u);
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, kLocal));
  EXPECT_EQ(proxyCalls(), "");
}

TEST_F(ServerApp, MissingLocalizationFileExitsWithOne) {
  // With qnmo.loc gone, the import itself fails, and the message names the missing file's full
  // path.
  fs::remove(hostroot::systemDir() / "qnmo.loc");
  EXPECT_EQ(run("-i -v"), 1u);
  const std::string expected = "Localization Error: Error importing registry settings from " +
                               (hostroot::systemDir() / "qnmo.loc").string();
  EXPECT_NE(messageBoxes().find(expected), std::string::npos) << messageBoxes();
  expectServerUnregistered();
  EXPECT_FALSE(installEventSignalled());
}

TEST_F(ServerApp, ProgramNameShorterThanFourCharactersExitsWithOne) {
  // The name abc has three characters, one fewer than the server accepts.
  const fs::path shortName = hostroot::root() / "abc";
  fs::copy_file(serverPath(), shortName);
  EXPECT_EQ(run("-regserver", shortName), 1u);
  expectServerUnregistered();
}

// A host root whose path has a blank: RegSvr32 must still get the library's
// whole path as one argument.
class ServerAppInRootWithBlank : public ServerApp {
 protected:
  void SetUp() override {
    // A subfolder whose name holds a blank. QUL_ROOT points the host root there, and its layout is
    // built (ASSERT_FALSE expects no error back) before the base SetUp copies files into it.
    const fs::path spaced = root_.path() / "host root";
    ::setenv("QUL_ROOT", spaced.c_str(), 1);
    ASSERT_FALSE(hostroot::ensureLayout());
    ServerApp::SetUp();
  }
};

TEST_F(ServerAppInRootWithBlank, InstallRegistersTheProxyAndAddsTheMonitor) {
  // Install must still reach the fake library and add the monitor when every path inside the root
  // contains a blank.
  EXPECT_EQ(run("-i"), 0u);
  EXPECT_EQ(proxyCalls(), "register\n");
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, kMonitorKey));
}
