// The vendor setup hooks: the language folder and "PATH" parsing directly,
// VendorSetup and AddUSBMON through their exports on fixture host roots with
// printers in the platform spooler.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop/desktop.h"
#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"
#include "setup/vendsetup/vendor_setup.h"
#include "tests/setup/host_fixture.h"

namespace setup_test {
namespace {

using namespace qul;

using HookFn = DWORD (*)(void*, void*, const char*, int);
using VoidHookFn = void (*)(void*, void*, const char*, int);

// Prefix of each printer's key; the printer name is appended directly.
constexpr const char* kPrinters = "System\\CurrentControlSet\\Control\\Print\\Printers\\";

// Two ids of one language share a folder, and an id with no folder falls back to English.
TEST(VendSetupLanguage, FolderNamesFollowTheLanguageId) {
  struct Case {
    WORD id;
    const char* folder;
  } cases[] = {
      {0x040C, "French"},   {0x080C, "French"},   {0x0407, "German"},   {0x0409, "English"},
      {0x0809, "English"},  {0x0404, "CHI_TRAD"}, {0x0C04, "CHI_TRAD"}, {0x0804, "CHI_SIMP"},
      {0x1004, "CHI_SIMP"}, {0x0416, "Portbrzl"}, {0x0816, "Portibrn"}, {0x040E, "Hungaran"},
      {0x0414, "Norwegan"}, {0x041F, "Turkish"},  {0x0401, "Arabic"},   {0x0418, "English"},   // Romanian: not shipped
  };
  for (const Case& c : cases) EXPECT_EQ(vendsetup::languageFolder(c.id), c.folder) << std::hex << c.id;
}

// The installer is QNTRdel.exe in the folder of the program the PATH value names, joined with "/".
// The customization file is the host path of the /I argument, but only when that file exists. /I
// and /i both work and quotes are optional; text after the closing quote and later switches are
// ignored, and PLC.INI still finds plc.ini.
TEST(VendSetupPath, TheInstallerAndTheCustomizationFileComeFromThePathValue) {
  testing_support::TempRoot root;
  writeFile(hostroot::driveRoot() / "SETUP" / "plc.ini", "[General]\n");
  const std::string plc = (hostroot::driveRoot() / "SETUP" / "plc.ini").string();
  struct Case {
    const char* value;
    std::string installer;
    std::string customization;
  } cases[] = {
      {"C:\\SETUP\\SETUP.EXE", "C:\\SETUP/QNTRdel.exe", ""},
      {"C:\\SETUP\\SETUP.EXE /I \"C:\\SETUP\\plc.ini\"", "C:\\SETUP/QNTRdel.exe", plc},
      {"C:\\SETUP\\SETUP.EXE /I\"C:\\SETUP\\plc.ini\" /q", "C:\\SETUP/QNTRdel.exe", plc},
      {"C:\\SETUP\\SETUP.EXE /s /i\"C:\\SETUP\\PLC.INI\"trailing", "C:\\SETUP/QNTRdel.exe", plc},
      {"C:\\SETUP\\SETUP.EXE /IC:\\SETUP\\none.ini", "C:\\SETUP/QNTRdel.exe", ""},
      {"C:\\SETUP\\SETUP.EXE /I", "C:\\SETUP/QNTRdel.exe", ""},
  };
  for (const Case& c : cases) {
    // Starts as "stale" so that the cases with no usable /I show the output is cleared, not left
    // alone.
    std::string installer, customization = "stale";
    vendsetup::parseSetupPath(c.value, &installer, &customization);
    EXPECT_EQ(installer, c.installer) << c.value;
    EXPECT_EQ(customization, c.customization) << c.value;
  }
}

class VendSetup : public ::testing::Test {
 protected:
  // Language 0x0409 is English in the table above. The default printer added here, on USB001, is
  // what the customization tests expect in [General]. A window of class Progman exists for the
  // whole test and is destroyed in TearDown.
  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    ::setenv("QUL_LANGID", "0x0409", 1);
    fs::create_directories(hostroot::windowsDir() / "inf");
    addPrinter("Quillon K31", "USB001", "Quillon K31 Driver", true);
    progman_ = CreateStandInWindow("Progman", "Program Manager");
  }
  void TearDown() override {
    DestroyWindow(progman_);
    ::unsetenv("QUL_LANGID");
    ::unsetenv("QUL_PLATFORM");
  }

