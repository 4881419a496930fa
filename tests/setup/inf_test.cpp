// Moving a printer from the old USB driver: the driver INF rewrite, the
// dependent files, the old class and device keys, files and INF files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/hostroot/hostroot.h"
#include "tests/setup/host_fixture.h"

namespace setup_test {
namespace {

using namespace qul;

using CleanFn = DWORD (*)();
using ForcedCleanFn = DWORD (*)(DWORD, DWORD, DWORD, DWORD);

// Registry paths under HKEY_LOCAL_MACHINE where the tests seed printer drivers, INF names,
// catalogs and installed files, then check them through snapshots.
constexpr const char* kDrivers = "System\\CurrentControlSet\\Control\\Print\\Environments\\Windows 4.0\\Drivers";
constexpr const char* kOemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
constexpr const char* kCatalogs = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\Catalogs";
constexpr const char* kInstalledFiles = "System\\CurrentControlSet\\Control\\InstalledFiles";
// Ends in a backslash so that a class name and an instance can be appended directly, as kClassRoot
// + cls does in OldUsbDriverMachine.
constexpr const char* kClassRoot = "System\\CurrentControlSet\\Services\\Class\\";

// A printer driver INF as the old installation wrote it.
const char* const kDriverInf =
    "; QNTRPR.INF - Quillon K31 printer\n"
    "[Version]\n"
    "Signature=\"$CHICAGO$\"\n"
    "Class=Printer\n"
    "Provider=%QUL%\n"
    "\n"
    "[Manufacturer]\n"
    "\"Quillon\"\n"
    "\n"
    "[Quillon]\n"
    "\"Quillon K31\" = QNTRPR, USBPRINT\\QuillonQuillon_K319E2F\n"
    "\n"
    "[QNTRPR] ; also installs qulusb.sys\n"
    "CopyFiles=core_files,qul_usb,color_files\n"
    "DataSection=DRIVER_DATA\n"
    "\n"
    "[core_files]\n"
    "QNTRPR.DRV\n"
    "QNTRUI.DLL\n"
    "QULUSB.SYS\n"
    "\n"
    "[qul_usb]\n"
    "qulusb.sys\n"
    "qulusb.inf\n"
    "\n"
    "[color_files]\n"
    "QNTRK31.ICM\n"
    "\n"
    "[DRIVER_DATA]\n"
    "DriverFile=QNTRPR.DRV\n"
    "ConfigFile=QNTRUI.DLL\n"
    "\n"
    "[SourceDisksFiles]\n"
    "QNTRPR.DRV=1\n"
    "qulusb.sys=1\n"
    "QNTRK31.icm=1\n"
    "\n"
    "[Strings]\n"
    "QUL=\"Quillon\"\n"
    "USBINF=\"qulusb.inf from the first disk\"\n";

// The same, rewritten line by line.
const char* const kRewrittenInf =
    "; QNTRPR.INF - Quillon K31 printer\n"
    "[Version]\n"
    "Signature=\"$CHICAGO$\"\n"
    "Class=Printer\n"
    "Provider=%QUL%\n"
    "\n"
    "[Manufacturer]\n"
    "\"Quillon\"\n"
    "\n"
    "[Quillon]\n"
    "\"Quillon K31\" = QNTRPR, USBPRINT\\QuillonQuillon_K319E2F\n"
    "\n"
    "[QNTRPR] ; also installs qulusb.sys\n"
    "PortMonitor=usbmon,usbmon.dll\n"
    "CopyFiles=core_files,qul_usb,color_files\n"
    "DataSection=DRIVER_DATA\n"
    "\n"
    "[core_files]\n"
    "USBPRINT.SYS\n"
    "USBMON.DLL\n"
    "QNTRPR.DRV\n"
    "QNTRUI.DLL\n"
    "\n"
    "[qul_usb]\n"
    "\n"
    "[color_files]\n"
    "\n"
    "[DRIVER_DATA]\n"
    "DriverFile=QNTRPR.DRV\n"
    "ConfigFile=QNTRUI.DLL\n"
    "\n"
    "[SourceDisksFiles]\n"
    "QNTRPR.DRV=1\n"
    "\n"
    "[Strings]\n"
    "QUL=\"Quillon\"\n";

// Turns each "\n" into "\r\n". The next search starts at at + 2 because the inserted "\r" moves
// the found "\n" one place right. For "a\nb\n", the first "\n" at 1 becomes "\r\n" at 1..2; the
// search resumes at 3, finds the second at 4, and the result is "a\r\nb\r\n".
std::string withCrLf(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return text;
}

// Builds a string of every byte of a literal, embedded NULs included. N counts the literal's own
// terminating NUL, so N - 1 drops only that one; a const char* constructor would stop at the first
// embedded NUL.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}
// Dependent Files lists as REG_MULTI_SZ data: names separated by NULs and ended by an extra NUL.
// The new list drops QULUSB.SYS and appends usbprint.sys and usbmon.dll, in lower case, after the
// kept names.
const std::string kOldDependents = bytes("QNTRPR.DRV\0QNTRUI.DLL\0QULUSB.SYS\0QNTRK31.ICM\0\0");
const std::string kNewDependents = bytes("QNTRPR.DRV\0QNTRUI.DLL\0QNTRK31.ICM\0usbprint.sys\0usbmon.dll\0\0");

// The snapshot text the tests expect for a Dependent Files value: "type7:" followed by two
// lowercase hex digits per byte, so "A\0" gives "type7:4100". hex holds the two digits plus the
// NUL that snprintf writes.
std::string hexOf(const std::string& bytes) {
  std::string out = "type7:";
  for (unsigned char b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Each test sets QUL_PLATFORM to "98" for the helper and removes it afterwards. INF/OTHER is
// created up front because OldUsbDriverMachine writes files there. Members are built in
// declaration order, so the temporary root exists before the library is loaded and is torn down
// only after the library is unloaded.
class UsbClean : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    fs::create_directories(inf() / "OTHER");
  }
  void TearDown() override { ::unsetenv("QUL_PLATFORM"); }
  fs::path windows() const { return hostroot::windowsDir(); }
  fs::path inf() const { return hostroot::windowsDir() / "INF"; }
  fs::path system() const { return hostroot::systemDir(); }
  void addDriver(const std::string& name, const std::string& driverFile, const std::string& dependents) {
    setString(HKEY_LOCAL_MACHINE, std::string(kDrivers) + "\\" + name, "Driver", driverFile);
    setBinary(HKEY_LOCAL_MACHINE, std::string(kDrivers) + "\\" + name, "Dependent Files", REG_MULTI_SZ, dependents);
  }
  std::string dependentsKey(const std::string& name) const {
    return valueKey(HKEY_LOCAL_MACHINE, std::string(kDrivers) + "\\" + name, "Dependent Files");
  }
  // Looks up the export on every call and runs it with no arguments; the test gets the helper's
  // return code.
  DWORD clean() { return lib_.get<CleanFn>("fnQulUSBClean")(); }

  testing_support::TempRoot root_;
  HelperLibrary lib_{"drvsetup.so"};
};

// Compared with the old text, the rewrite adds the PortMonitor line after [QNTRPR], puts
// USBPRINT.SYS and USBMON.DLL right after [core_files], and drops the lines naming qulusb in
// either case or QNTRK31. The [QNTRPR] line is kept, although its comment names qulusb.sys. In the
// third case the trailing "[core_files]" without a line end gets one, followed by the two inserted
// lines.
TEST_F(UsbClean, DriverInfIsRewrittenLineByLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"line feeds", kDriverInf, kRewrittenInf},
      {"carriage returns and line feeds", withCrLf(kDriverInf), withCrLf(kRewrittenInf)},
      {"no line end on the last line", std::string(kDriverInf) + "[core_files]", std::string(kRewrittenInf) +
                                                                                     "[core_files]\nUSBPRINT.SYS\n"
                                                                                     "USBMON.DLL\n"},
  };
  // The fixture is set up once for all cases, so each case rewrites the files and values it
  // depends on before taking its expected snapshot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(inf() / "QNTRPR.inf", c.before);
    // OTHERPR.inf holds the same old text but belongs to another driver; the expected snapshot
    // keeps it, and that driver's values, as they were.
    writeFile(inf() / "OTHERPR.inf", kDriverInf);
    writeFile(inf() / "QNTRPR.bak", "stale");
    addDriver("Quillon K31", "QNTRPR.DRV", kOldDependents);
    addDriver("Other printer", "OTHERPR.DRV", bytes("OTHERPR.DRV\0\0"));
    Snapshot expected = snapshot();
    expected[fileKey(inf() / "QNTRPR.inf")] = c.after;
    expected.erase(fileKey(inf() / "QNTRPR.bak"));
    expected[dependentsKey("Quillon K31")] = hexOf(kNewDependents);
    EXPECT_EQ(clean(), ERROR_SUCCESS);   // no qulusb.sys in the system directory: stops here
    EXPECT_EQ(diff(expected, snapshot()), "");
  }
}

