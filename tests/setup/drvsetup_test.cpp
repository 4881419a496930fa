// The driver setup library's steps, each run through its export on a host
// root the test builds, and the root compared afterwards with the one expected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/desktop/desktop.h"
#include "platform/devio/devio.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/shell/shell_link.h"
#include "tests/setup/host_fixture.h"

namespace setup_test {
namespace {

using namespace qul;

using PnpFn = BOOL (*)(const char*, char*, DWORD*);
using NameFn = void (*)(const char*);
using DeleteIconFn = int (*)(const char*);
using DwordFn = BOOL (*)(DWORD);
using FolderFn = BOOL (*)(const char*);
using PortFn = BOOL (*)(char*);
using GroupFn = LONG (*)(DWORD, DWORD, DWORD, DWORD);
using TextFn = LONG (*)(const char*);
using VersionFn = int (*)();
using RemoveNmsFn = void (*)(DWORD);
using CleanFn = DWORD (*)();
using ForcedCleanFn = DWORD (*)(DWORD, DWORD, DWORD, DWORD);

// Registry paths and the class id the steps read or write. The tests fill them in and then compare
// the whole registry, so a wrong path here shows up as unexpected entries in the diff.
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kOemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
constexpr const char* kDebugKey = "Software\\Quillon\\REDavidiv\\Debug Option";
constexpr const char* kSettingsKey = "Software\\Quillon\\REDavidiv\\Setup";
constexpr const char* kClsid = "{5A3C1B20-7D4E-11D2-9F3A-00A0C9A1B2C3}";

// Fixture for the step tests: each test gets its own host root and the loaded setup library, with
// the platform set to 98 unless a test sets it again.
class DrvSetup : public ::testing::Test {
 protected:
  // The steps read QUL_PLATFORM. TearDown clears it, so a value set inside one test, such as the
  // 95 in the version test, does not reach the next.
  void SetUp() override { ::setenv("QUL_PLATFORM", "98", 1); }
  void TearDown() override { ::unsetenv("QUL_PLATFORM"); }
  fs::path windows() const { return hostroot::windowsDir(); }
  fs::path system() const { return hostroot::systemDir(); }

  // Declared before lib_, so the temporary host root exists before the library is loaded. Members
  // are destroyed in reverse order, so the library is freed before the root goes.
  testing_support::TempRoot root_;
  HelperLibrary lib_{"drvsetup.so"};
};

// A file held open with a lock, as a running program holds its files.
class FileInUse {
 public:
  // Opens the file read-only and takes a shared flock that holds until the destructor closes the
  // descriptor. The lock is the only difference between the busy files and readme.txt in the test
  // below.
  explicit FileInUse(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)) { ::flock(fd_, LOCK_SH); }
  ~FileInUse() { ::close(fd_); }

 private:
  int fd_;
};

// ---- fnDeleteFolder32 --------------------------------------------------------

TEST_F(DrvSetup, DeleteFolderSchedulesWhatIsInUseForRestart) {
  // Each case starts from a different WinInit.Ini and gives the text expected in that file after
  // the call.
  struct Case {
    const char* name;
    const char* winInitBefore;   // null: no WinInit.Ini
    std::string expectedAfter;   // "%s" stands for the NUL= line
  } cases[] = {
      {"no WinInit.Ini", nullptr, "[Rename]\r\n%s"},
      {"a [Rename] section", "[Rename]\r\nNUL=C:\\OLD.TMP\r\n", "[Rename]\r\n%sNUL=C:\\OLD.TMP\r\n"},
      {"no [Rename] section", "[Other]\r\nA=1\r\n", "[Other]\r\nA=1\r\n[Rename]\r\n%s"},
      // A header without its "]" still names the section, as profile files are read.
      {"a broken section and no last line end", "[Rename\r\nNUL=C:\\OLD.TMP", "[Rename\r\n%sNUL=C:\\OLD.TMP"},
  };
  auto fn = lib_.get<FolderFn>("fnDeleteFolder32");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case: two files that will be held in use, one plain file, and a subfolder
    // that nothing holds.
    const fs::path dir = hostroot::driveRoot() / "Program Files" / "Quillon";
    fs::remove_all(dir);
    writeFile(dir / "readme.txt", "r");
    writeFile(dir / "sub" / "util.dll", "u");
    writeFile(dir / "busy.dll", "b");
    writeFile(dir / ".busy.cache", "c");   // in use too, but hidden: not scheduled
    const fs::path winInit = windows() / "WinInit.Ini";
    fs::remove(winInit);
    if (c.winInitBefore) writeFile(winInit, c.winInitBefore);
    // Expected state: readme.txt and the whole sub folder gone, while the busy files and the
    // folder itself stay. The prefix from fileKey of sub also catches the file entry for
    // sub/util.dll.
    Snapshot expected = snapshot();
    erasePrefix(&expected, fileKey(dir / "readme.txt"));
    erasePrefix(&expected, dirKey(dir / "sub"));
    erasePrefix(&expected, fileKey(dir / "sub"));
    std::string text = c.expectedAfter;
    // Puts the scheduled line where %s stands. For the [Rename] case this gives the header, then
    // NUL= with the path of busy.dll, then the old NUL=C:\OLD.TMP line, so a new entry goes right
    // after the header.
    text.replace(text.find("%s"), 2, "NUL=" + (dir / "busy.dll").string() + "\r\n");
    expected[fileKey(winInit)] = text;
    {
      // The locks last only for this block, so they are released before the comparison below.
      FileInUse busy(dir / "busy.dll");
      FileInUse hidden(dir / ".busy.cache");
      EXPECT_FALSE(fn("C:\\PROGRAM FILES\\QUILLON"));   // the folder stays until the restart
    }
    EXPECT_EQ(diff(expected, snapshot()), "");
  }
}