  // Registers the driver at level 3, then a printer using it at level 2. An ASSERT failure here
  // returns only from this helper.
  static void addPrinter(const char* name, const char* port, const char* driver, bool isDefault) {
    DRIVER_INFO_3 d{};
    d.cVersion = 0;
    d.pName = const_cast<char*>(driver);
    d.pDriverPath = const_cast<char*>("QNTRPR.DRV");
    d.pDataFile = const_cast<char*>("QNTRPR.DRV");
    d.pConfigFile = const_cast<char*>("QNTRUI.DLL");
    ASSERT_TRUE(AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&d))) << GetLastError();
    PRINTER_INFO_2 p{};
    p.pPrinterName = const_cast<char*>(name);
    p.pPortName = const_cast<char*>(port);
    p.pDriverName = const_cast<char*>(driver);
    p.Attributes = isDefault ? PRINTER_ATTRIBUTE_DEFAULT | PRINTER_ATTRIBUTE_LOCAL : PRINTER_ATTRIBUTE_LOCAL;
    HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&p));
    ASSERT_NE(h, nullptr) << GetLastError();
    ClosePrinter(h);
  }

  // An installer stand-in that writes the arguments it got.
  fs::path installerAt(const fs::path& dir) {
    writeScript(dir / "QNTRdel.exe", "printf '%s|' \"$0\" \"$@\" > '" + args_.string() + "'\n");
    return dir / "QNTRdel.exe";
  }
  std::string installerArguments() { return waitForFile(args_); }
  // The printer name goes in the third argument; the other three are fixed.
  DWORD vendorSetup(const char* printer) { return lib_.get<HookFn>("VendorSetup")(nullptr, nullptr, printer, 1); }
  static bool printerExists(const char* name) {
    spooler::Printer p;
    return spooler::getPrinter(name, &p) == ERROR_SUCCESS;
  }

  testing_support::TempRoot root_;
  HelperLibrary lib_{"vendsetup.so"};
  fs::path args_ = hostroot::driveRoot() / "installer-args.txt";
  HWND progman_ = nullptr;
};

// The customization file named by the installer's arguments.
std::string customizationFileOf(const std::string& args) {
  const std::size_t at = args.find("|/I");
  return at == std::string::npos ? std::string() : args.substr(at + 3, args.find('|', at + 1) - at - 3);
}

TEST_F(VendSetup, TheLanguagesInstallerIsFoundBeforeTheDriveScanLooksForEnglish) {
  ::setenv("QUL_LANGID", "0x040C", 1);
  // The empty entry between the two semicolons must not end the search before C:\CDROM.
  setString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "OtherDevicePath",
            "C:\\WINDOWS\\INF;;C:\\CDROM\\");
  const fs::path french = installerAt(hostroot::driveRoot() / "CDROM" / "drivers" / "Win_9X" / "French");
  // An English installer in another root, reachable only by a drive scan; the French one must be
  // chosen.
  installerAt(hostroot::root() / "e" / "drivers" / "Win_9X" / "English");
  // The printer is re-added as not default, and then its Port value is removed.
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, std::string(kPrinters) + "Quillon K31"), ERROR_SUCCESS);
  addPrinter("Quillon K31", "USB001", "Quillon K31 Driver", false);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(kPrinters) + "Quillon K31", 0, KEY_ALL_ACCESS, &key), 0);
  RegDeleteValue(key, "Port");   // a printer without a port gets the installer alone
  RegCloseKey(key);
  EXPECT_GT(vendorSetup("Quillon K31"), 31u);
  // The installer got no arguments, only its own path.
  EXPECT_EQ(installerArguments(), french.string() + "|");
  EXPECT_FALSE(printerExists("Quillon K31"));
}