TEST_F(UsbClean, VeryLongLinesAndFilesWithoutLineEndsAreKeptWhole) {
  // A single line of 300002 characters; the expected results show such lines are kept whole. In
  // the third case the 100000 z's and qulusb.sys share one line, so that whole line is dropped,
  // and the last line "b" gets a line end. An empty file stays empty.
  const std::string longLine = "; " + std::string(300000, 'x');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"one line, no line end", longLine, longLine + "\n"},
      {"a pattern after a long run", std::string(200000, 'y') + "[core_files]\n" + longLine + "\n",
       std::string(200000, 'y') + "[core_files]\nUSBPRINT.SYS\nUSBMON.DLL\n" + longLine + "\n"},
      {"a long line to drop", "a\n" + std::string(100000, 'z') + "qulusb.sys\nb", "a\nb\n"},
      {"an empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(inf() / "QNTRPR.inf", c.before);
    addDriver("Quillon K31", "QNTRPR.DRV", kOldDependents);
    EXPECT_EQ(clean(), ERROR_SUCCESS);
    EXPECT_EQ(readFile(inf() / "QNTRPR.inf"), c.after);
    // No backup of the INF may be left behind after the rewrite.
    EXPECT_FALSE(fs::exists(inf() / "QNTRPR.bak"));
  }
}