// Each refused path, and null, must leave the host root and a folder outside it exactly as they
// were. After that, a real folder with a hidden file in it is removed without writing WinInit.Ini.
TEST_F(DrvSetup, DeleteFolderRemovesAnUnusedFolderAndRefusesWhatIsNotOneFolderOfTheMachine) {
  auto fn = lib_.get<FolderFn>("fnDeleteFolder32");
  const fs::path dir = hostroot::driveRoot() / "Quillon";
  writeFile(dir / "a" / "b.txt", "x");
  writeFile(dir / ".hidden", "x");
  const Snapshot before = snapshot();
  // A folder beside the host root, named with the process id so that parallel runs do not share
  // it.
  const fs::path outside = root_.path().parent_path() / ("outside-" + std::to_string(::getpid()));
  writeFile(outside / "keep.txt", "k");
  // Empty text, a bare drive, a drive root, a path climbing above the root, a host path outside
  // the root, and the root itself.
  for (std::string bad : {std::string(""), std::string("C:"), std::string("C:\\"), std::string("C:\\..\\.."),
                          outside.string(), root_.path().string()}) {
    EXPECT_FALSE(fn(bad.c_str())) << bad;
  }
  EXPECT_FALSE(fn(nullptr));
  EXPECT_EQ(diff(before, snapshot()), "");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  fs::remove_all(outside);
  // Nothing is in use here, so the whole tree, hidden file included, goes at once and the call
  // reports success.
  EXPECT_TRUE(fn("C:\\Quillon"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(windows() / "WinInit.Ini"));
}

// ---- fnCheckFileVersion ------------------------------------------------------

std::string versionedLibrary(DWORD ms, DWORD ls) {
  // Builds a fake library image: 100 filler bytes and eight fixed bytes, then ms and ls as four
  // little-endian bytes each, then 40 zero bytes. For ms = V(4, 72) the four ms bytes are 48 00 04
  // 00.
  std::string r = std::string(100, 'M') + "\xBD\x04\xEF\xFE" + std::string("\x00\x00\x01\x00", 4);
  for (DWORD w : {ms, ls}) {
    for (int i = 0; i < 4; ++i) r += static_cast<char>((w >> (8 * i)) & 0xFF);
  }
  return r + std::string(40, '\0');
}

// Packs two 16-bit parts into one word, the first part in the high half: V(4, 72) is 4 << 16 | 72
// = 262216.
constexpr DWORD V(DWORD hi, DWORD lo) { return hi << 16 | lo; }

// On 98 the step returns 1 even though comctl32.dll claims version 1.0, which shows the file is
// not judged there.
TEST_F(DrvSetup, CheckFileVersionOnWindows98LooksAtNoFile) {
  writeFile(system() / "comctl32.dll", versionedLibrary(V(1, 0), 0));
  EXPECT_EQ(lib_.get<VersionFn>("fnCheckFileVersion")(), 1);
}

TEST_F(DrvSetup, CheckFileVersionOnWindows95JudgesEachLibrary) {
  ::setenv("QUL_PLATFORM", "95", 1);
  // Pairs of library images with the result expected. The exact minimum passes, but comctl32
  // 4.71.9999.9 fails despite its larger build number, so the parts are compared in order with the
  // higher part first.
  struct Case {
    const char* name;
    std::string comctl;
    std::string advapi;
    int expected;
  } cases[] = {
      {"both exactly as required", versionedLibrary(V(4, 72), V(3110, 1)), versionedLibrary(V(4, 71), 0), 1},
      {"both newer", versionedLibrary(V(5, 80), 0), versionedLibrary(V(4, 72), V(1, 0)), 1},
      {"comctl32 one revision older", versionedLibrary(V(4, 72), V(3110, 0)), versionedLibrary(V(4, 71), 0), 0},
      {"comctl32 newer build, older minor", versionedLibrary(V(4, 71), V(9999, 9)), versionedLibrary(V(4, 71), 0), 0},
      {"advapi32 older", versionedLibrary(V(4, 72), V(3110, 1)), versionedLibrary(V(4, 70), V(65535, 65535)), 0},
      {"comctl32 without version information", std::string(500, 'x'), versionedLibrary(V(4, 71), 0), 0},
      {"advapi32 missing", versionedLibrary(V(4, 72), V(3110, 1)), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake help program writes its arguments here, so the failure path can be checked.
    const fs::path record = hostroot::driveRoot() / "help.txt";
    fs::remove(record);
    // Stands in for the help viewer: it writes each of its arguments followed by | into the record
    // file.
    writeScript(system() / "winhlp32.exe", "printf '%s|' \"$@\" > '" + record.string() + "'\n");
    writeFile(system() / "comctl32.dll", c.comctl);
    // Removed in every case, so the missing-file case really has no advapi32.dll rather than the
    // previous case's copy.
    fs::remove(system() / "advapi32.dll");
    if (!c.advapi.empty()) writeFile(system() / "advapi32.dll", c.advapi);
    EXPECT_EQ(lib_.get<VersionFn>("fnCheckFileVersion")(), c.expected);
    if (c.expected == 0) {
      // The viewer is started without waiting for it, so the test polls for its record. Only
      // failing cases start it.
      EXPECT_EQ(waitForFile(record), "-n|982|QNTRDRV.HLP|");
    }
  }
}

// ---- fnAddTARNPort -------------------------------------------------------------

TEST_F(DrvSetup, AddPortReadsTheUtilitysAnswer) {
  // Each case sets what the port utility leaves in its answer file, together with the name
  // expected in the buffer and the result.
  struct Case {
    const char* name;
    const char* answer;   // null: the utility writes none
    std::string expected;
    BOOL result;
  } cases[] = {
      {"a port", "[PORTS]\r\nPort0=TARN_0A1B2C\r\n", "TARN_0A1B2C", TRUE_},
      {"no answer", nullptr, "", FALSE_},
      {"an answer without the port", "[PORTS]\r\nPort1=X\r\n", "", TRUE_},
      {"a very long port", "[PORTS]\r\nPort0=", std::string(63, 'P'), TRUE_},
  };
  auto fn = lib_.get<PortFn>("fnAddTARNPort");
  const fs::path args = hostroot::driveRoot() / "cfg-args.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake utility records its first two arguments. When the case has an answer, it then
    // copies that answer to the path it got as its second argument.
    std::string body = "printf '%s|%s' \"$1\" \"$2\" > '" + args.string() + "'\n";
    if (c.answer) {
      std::string answer = c.answer;
      // In the long case 200 more characters follow Port0=. The expected name is their first 63,
      // which fills the 64-byte buffer together with the terminator.
      if (c.expected.size() == 63) answer += std::string(200, 'P') + "\r\n";
      writeFile(hostroot::driveRoot() / "answer.ini", answer);
      body += "cp '" + (hostroot::driveRoot() / "answer.ini").string() + "' \"$2\"\n";
    }
    writeScript(system() / "QNTRcfg.exe", body);
    // A stale answer is written before each call. The no-answer case expects an empty name and
    // FALSE, which shows the stale file is deleted before the utility runs rather than read.
    writeFile(system() / "QNTRcfg.ini", "[PORTS]\r\nPort0=STALE\r\n");   // an old answer goes first
    char out[64];
    // Filled with x, so a buffer the step never wrote would not read as an empty name.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(fn(out), c.result);
    EXPECT_EQ(std::string(out), c.expected);
    // The utility gets /n and the answer file's path, and in every case that file is gone
    // afterwards.
    EXPECT_EQ(readFile(args), "/n|" + (system() / "QNTRcfg.ini").string());
    EXPECT_FALSE(fs::exists(system() / "QNTRcfg.ini"));
  }
}

// With no utility in the system folder the call fails and the buffer keeps its text.
TEST_F(DrvSetup, AddPortWithoutTheUtilityLeavesTheNameUnchanged) {
  char out[64] = "unchanged";
  EXPECT_FALSE(lib_.get<PortFn>("fnAddTARNPort")(out));
  EXPECT_STREQ(out, "unchanged");
}

// ---- fnWin9xGetPnpString -----------------------------------------------------

TEST_F(DrvSetup, PnpStringComesFromTheDevice) {
  auto fn = lib_.get<PnpFn>("fnWin9xGetPnpString");
  const std::string id = "MFG:Quillon;CMD:QUL;MDL:Quillon_K31;CLS:PRINTER;";
  ASSERT_EQ(devio::setAnswer("\\\\.\\QULUSB0", 17, id), ERROR_SUCCESS);
  ASSERT_EQ(devio::setAnswer("\\\\.\\EMPTY0", 17, ""), ERROR_SUCCESS);
  char buf[256] = {};
  DWORD size = sizeof buf;
  // On success size becomes the id's length, so the buffer is read up to size rather than up to a
  // NUL.
  ASSERT_TRUE(fn("\\\\.\\QULUSB0", buf, &size));
  EXPECT_EQ(std::string(buf, size), id);
  // Each failure must return FALSE and leave size as it was on input.
  struct Case {
    const char* name;
    const char* device;
    DWORD size;
    bool holdOpen;
  } failures[] = {
      {"no such device", "\\\\.\\NOSUCH", 256, false},
      {"a device that answers nothing", "\\\\.\\EMPTY0", 256, false},
      {"a buffer too small", "\\\\.\\QULUSB0", 10, false},
      {"a device someone else has open", "\\\\.\\QULUSB0", 256, true},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // For the last case another handle is opened on the device before the call and closed after
    // it.
    HDEVICE other = c.holdOpen ? CreateFile(c.device, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING) : nullptr;
    size = c.size;
    EXPECT_FALSE(fn(c.device, buf, &size));
    EXPECT_EQ(size, c.size);
    if (other) CloseHandle(other);
  }
}

// ---- fnRemoveNMS and the debug output ----------------------------------------

class RemoveNms : public DrvSetup {
 protected:
  // Turns on the debug output for these tests; the first test's expected lines show it going to
  // the debugger log.
  void SetUp() override {
    DrvSetup::SetUp();
    setDword(HKEY_LOCAL_MACHINE, kDebugKey, "LogInstallDRV", 0x80000001);
  }
  void install(const char* standIn) {
    fs::copy_file(testing_support::binDir() / standIn, system() / "QULBCE.so");
  }
  std::string calls() const { return readFile(hostroot::driveRoot() / "bce-calls.txt"); }
};

TEST_F(RemoveNms, UninstallsThroughTheCommunicationLibrary) {
  install("setup_bce_full.so");
  lib_.get<RemoveNmsFn>("fnRemoveNMS")(42);
  EXPECT_EQ(calls(), "BceRegisterApp 4294967295\nBceUninstallNMS 7 0 42\nBceUnregisterApp 7\n");
  EXPECT_EQ(debuggerOutput(),
            "INSTKIT3: fnRemoveNMS\nINSTKIT3: Loaded QNTRCOMM.DLL\nINSTKIT3: fnRemoveNMS: Calling BceUninstall\n");
}

TEST_F(RemoveNms, StopsWhenNoHandleIsAvailable) {
  install("setup_bce_full.so");
  ::setenv("QULBCE_HANDLE", "0x1FFF4", 1);
  lib_.get<RemoveNmsFn>("fnRemoveNMS")(1);
  ::unsetenv("QULBCE_HANDLE");
  EXPECT_EQ(calls(), "BceRegisterApp 4294967295\n");
  EXPECT_NE(debuggerOutput().find("INSTKIT3: BceRegisterApp returns <NO_HANDLES_AVAILABLE>\n"), std::string::npos);
}

// With no library the load fails and is logged. With the build that lacks BceUnregisterApp no call
// is recorded at all, so every entry point is looked up before the first one is called. The log
// still holds the first call's lines, hence find.
TEST_F(RemoveNms, MissingLibraryOrEntryEndsTheStep) {
  lib_.get<RemoveNmsFn>("fnRemoveNMS")(1);
  EXPECT_EQ(debuggerOutput(), "INSTKIT3: fnRemoveNMS\nINSTKIT3: Load of QNTRCOMM.DLL failed\n");
  install("setup_bce_partial.so");
  lib_.get<RemoveNmsFn>("fnRemoveNMS")(1);
  EXPECT_EQ(calls(), "");
  EXPECT_NE(debuggerOutput().find("INSTKIT3: GetProcAddress for BceUnregisterApp fail\n"), std::string::npos);
}

// Each case says whether the debug key exists, which mask to store (0 leaves LogInstallDRV unset),
// whether the monitor window still exists, and where the one logged line should appear.
TEST_F(DrvSetup, DebugOutputFollowsTheMask) {
  struct Case {
    const char* name;
    bool key;
    DWORD mask;
    bool window;
    bool toDebugger;
    bool toWindow;
  } cases[] = {
      {"no key: off", false, 0, true, false, false},
      {"default mask: debugger and window", true, 0, true, true, true},
      {"window bit only", true, 0x20000001, true, false, true},
      {"window bit but the window is gone", true, 0x20000001, false, false, false},
      {"debugger bit, level not in the mask", true, 0x80000002, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempRoot root;   // the settings are read once per machine
    // The window's handle is stored below as four raw bytes in hDWnd, the value the step reads to
    // find where to send its text.
    HWND window = CreateStandInWindow("InstallMonitor", "");
    ASSERT_NE(window, nullptr);
    if (c.key) {
      if (c.mask) setDword(HKEY_LOCAL_MACHINE, kDebugKey, "LogInstallDRV", c.mask);
      const std::uint32_t value = windowValue(window);
      setBinary(HKEY_LOCAL_MACHINE, kDebugKey, "hDWnd", REG_BINARY, std::string(reinterpret_cast<const char*>(&value), 4));
    }
    if (!c.window) DestroyWindow(window);
    // Any step that logs would serve. This one logs delete *.BIN even on an empty machine.
    lib_.get<DwordFn>("fnDeleteTempINF")(0);
    EXPECT_EQ(debuggerOutput(), c.toDebugger ? "delete *.BIN\n" : "");
    if (c.window) {
      EXPECT_EQ(GetWindowText(window), c.toWindow ? "delete *.BIN\n" : "");
    }
  }
}

// ---- fnDeleteTempINF ---------------------------------------------------------

TEST_F(DrvSetup, DeleteTempInfRemovesThePrintersOtherInfsAndTheDriverCache) {
  // Sets up each kind of file and OEM name entry the step treats differently. Only the printer INF
  // in OTHER, its entry, the stale entry and the outside entry should go. Two INFs should be
  // refreshed from the system folder, and both .bin cache files removed.
  const fs::path inf = windows() / "INF";
  const fs::path outside = root_.path().parent_path() / ("outside-" + std::to_string(::getpid())) / "OTHER";
  writeFile(inf / "OTHER" / "QuillonQNTRPR.INF", "printer inf");
  writeFile(inf / "OTHER" / "VENDOR.INF", "someone else's");
  writeFile(inf / "QNTRPR.INF", "the installed one");
  // A file outside the host root that is named in an OEM entry below. The entry is removed, but
  // the file itself must stay.
  writeFile(outside / "x.inf", "not on this machine");
  writeFile(inf / "QULUSB.INF", "old");
  writeFile(system() / "QULUSB.DAT", "new usb inf");
  writeFile(inf / "qnappr.inf", "old app inf");
  writeFile(system() / "qnappr.inf", "new app inf");
  writeFile(inf / "drvidx.bin", "i");
  writeFile(inf / "drvdata.bin", "d");
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\QuillonQNTRPR.INF", "QNTRpr.inf");
  // An entry whose file does not exist is removed all the same.
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\GONE.INF", "qntrUSB.INF");
  // An entry with another name is kept, file included.
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\VENDOR.INF", "vendor.inf");
  // A matching name, but in INF itself rather than INF\OTHER: both the entry and the file stay.
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\QNTRPR.INF", "QNTRpr.inf");
  setString(HKEY_LOCAL_MACHINE, kOemNames, (outside / "x.inf").string(), "QNTRpr.inf");
  Snapshot expected = snapshot();
  expected.erase(fileKey(inf / "OTHER" / "QuillonQNTRPR.INF"));
  expected.erase(fileKey(inf / "drvidx.bin"));
  expected.erase(fileKey(inf / "drvdata.bin"));
  // The INF in the INF folder is replaced by the .DAT copy from the system folder, and the app INF
  // by the system folder's copy.
  expected[fileKey(inf / "QULUSB.INF")] = "new usb inf";
  expected[fileKey(inf / "qnappr.inf")] = "new app inf";
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\QuillonQNTRPR.INF"));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\GONE.INF"));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, (outside / "x.inf").string()));
  // Returns TRUE when there was something to do; the empty-machine test below expects FALSE.
  EXPECT_TRUE(lib_.get<DwordFn>("fnDeleteTempINF")(0));
  EXPECT_EQ(diff(expected, snapshot()), "");
  EXPECT_EQ(readFile(outside / "x.inf"), "not on this machine");
  fs::remove_all(outside.parent_path());
}