TEST_F(VendSetup, EnglishIsTheSecondPassAndTheRecentLocationsAreSearched) {
  ::setenv("QUL_LANGID", "0x0407", 1);
  // MRUList "ba" lists b before a, so C:\SECOND is searched first and its installer chosen,
  // although C:\FIRST holds one too. German (0x0407) has no installer folder here, so English is
  // used.
  setString(HKEY_CURRENT_USER, "InstallLocationsMRU", "MRUList", "ba");
  setString(HKEY_CURRENT_USER, "InstallLocationsMRU", "a", "C:\\FIRST");
  setString(HKEY_CURRENT_USER, "InstallLocationsMRU", "b", "C:\\SECOND");
  installerAt(hostroot::driveRoot() / "FIRST" / "drivers" / "Win_9X" / "English");
  const fs::path second = installerAt(hostroot::driveRoot() / "SECOND" / "drivers" / "Win_9X" / "English");
  writeFile(second.parent_path() / "QNTRplc.ini", "[Options]\r\nDefaultPrinter=0\r\nExtra=kept\r\n");
  EXPECT_GT(vendorSetup("Quillon K31"), 31u);
  const std::string args = installerArguments();
  // rfind at 0 is a prefix check; the /I argument follows.
  EXPECT_EQ(args.rfind(second.string() + "|/t2|/u0|/I", 0), 0u) << args;
  const std::string custom = customizationFileOf(args);
  // The installer gets a copy in the temp directory whose name starts with QN, not the found file
  // itself.
  EXPECT_EQ(fs::path(custom).parent_path(), hostroot::tempDir());
  EXPECT_EQ(fs::path(custom).filename().string().substr(0, 2), "QN");
  // The found file's own entries stay; DefaultPrinter was present, so it is not replaced.
  EXPECT_EQ(readFile(custom),
            "[Options]\r\nDefaultPrinter=0\r\nExtra=kept\r\nMainWindowVisible=0\r\nAutoRun=1\r\nSinglePrinter=1\r\n"
            "[General]\r\nPortName=\"USB001\"\r\nFriendlyName=\"Quillon K31\"\r\n");
  // The registry keeps the found file's path, not the path of the temp copy.
  std::string stored;
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "Software\\Quillon\\QNTR", "PreinstallCustomizationFile", &stored),
            ERROR_SUCCESS);
  EXPECT_EQ(stored, (second.parent_path() / "QNTRplc.ini").string());
}

TEST_F(VendSetup, ThePathOfThePrintersInfNamesInstallerAndCustomizationFile) {
  // The PATH value under [ZT9KSETUP] in the Windows folder's QNTRpr.inf names the installer and
  // the customization file. The copy in inf is there only to show that it is deleted too.
  const fs::path setupDir = hostroot::driveRoot() / "SETUP";
  const fs::path installer = installerAt(setupDir);
  writeFile(setupDir / "plc.ini", "[Options]\r\nMainWindowVisible=1\r\n");
  writeFile(hostroot::windowsDir() / "QNTRpr.inf", "[ZT9KSETUP]\r\nPATH=C:\\SETUP\\SETUP.EXE /I \"C:\\SETUP\\plc.ini\"\r\n");
  writeFile(hostroot::windowsDir() / "inf" / "QNTRpr.inf", "installed copy");
  EXPECT_GT(vendorSetup("Quillon K31"), 31u);
  const std::string args = installerArguments();
  EXPECT_EQ(args.rfind(installer.string() + "|/t2|/u0|/I", 0), 0u) << args;
  // The printer was the default one and the file had no DefaultPrinter entry: "1".
  EXPECT_EQ(readFile(customizationFileOf(args)),
            "[Options]\r\nMainWindowVisible=1\r\nDefaultPrinter=1\r\nAutoRun=1\r\nSinglePrinter=1\r\n"
            "[General]\r\nPortName=\"USB001\"\r\nFriendlyName=\"Quillon K31\"\r\n");
  EXPECT_EQ(readFile(setupDir / "plc.ini"), "[Options]\r\nMainWindowVisible=1\r\n");   // the original is untouched
  // Both INF copies are removed, and so are the printer and the QNTR key.
  EXPECT_FALSE(fs::exists(hostroot::windowsDir() / "QNTRpr.inf"));
  EXPECT_FALSE(fs::exists(hostroot::windowsDir() / "inf" / "QNTRpr.inf"));
  EXPECT_FALSE(printerExists("Quillon K31"));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "Software\\Quillon\\QNTR"));
  // Deleting the driver again fails because VendorSetup has already deleted it.
  EXPECT_NE(DeletePrinterDriver(nullptr, nullptr, "Quillon K31 Driver"), TRUE_);   // gone already
}