// In every case the INF cannot be rewritten, yet the expected snapshot still changes the Dependent
// Files list; everything else, the INF included, must stay as it was.
TEST_F(UsbClean, DriversWithoutAUsableInfKeepWhatTheyHave) {
  struct Case {
    const char* name;
    const char* driverFile;
    bool infExists;
    bool infInUse;
  } cases[] = {
      {"no INF file", "QNTRPR.DRV", false, false},
      {"a Driver value too short for an extension", "DRV", true, false},
      {"an INF file in use", "QNTRPR.DRV", true, true},
      {"a Driver value that leaves the machine", "../../../../../../../../tmp/QNTRPR.DRV", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the INF left by the previous case, since all cases share one fixture.
    fs::remove(inf() / "QNTRPR.inf");
    if (c.infExists) writeFile(inf() / "QNTRPR.inf", kDriverInf);
    addDriver("Quillon K31", c.driverFile, kOldDependents);
    Snapshot expected = snapshot();
    expected[dependentsKey("Quillon K31")] = hexOf(kNewDependents);
    {
      // When the INF is absent, open gives -1 and only the close is skipped. The shared lock is
      // held across the clean call, so the helper sees the file in use.
      const int fd = ::open((inf() / "QNTRPR.inf").c_str(), O_RDONLY);
      if (c.infInUse) ::flock(fd, LOCK_SH);
      EXPECT_EQ(clean(), ERROR_SUCCESS);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(diff(expected, snapshot()), "");
  }
}

// The machine of an installation that used the old USB driver.
class OldUsbDriverMachine : public UsbClean {
 protected:
  void SetUp() override {
    UsbClean::SetUp();
    // The USB ids the old installation stored; the class instances below are matched against them.
    setString(HKEY_LOCAL_MACHINE, "Software\\Quillon\\REDavidiv\\Setup", "UsbVendorId", "VID_0D3A");
    setString(HKEY_LOCAL_MACHINE, "Software\\Quillon\\REDavidiv\\Setup", "UsbProductId", "PID_0031");
    // Each class instance names the device it matches and its driver file.
    auto instance = [](const std::string& cls, const std::string& id, const std::string& matching,
                       const std::string& ntmp) {
      setString(HKEY_LOCAL_MACHINE, kClassRoot + cls + "\\" + id, "MatchingDeviceId", matching);
      setString(HKEY_LOCAL_MACHINE, kClassRoot + cls + "\\" + id, "NTMPDriver", ntmp);
    };
    // The expected result removes the whole QuillonUSB class, including 0200 with another vendor's
    // device and driver, and USB\0005, whose driver is QULUSB.SYS in upper case. 0006 uses another
    // driver and 0007 another vendor id, so both stay.
    instance("QuillonUSB", "0000", "USB\\VID_0D3A&PID_0031", "qulusb.sys");
    instance("QuillonUSB", "0200", "USB\\VID_1111&PID_0001", "other.sys");
    instance("USB", "0005", "USB\\VID_0D3A&PID_0032", "QULUSB.SYS");
    instance("USB", "0006", "USB\\VID_0D3A&PID_0033", "usbprint.sys");
    instance("USB", "0007", "USB\\VID_2222&PID_0031", "qulusb.sys");
    instance("USB", "0100", "USB\\VID_0D3A&PID_0034", "qulusb.sys");   // beyond the instances looked at
    // Enum keys for four devices. Only PID_0031 and PID_0032, the devices of the removed
    // instances, are expected to go.
    for (const char* device : {"VID_0D3A&PID_0031", "VID_0D3A&PID_0032", "VID_0D3A&PID_0033", "VID_0D3A&PID_0034"}) {
      setString(HKEY_LOCAL_MACHINE, std::string("Enum\\USB\\") + device + "\\INST_0", "Class", "Printer");
    }
    // Of these three entries, only usbprint.sys is expected to survive.
    setString(HKEY_LOCAL_MACHINE, kInstalledFiles, "qulusb.sys", "1");
    setString(HKEY_LOCAL_MACHINE, kInstalledFiles, "C:\\WINDOWS\\SYSTEM\\QULUSB.INF", "1");
    setString(HKEY_LOCAL_MACHINE, kInstalledFiles, "usbprint.sys", "1");
    // The same two INF names exist in INF and in INF/OTHER, each registered under its Windows
    // path; all four files and their names are expected to be deleted.
    for (const char* f : {"qulusb.inf", "QuillonQULUSB.inf"}) {
      writeFile(inf() / f, "[Files]\nqulusb.sys=1\n");
      writeFile(inf() / "OTHER" / f, "[Files]\nqulusb.sys=1\n");
      setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\" + std::string(f), "x");
      setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\" + std::string(f), "x");
    }
    writeFile(inf() / "OTHER" / "qulusb9x.cat", "catalog");
    setString(HKEY_LOCAL_MACHINE, kCatalogs, "qulusb9x.cat", "x");
    setString(HKEY_LOCAL_MACHINE, kCatalogs, "usbprint.cat", "x");
    // INF files that still install the old driver, and some that do not.
    writeFile(inf() / "QNTRUSB.INF", "[Version]\nClass=USB\n\n[SourceDisksFiles]\nqulusb.sys = 1\n");
    // The registered name differs in case from the file name; the name is removed and the file is
    // replaced with a dummy text.
    setString(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\QNTRUSB.INF", "QNTRusb.inf");
    writeFile(inf() / "OTHER" / "QuillonUSB2.inf", "[A]\n[B]\nQULUSB.SYS=2\n");
    writeFile(system() / "myusb.inf", "[Files]\nqulusb.sys=\n");
    // usbother.inf names only usbprint.sys, and printer.inf names qulusb.sys; both are expected
    // unchanged.
    writeFile(inf() / "usbother.inf", "[Files]\nusbprint.sys=1\n");
    writeFile(inf() / "printer.inf", "[Files]\nqulusb.sys=1\n");
    // The plain clean call runs the migration only when this file is present; the tests remove it
    // to compare.
    writeFile(system() / "qulusb.sys", "old driver");
    writeFile(system() / "qulusb.inf", "old inf");
  }

  // What the machine looks like after the whole migration.
  Snapshot expectedAfterMigration(const Snapshot& before) {
    // Built from a snapshot taken after SetUp, so everything not named here must stay unchanged.
    Snapshot expected = before;
    eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, std::string(kClassRoot) + "QuillonUSB");
    eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, std::string(kClassRoot) + "USB\\0005");
    eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0D3A&PID_0031");
    eraseKeyTree(&expected, HKEY_LOCAL_MACHINE, "Enum\\USB\\VID_0D3A&PID_0032");
    expected.erase(valueKey(HKEY_LOCAL_MACHINE, kInstalledFiles, "qulusb.sys"));
    expected.erase(valueKey(HKEY_LOCAL_MACHINE, kInstalledFiles, "C:\\WINDOWS\\SYSTEM\\QULUSB.INF"));
    for (const char* f : {"qulusb.inf", "QuillonQULUSB.inf"}) {
      expected.erase(fileKey(inf() / f));
      expected.erase(fileKey(inf() / "OTHER" / f));
      expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\" + std::string(f)));
      expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\OTHER\\" + std::string(f)));
    }
    expected.erase(fileKey(inf() / "OTHER" / "qulusb9x.cat"));
    expected.erase(valueKey(HKEY_LOCAL_MACHINE, kCatalogs, "qulusb9x.cat"));
    // The INF files that install the old driver are replaced with this text rather than deleted.
    const std::string dummy = "This is dummy INF file.";
    expected[fileKey(inf() / "QNTRUSB.INF")] = dummy;
    expected.erase(valueKey(HKEY_LOCAL_MACHINE, kOemNames, "C:\\WINDOWS\\INF\\QNTRUSB.INF"));
    expected[fileKey(inf() / "OTHER" / "QuillonUSB2.inf")] = dummy;
    expected[fileKey(system() / "myusb.inf")] = dummy;
    // Newest first: each line goes directly after the section line.
    std::string winInit = "[Rename]\r\n";
    // Since each line goes in right after [Rename], the last path listed here is the first one the
    // helper scheduled. These system files stay in the snapshot: NUL= lines under [Rename] only
    // schedule their removal for the next start.
    for (const fs::path& p : {inf() / "OTHER" / "QuillonQULUSB.inf", inf() / "QuillonQULUSB.inf",
                              inf() / "OTHER" / "qulusb.inf", system() / "qulusb.inf", system() / "qulusb.sys"}) {
      // p.string() is the host path, so the expected lines name files under the test root.
      winInit += "NUL=" + p.string() + "\r\n";
    }
    expected[fileKey(windows() / "WinInit.Ini")] = winInit;
    return expected;
  }
};

TEST_F(OldUsbDriverMachine, TheWholeMigrationRunsWhenTheOldDriverIsThere) {
  const Snapshot expected = expectedAfterMigration(snapshot());
  EXPECT_EQ(clean(), ERROR_SUCCESS);
  EXPECT_EQ(diff(expected, snapshot()), "");
}

// With qulusb.sys gone, the expected snapshot lacks that file, yet WinInit.Ini still lists it,
// because the forced export runs every step regardless.
TEST_F(OldUsbDriverMachine, TheForcedFormRunsItWithoutTheOldDriver) {
  fs::remove(system() / "qulusb.sys");
  const Snapshot expected = expectedAfterMigration(snapshot());
  EXPECT_EQ(lib_.get<ForcedCleanFn>("QulUSBClean")(0, 0, 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(diff(expected, snapshot()), "");
}

// The fixture registers no printer drivers, so with qulusb.sys gone the plain call has nothing to
// change at all.
TEST_F(OldUsbDriverMachine, WithoutTheOldDriverOnlyThePrinterDriversMove) {
  fs::remove(system() / "qulusb.sys");
  const Snapshot before = snapshot();
  EXPECT_EQ(clean(), ERROR_SUCCESS);
  EXPECT_EQ(diff(before, snapshot()), "");
}

// The new NUL lines go after the existing [Rename] line and ahead of the older NUL=C:\KEEP.TMP.
// qulusb.sys, scheduled first, ends up directly before that older line. rfind at position 0 checks
// only for a prefix.
TEST_F(OldUsbDriverMachine, AnExistingWinInitKeepsItsLines) {
  writeFile(windows() / "WinInit.Ini", "[Other]\r\nA=1\r\n[Rename]\r\nNUL=C:\\KEEP.TMP\r\n");
  EXPECT_EQ(clean(), ERROR_SUCCESS);
  const std::string text = readFile(windows() / "WinInit.Ini");
  EXPECT_EQ(text.rfind("[Other]\r\nA=1\r\n[Rename]\r\nNUL=", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nNUL=" + (system() / "qulusb.sys").string() + "\r\nNUL=C:\\KEEP.TMP\r\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace setup_test