TEST_F(DrvSetup, DeleteTempInfOnAnEmptyMachineChangesNothing) {
  const Snapshot before = snapshot();
  EXPECT_FALSE(lib_.get<DwordFn>("fnDeleteTempINF")(0));
  EXPECT_EQ(diff(before, snapshot()), "");
}

// ---- desktop shortcut --------------------------------------------------------

TEST_F(DrvSetup, DesktopIconGoesToTheFirstDesktopFolderSetAndComesBack) {
  // The link goes to the user's Desktop setting if there is one, else to the common desktop
  // setting, else to All Users/Desktop under the windows folder. All three folders exist in every
  // case, so only the settings decide.
  struct Case {
    const char* name;
    const char* userDesktop;
    const char* commonDesktop;
    fs::path expectedFolder;
  } cases[] = {
      {"the user's desktop", "C:\\WINDOWS\\Desktop", "C:\\WINDOWS\\All Users\\Common", "Desktop"},
      {"the common desktop", nullptr, "C:\\WINDOWS\\All Users\\Common", "All Users/Common"},
      {"no setting", nullptr, nullptr, "All Users/Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, so one case's link and settings cannot affect the next.
    testing_support::TempRoot root;
    for (const char* d : {"Desktop", "All Users/Common", "All Users/Desktop"}) {
      fs::create_directories(hostroot::windowsDir() / d);
    }
    if (c.userDesktop) setString(HKEY_CURRENT_USER, kShellFolders, "Desktop", c.userDesktop);
    if (c.commonDesktop) setString(HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", c.commonDesktop);
    const Snapshot before = snapshot();
    lib_.get<NameFn>("fnCreateDesktopIcon")("Quillon K31");
    const fs::path link = hostroot::windowsDir() / c.expectedFolder / "Quillon K31.lnk";
    Snapshot expected = before;
    // The expected link: the program in the system folder with /L=A, the given name as
    // description, and the windows folder as working directory.
    ShellLink want;
    want.SetPath((hostroot::systemDir() / "QNTRpswx.exe").string());
    want.SetArguments("/L=A ");
    want.SetDescription("Quillon K31");
    want.SetWorkingDirectory(hostroot::windowsDir().string());
    expected[fileKey(link)] = want.serialize();
    EXPECT_EQ(diff(expected, snapshot()), "");
    // Deleting restores the machine exactly. It returns 0 even though the link went, since, as the
    // next test shows, the result is that of the last folder tried.
    EXPECT_EQ(lib_.get<DeleteIconFn>("fnDeleteDesktopIcon")("Quillon K31"), 0);
    EXPECT_EQ(diff(before, snapshot()), "");
  }
}

// Both settings name folders that do not exist, so the link can be found only in the windows
// folder's Desktop.
TEST_F(DrvSetup, DeleteDesktopIconFallsBackToTheWindowsDesktop) {
  auto del = lib_.get<DeleteIconFn>("fnDeleteDesktopIcon");
  setString(HKEY_CURRENT_USER, kShellFolders, "Desktop", "C:\\WINDOWS\\Profiles\\Desktop");
  setString(HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", "C:\\WINDOWS\\All Users\\Common");
  writeFile(windows() / "Desktop" / "Quillon K31.lnk", "x");
  EXPECT_EQ(del("Quillon K31"), TRUE_);   // the result of the last delete, which worked
  EXPECT_FALSE(fs::exists(windows() / "Desktop" / "Quillon K31.lnk"));
  EXPECT_EQ(del("Quillon K31"), FALSE_);  // nowhere at all
}

// Names with .. or a separator, an empty name and null must neither create nor delete anything,
// victim.lnk included.
TEST_F(DrvSetup, ShortcutNamesThatLeaveTheFolderAreRefused) {
  fs::create_directories(windows() / "All Users" / "Desktop");
  writeFile(windows() / "victim.lnk", "keep");
  const Snapshot before = snapshot();
  for (const char* bad : {"..\\..\\victim", "../victim", "", "..", "a/b"}) {
    lib_.get<NameFn>("fnCreateDesktopIcon")(bad);
    lib_.get<DeleteIconFn>("fnDeleteDesktopIcon")(bad);
  }
  lib_.get<NameFn>("fnCreateDesktopIcon")(nullptr);
  EXPECT_EQ(diff(before, snapshot()), "");
}

// ---- createProgramGroup ------------------------------------------------------

TEST_F(DrvSetup, ProgramGroupGetsThreeLinksAndTheShellExtensionUntilRestart) {
  // With Programs set and a class id in the settings, the step makes a group folder with three
  // links and registers the shell extension under HKLM Software\CLASSES.
  const fs::path programs = windows() / "Start Menu" / "Programs";
  fs::create_directories(programs);
  setString(HKEY_CURRENT_USER, kShellFolders, "Programs", "C:\\WINDOWS\\Start Menu\\Programs");
  setString(HKEY_LOCAL_MACHINE, kSettingsKey, "ShellExtensionClsid", kClsid);
  Snapshot expected = snapshot();
  EXPECT_EQ(lib_.get<GroupFn>("createProgramGroup")(0, 0, 0, 0), ERROR_SUCCESS);

  const fs::path group = programs / "Quillon K31";
  expected[dirKey(group)] = "";
  const std::string center = (system() / "QNTRpswx.exe").string();
  ShellLink first, second, third;
  first.SetPath(center);
  first.SetArguments(" /L=A ");
  first.SetIconLocation(center, 0);
  second.SetPath("QNTRDEL.EXE");
  second.SetIconLocation("QNTRDEL.EXE", 0);
  third.SetPath((windows() / "WRITE.EXE").string());
  third.SetArguments((system() / "READMEXX.DOC").string());
  expected[fileKey(group / "Centre de solution Quillon K31.lnk")] = first.serialize();
  expected[fileKey(group / "D\xC3\xA9sinstallation de Quillon K31.lnk")] = second.serialize();
  expected[fileKey(group / "Lisez-moi.lnk")] = third.serialize();
  // Every key on the way is new, CLASSES included, so each one appears in the expected snapshot.
  const std::string cls = std::string("Software\\CLASSES\\CLSID\\") + kClsid;
  const std::string ext = "Quillon K31 Shell Extension";
  for (const std::string& k : {std::string("Software\\CLASSES"), std::string("Software\\CLASSES\\CLSID"), cls,
                               cls + "\\InProcServer32", std::string("Software\\CLASSES\\Printers"),
                               std::string("Software\\CLASSES\\Printers\\shellex"),
                               std::string("Software\\CLASSES\\Printers\\shellex\\CopyHookHandlers"),
                               std::string("Software\\CLASSES\\Printers\\shellex\\ContextMenuHandlers")}) {
    expected[keyKey(HKEY_LOCAL_MACHINE, k)] = "";
  }
  expected[valueKey(HKEY_LOCAL_MACHINE, cls, "")] = stringData(ext);
  expected[valueKey(HKEY_LOCAL_MACHINE, cls + "\\InProcServer32", "")] = stringData("QNTRshll.dll");
  expected[valueKey(HKEY_LOCAL_MACHINE, cls + "\\InProcServer32", "ThreadingModel")] = stringData("Apartment");
  for (const char* handlers : {"CopyHookHandlers", "ContextMenuHandlers"}) {
    const std::string k = std::string("Software\\CLASSES\\Printers\\shellex\\") + handlers + "\\" + ext;
    expected[keyKey(HKEY_LOCAL_MACHINE, k)] = "";
    expected[valueKey(HKEY_LOCAL_MACHINE, k, "")] = stringData(kClsid);
  }
  EXPECT_EQ(diff(expected, snapshot()), "");

  ASSERT_EQ(registry::reboot(), ERROR_SUCCESS);
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, cls));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "Software\\CLASSES\\Printers\\shellex\\CopyHookHandlers\\" + ext));
}