TEST_F(VendSetup, AnInstallerNamedByThePrintersInfThatIsMissingIsNotLookedForElsewhere) {
  setString(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", "OtherDevicePath", "C:\\CDROM");
  installerAt(hostroot::driveRoot() / "CDROM");   // would be found by a search
  // The PATH value names a folder with no installer.
  writeFile(hostroot::windowsDir() / "QNTRpr.inf", "[ZT9KSETUP]\r\nPATH=C:\\GONE\\SETUP.EXE\r\n");
  EXPECT_EQ(vendorSetup("Quillon K31"), static_cast<DWORD>(TRUE_));   // the driver's deletion
  EXPECT_FALSE(fs::exists(args_)) << "no installer started";
  EXPECT_FALSE(printerExists("Quillon K31"));
  EXPECT_FALSE(fs::exists(hostroot::windowsDir() / "QNTRpr.inf"));
  EXPECT_NE(debuggerOutput().find("named by the printer's INF is missing\n"), std::string::npos) << debuggerOutput();
}

// No installer exists anywhere in this root, so the search ends with nothing to start.
TEST_F(VendSetup, WithoutAnInstallerThePrinterIsStillRemoved) {
  addPrinter("Other", "LPT1:", "Other Driver", false);
  const DWORD result = vendorSetup("Quillon K31");
  EXPECT_EQ(result, static_cast<DWORD>(TRUE_));   // the driver's deletion
  EXPECT_FALSE(printerExists("Quillon K31"));
  EXPECT_TRUE(printerExists("Other"));
  const std::string debug = debuggerOutput();
  // The missing MRU key is only logged. The debugger output begins with the hook's
  // "[AWP_PNP_Install, " prefix.
  EXPECT_NE(debug.find("] Cannot open key <InstallLocationsMRU>\n"), std::string::npos) << debug;
  EXPECT_EQ(debug.rfind("[AWP_PNP_Install, ", 0), 0u) << debug;
  // An unknown printer: nothing to remove, the driver's deletion fails.
  EXPECT_EQ(vendorSetup("No such printer"), static_cast<DWORD>(FALSE_));
  EXPECT_NE(debuggerOutput().find("] Unable delete driver []\n"), std::string::npos);
  // A null printer name also gives FALSE_.
  EXPECT_EQ(vendorSetup(nullptr), static_cast<DWORD>(FALSE_));
}

TEST_F(VendSetup, AddUsbMonRemovesEveryUnknownInstance) {
  // Instances under Enum\USBPRINT whose Class is Unknown, UNKNOWN or unknown are expected to go
  // with their subkeys, in any device folder. 0002 (Printer) and Other\0001, which has no Class
  // value, stay.
  const std::string usbPrint = "Enum\\USBPRINT";
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\QuillonQuillon_K31\\0000", "Class", "Unknown");
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\QuillonQuillon_K31\\0001", "Class", "UNKNOWN");
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\QuillonQuillon_K31\\0001\\Sub", "X", "1");
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\QuillonQuillon_K31\\0002", "Class", "Printer");
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\QuillonQuillon_K31\\0003", "Class", "unknown");
  setString(HKEY_LOCAL_MACHINE, usbPrint + "\\Other\\0000", "Class", "unknown");
  createKey(HKEY_LOCAL_MACHINE, usbPrint + "\\Other\\0001");
  // No monitor named "none" exists before the hook runs.
  ASSERT_TRUE(DeleteMonitor(nullptr, nullptr, "none") == FALSE_);
  // The Spare printer's key is deleted right after, leaving its driver registered with no printer.
  addPrinter("Spare", "LPT1:", "Spare Driver", false);
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, std::string(kPrinters) + "Spare"), ERROR_SUCCESS);

  Snapshot before = snapshot();
  // A null or an empty driver name makes the hook change nothing.
  lib_.get<VoidHookFn>("AddUSBMON")(nullptr, nullptr, nullptr, 0);
  lib_.get<VoidHookFn>("AddUSBMON")(nullptr, nullptr, "", 0);
  EXPECT_EQ(diff(before, snapshot()), "");

  Snapshot expected = before;
  for (const char* gone : {"QuillonQuillon_K31\\0000", "QuillonQuillon_K31\\0001", "QuillonQuillon_K31\\0003",
                           "Other\\0000"}) {
    eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, usbPrint + "\\" + gone);
  }
  // With "Spare Driver", the hook also removes that driver's key under the local environment.
  eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, std::string(spooler::kEnvironmentsKey) + "\\" +
                                                  spooler::localEnvironment() + "\\Drivers\\Spare Driver");
  lib_.get<VoidHookFn>("AddUSBMON")(nullptr, nullptr, "Spare Driver", 0);
  EXPECT_EQ(diff(expected, snapshot()), "");
  const std::string debug = debuggerOutput();
  // Every instance in the device folder is logged as looked at, 0002 included, although it is
  // kept.
  for (const char* instance : {"0000", "0001", "0002", "0003"}) {
    EXPECT_NE(debug.find(std::string("] look at ") + instance + "\n"), std::string::npos) << instance;
  }
}

}  // namespace
}  // namespace setup_test