// The parts run in order, each on the registry that the part before left.
TEST_F(DrvSetup, ProgramGroupEdges) {
  auto fn = lib_.get<GroupFn>("createProgramGroup");
  const std::string cls = std::string("Software\\CLASSES\\CLSID\\") + kClsid;
  setString(HKEY_LOCAL_MACHINE, kSettingsKey, "ShellExtensionClsid", kClsid);

  // No shell folders key: the extension is still registered.
  EXPECT_EQ(fn(0, 0, 0, 0), ERROR_SUCCESS);
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, cls + "\\InProcServer32"));

  // A registered class is left as it is.
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, "Software\\CLASSES"), ERROR_SUCCESS);
  // An existing class key, whatever its default value, stops the step from writing anything.
  setString(HKEY_LOCAL_MACHINE, cls, "", "the real one");
  Snapshot before = snapshot();
  EXPECT_EQ(fn(0, 0, 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(diff(before, snapshot()), "");

  // The shell folders without "Programs": that error, nothing done.
  setString(HKEY_CURRENT_USER, kShellFolders, "Desktop", "C:\\WINDOWS\\Desktop");
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, "Software\\CLASSES"), ERROR_SUCCESS);
  before = snapshot();
  // The shell folders key exists but lacks Programs. The step returns ERROR_FILE_NOT_FOUND and
  // registers no extension, though the class id is set.
  EXPECT_EQ(fn(0, 0, 0, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(diff(before, snapshot()), "");

  // Without the class id setting there is nothing to register.
  ASSERT_EQ(registry::deleteTree(HKEY_CURRENT_USER, kShellFolders), ERROR_SUCCESS);
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
  before = snapshot();
  EXPECT_EQ(fn(0, 0, 0, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(diff(before, snapshot()), "");
}

// ---- cleanUSBClasses ---------------------------------------------------------

TEST_F(DrvSetup, CleanUsbClassesRemovesThePortsRegistrationsAndNothingElse) {
  const std::string usbClass = "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
  const std::string enumDevice = "Enum\\USB\\VID_0D3A&PID_0031";
  const std::string classes = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
  const std::string skip1 = "SYSTEM\\CurrentControlSet\\Control\\Asd\\Prob\\{9B4e7760-3196-11CF-97EA-00AA0034319D}";
  const std::string skip2 = "SYSTEM\\CurrentControlSet\\Control\\Asd\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}";
  // The ids come from the settings key. The step's argument names the port and repeats the same
  // ids.
  setString(HKEY_LOCAL_MACHINE, kSettingsKey, "UsbVendorId", "VID_0D3A");
  setString(HKEY_LOCAL_MACHINE, kSettingsKey, "UsbProductId", "PID_0031");
  // Class entries 0001, 0002 and 0004 match the ids (0002 only when case is ignored), so they go
  // along with their subkeys. 0000 and 0003 differ in vendor or product and stay.
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0000", "MatchingDeviceId", "USB\\VID_1111&PID_2222");
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0001", "MatchingDeviceId", "USB\\VID_0D3A&PID_0031");
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0002", "MatchingDeviceId", "usb\\vid_0d3a&pid_0031");
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0003", "MatchingDeviceId", "USB\\VID_0D3A&PID_0032");
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0004", "MatchingDeviceId", "USB\\VID_0D3A&PID_0031");
  setString(HKEY_LOCAL_MACHINE, usbClass + "\\0004\\Settings", "X", "1");
  // Two instances of the device. Only 5&2A has the port named in the argument, usb001 matching
  // USB001 without case, and its Driver value points at the USBPrint entry to delete. USBPrint
  // 0004 has the same ids, but nothing points to it, so it stays.
  setString(HKEY_LOCAL_MACHINE, enumDevice + "\\INST_0", "PortName", "USB002");
  setString(HKEY_LOCAL_MACHINE, enumDevice + "\\5&2A", "PortName", "usb001");
  setString(HKEY_LOCAL_MACHINE, enumDevice + "\\5&2A", "Driver", "USBPrint\\0003");
  setString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Class\\USBPrint\\0003", "MatchingDeviceId",
            "USB\\VID_0D3A&PID_0031");
  setString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Class\\USBPrint\\0004", "MatchingDeviceId",
            "USB\\VID_0D3A&PID_0031");
  // Device class entries naming the 5&2A instance are removed in either case; the INST_0 entry
  // stays.
  setString(HKEY_LOCAL_MACHINE, classes + "\\{A5DCBF10}\\##?#USB#1", "DeviceInstance", "USB\\VID_0D3A&PID_0031\\5&2A");
  setString(HKEY_LOCAL_MACHINE, classes + "\\{A5DCBF10}\\##?#USB#2", "DeviceInstance", "USB\\VID_0D3A&PID_0031\\INST_0");
  setString(HKEY_LOCAL_MACHINE, classes + "\\{28D78FAD}\\##?#USB#3", "DeviceInstance", "usb\\vid_0d3a&pid_0031\\5&2a");
  const std::string printName = "USBPRINT\\QuillonQuillon_K31\\USB001USB&VID_0D3A&PID_0031&5&2A";
  const std::string usbName = "USB\\VID_0D3A&PID_0031\\5&2A";
  // Values named after the 5&2A instance go from both Prob keys; the INST_0 value stays.
  setString(HKEY_LOCAL_MACHINE, skip1, printName, "");
  setString(HKEY_LOCAL_MACHINE, skip1, usbName, "");
  setString(HKEY_LOCAL_MACHINE, skip1, "USB\\VID_0D3A&PID_0031\\INST_0", "");
  setString(HKEY_LOCAL_MACHINE, skip2, usbName, "");
  // OEM entries in the INF folder itself go; the one in INF\OTHER stays.
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\QNTRPR.INF", "QNTRpr.inf");
  setString(HKEY_LOCAL_MACHINE, kOemNames, (windows() / "inf" / "qntrusb.inf").string(), "QNTRusb.inf");
  setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\QNTRUSB.INF", "QNTRusb.inf");

  Snapshot expected = snapshot();
  for (const char* i : {"0001", "0002", "0004"}) eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, usbClass + "\\" + i);
  eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, classes + "\\{A5DCBF10}\\##?#USB#1");
  eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, classes + "\\{28D78FAD}\\##?#USB#3");
  // Spelled SYSTEM because the snapshot lists this key that way, though setString above was given
  // System.
  eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\USBPrint\\0003");
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, skip1, printName));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, skip1, usbName));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, skip2, usbName));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\QNTRPR.INF"));
  expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, (windows() / "inf" / "qntrusb.inf").string()));

  // The argument is the port name, a space, then the vendor and product ids.
  EXPECT_EQ(lib_.get<TextFn>("cleanUSBClasses")("USB001 VID_0D3A&PID_0031"), ERROR_SUCCESS);
  EXPECT_EQ(diff(expected, snapshot()), "");
}

// Null, empty text and text without ids are rejected. Well-formed text with nothing matching gives
// ERROR_FILE_NOT_FOUND. None of them changes anything.
TEST_F(DrvSetup, CleanUsbClassesOnBadInputOrAnEmptyMachineChangesNothing) {
  auto fn = lib_.get<TextFn>("cleanUSBClasses");
  setString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Class\\USB\\0000", "MatchingDeviceId", "USB\\");
  const Snapshot before = snapshot();
  EXPECT_EQ(fn(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fn(""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fn("USB001 "), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fn("USB001 VID_0D3A&PID_0031"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(diff(before, snapshot()), "");
}

// ---- every step on a machine without any of what it looks for ---------------

TEST_F(DrvSetup, EveryStepGoesOnOnAnEmptyMachine) {
  // Every step runs once with none of its files, keys or devices present, and must leave the
  // machine as it was.
  const Snapshot before = snapshot();
  char buf[64] = "unchanged";
  DWORD size = sizeof buf;
  EXPECT_FALSE(lib_.get<PnpFn>("fnWin9xGetPnpString")("\\\\.\\QULUSB0", buf, &size));
  lib_.get<RemoveNmsFn>("fnRemoveNMS")(0);
  lib_.get<NameFn>("fnCreateDesktopIcon")("Quillon K31");   // no desktop folder: no link
  EXPECT_EQ(lib_.get<DeleteIconFn>("fnDeleteDesktopIcon")("Quillon K31"), FALSE_);
  EXPECT_FALSE(lib_.get<DwordFn>("fnDeleteTempINF")(0));
  EXPECT_FALSE(lib_.get<FolderFn>("fnDeleteFolder32")("C:\\Program Files\\Quillon"));
  EXPECT_FALSE(lib_.get<PortFn>("fnAddTARNPort")(buf));
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(lib_.get<GroupFn>("createProgramGroup")(0, 0, 0, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lib_.get<TextFn>("cleanUSBClasses")("USB001 VID_0D3A&PID_0031"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lib_.get<VersionFn>("fnCheckFileVersion")(), 1);
  // The plain clean reports success without writing anything.
  EXPECT_EQ(lib_.get<CleanFn>("fnQulUSBClean")(), ERROR_SUCCESS);
  EXPECT_EQ(diff(before, snapshot()), "");
  // The forced form schedules the old driver's files whether they are there or not.
  EXPECT_EQ(lib_.get<ForcedCleanFn>("QulUSBClean")(0, 0, 0, 0), ERROR_SUCCESS);
  // The expected WinInit.Ini: a [Rename] section with one NUL= line per old driver file, in this
  // order.
  Snapshot expected = before;
  std::string winInit = "[Rename]\r\n";
  for (const fs::path& p : {windows() / "inf" / "other" / "QuillonQULUSB.inf", windows() / "inf" / "QuillonQULUSB.inf",
                            windows() / "inf" / "other" / "qulusb.inf", system() / "qulusb.inf", system() / "qulusb.sys"}) {
    winInit += "NUL=" + p.string() + "\r\n";
  }
  expected[fileKey(windows() / "WinInit.Ini")] = winInit;
  EXPECT_EQ(diff(expected, snapshot()), "");
}

// ---- qsetup ------------------------------------------------------------------

DWORD runQsetup(const std::string& arguments) {
  // Starts qsetup from the build folder with the arguments after its own name and waits up to 60
  // seconds. Returns its exit code, or 999 if it could not start or report one.
  STARTUPINFO startup;
  PROCESS_INFORMATION child;
  const std::string program = (testing_support::binDir() / "qsetup").string();
  if (!CreateProcess(program.c_str(), "qsetup " + arguments, 0, nullptr, &startup, &child)) return 999;
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 999;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return code;
}

TEST_F(DrvSetup, QsetupRunsOneStepByHand) {
  writeFile(hostroot::driveRoot() / "Old" / "a.txt", "x");
  // A step named with its argument does the work and exits 0, and --help also gives 0. An unknown
  // step or a missing argument gives 2.
  EXPECT_EQ(runQsetup("fnDeleteFolder32 C:\\Old"), 0u);
  EXPECT_FALSE(fs::exists(hostroot::driveRoot() / "Old"));
  EXPECT_EQ(runQsetup("--help"), 0u);
  EXPECT_EQ(runQsetup("fnNoSuchStep"), 2u);
  EXPECT_EQ(runQsetup("fnDeleteFolder32"), 2u);
}

}  // namespace
}  // namespace setup_test
