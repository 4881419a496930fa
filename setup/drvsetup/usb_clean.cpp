// Moving the printer from the old USB driver "qulusb.sys" to the system's USB
// printing support: driver dependencies and INF files, old class and device
// keys, the old driver's files and every INF file that still installs it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/files/files.h"
#include "platform/process/process.h"
#include "regtool/wininit.h"
#include "setup/common/host.h"
#include "setup/drvsetup/debug_output.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDrivers = "System\\CurrentControlSet\\Control\\Print\\Environments\\Windows 4.0\\Drivers";
constexpr const char* kClassRoot = "System\\CurrentControlSet\\Services\\Class\\";
constexpr const char* kInstalledFiles = "System\\CurrentControlSet\\Control\\InstalledFiles";
constexpr const char* kOemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
constexpr const char* kCatalogs = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\Catalogs";
constexpr const char* kOldDriver = "qulusb.sys";
// Text written in place of each INF file that names the old driver, so the file name stays but the
// file no longer names the old driver.
constexpr const char* kDummyInf = "This is dummy INF file.";

// A list of zero-terminated names ending with an empty name.
std::vector<std::string> splitNameList(const std::vector<BYTE>& data) {
  // Example: the bytes "a.dll\0b.sys\0\0" give {"a.dll", "b.sys"}; anything after the first empty
  // name is ignored, and an empty buffer gives no names.
  std::vector<std::string> names;
  std::string current;
  for (BYTE b : data) {
    if (b != 0) {
      current += static_cast<char>(b);
    } else if (current.empty()) {
      break;
    } else {
      names.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) names.push_back(current);   // a list whose last name lost its zero
  return names;
}

// Inverse of splitNameList: each name gets its zero and one more zero closes the list, so an empty
// list becomes a single zero byte.
std::vector<BYTE> joinNameList(const std::vector<std::string>& names) {
  std::vector<BYTE> data;
  for (const std::string& n : names) {
    data.insert(data.end(), n.begin(), n.end());
    data.push_back(0);
  }
  data.push_back(0);
  return data;
}

bool readValue(HKEY key, const char* name, DWORD* type, std::vector<BYTE>* data) {
  DWORD size = 0;
  // The first query only learns the size and the second fills the buffer; the resize trims the
  // data to the size actually returned.
  if (RegQueryValueEx(key, name, type, nullptr, &size) != ERROR_SUCCESS) return false;
  data->assign(size, 0);
  return RegQueryValueEx(key, name, type, data->data(), &size) == ERROR_SUCCESS && (data->resize(size), true);
}

// Takes the old driver out of one printer driver's dependent files and
// rewrites its INF file.
void migratePrinterDriver(const std::string& driverKey) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, driverKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (readValue(key, "Dependent Files", &type, &data)) {
    std::vector<std::string> names = splitNameList(data);
    // remove_if moves every entry naming the old driver, in any case, to the tail; old equals end
    // only when none was found, and the driver is then left untouched.
    const auto old = std::remove_if(names.begin(), names.end(),
                                    [](const std::string& n) { return setup::equalsNoCase(n, kOldDriver); });
    if (old != names.end()) {
      names.erase(old, names.end());
      // The two USB printing files are appended after the remaining names.
      names.push_back("usbprint.sys");
      names.push_back("usbmon.dll");
      const std::vector<BYTE> list = joinNameList(names);
      // The list is written back with the type that was read, so the value keeps its registry
      // type.
      RegSetValueEx(key, "Dependent Files", type, list.data(), static_cast<DWORD>(list.size()));
      std::string driver;
      // The Driver value's last 4 characters are dropped as its extension: "abc.drv" gives base
      // "abc" and the INF "INF\abc.inf"; a value of 4 characters or fewer yields no base and is
      // only traced.
      if (setup::readString(HKEY_LOCAL_MACHINE, driverKey, "Driver", &driver) == ERROR_SUCCESS && driver.size() > 4) {
        const std::string base = driver.substr(0, driver.size() - 4);
        const std::optional<fs::path> inf = setup::rootPath(setup::joinPath(GetWindowsDirectory(), "INF\\" + base + ".inf"));
        // When rootPath yields nothing, the INF rewrite is skipped without a trace.
        if (inf) {
          const DWORD rc = rewriteDriverInf(*inf, base);
          if (rc != ERROR_SUCCESS) printMessage(kLevelTrace, "INSTKIT3: %s left as it was (%u)\n", inf->c_str(), rc);
        }
      } else {
        printMessage(kLevelTrace, "INSTKIT3: %s has no usable Driver value\n", driverKey.c_str());
      }
    }
  }
  RegCloseKey(key);
}

// Removes the old driver's class instances (0000 to 0099) and their devices.
void removeOldClassInstances(const std::string& vendorId) {
  // Both class roots are scanned for instance names 0000 to 0099; a number without
  // MatchingDeviceId is skipped, so gaps do not end the scan.
  for (const char* cls : {"QuillonUSB", "USB"}) {
    for (int i = 0; i <= 99; ++i) {
      char instance[16];
      std::snprintf(instance, sizeof instance, "%04d", i);
      const std::string key = std::string(kClassRoot) + cls + "\\" + instance;
      std::string matching, ntmp;
      if (setup::readString(HKEY_LOCAL_MACHINE, key, "MatchingDeviceId", &matching) != ERROR_SUCCESS) continue;
      setup::readString(HKEY_LOCAL_MACHINE, key, "NTMPDriver", &ntmp);
      // An instance is removed only if its device id contains the vendor id and its NTMPDriver
      // names the old driver.
      if (!setup::containsNoCase(matching, vendorId) || !setup::containsNoCase(ntmp, kOldDriver)) continue;
      std::string device = matching;
      // Example: "USB\VID_1234&PID_0001" gives the device key Enum\USB\VID_1234&PID_0001; the
      // prefix test ignores case, while the kept text keeps its own case.
      if (setup::toUpper(device).rfind("USB\\", 0) == 0) device.erase(0, 4);
      if (!device.empty()) registry::deleteTree(HKEY_LOCAL_MACHINE, "Enum\\USB\\" + device);
      registry::deleteTree(HKEY_LOCAL_MACHINE, key);
    }
  }
}

void forgetInstalledFile(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstalledFiles, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  // Value names are listed through setup first, then deleted through the open key; every value
  // whose base name is the given file name goes.
  for (const std::string& value : setup::valueNames(HKEY_LOCAL_MACHINE, kInstalledFiles)) {
    if (setup::baseNameIs(value, name)) RegDeleteValue(key, value);
  }
  RegCloseKey(key);
}

void scheduleDelete(const std::string& path) {
  const std::string host = files::resolve(path).string();
  // A nonzero code from the restart scheduler is only traced; the step carries on.
  if (DWORD rc = wininit::scheduleDeleteAtRestart(host)) {
    printMessage(kLevelTrace, "INSTKIT3: cannot schedule %s (%u)\n", host.c_str(), rc);
  }
}

// Deletes the old driver's INF and catalog files and their setup records.
void removeOldDriverFiles() {
  const std::string windows = GetWindowsDirectory();
  const std::string system = GetSystemDirectory();
  scheduleDelete(setup::joinPath(system, "qulusb.sys"));
  scheduleDelete(setup::joinPath(system, "qulusb.inf"));
  forgetInstalledFile("qulusb.sys");
  forgetInstalledFile("qulusb.inf");
  struct OldInf {
    const char* path;
    bool atRestart;
  };
  // Each INF is deleted now and its OEM name records dropped; all but the first are also scheduled
  // for deletion at restart.
  for (const OldInf& inf : {OldInf{"inf\\qulusb.inf", false}, OldInf{"inf\\other\\qulusb.inf", true},
                            OldInf{"inf\\QuillonQULUSB.inf", true}, OldInf{"inf\\other\\QuillonQULUSB.inf", true}}) {
    const std::string path = setup::joinPath(windows, inf.path);
    DeleteFile(path);
    if (inf.atRestart) scheduleDelete(path);
    setup::deleteValuesForFile(HKEY_LOCAL_MACHINE, kOemNames, path);
  }
  const std::string catalog = setup::joinPath(windows, "inf\\other\\qulusb9x.cat");
  DeleteFile(catalog);
  setup::deleteValuesForFile(HKEY_LOCAL_MACHINE, kCatalogs, catalog);
}

// Case is ignored and "usb" must come before the extension: "PrintUsb.INF" and "usb.inf" match,
// "print.inf" and "usb.txt" do not.
bool isUsbInfName(const std::string& name) {
  const std::string lower = setup::toLower(name);
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".inf") == 0 &&
         lower.find("usb") != std::string::npos && lower.find("usb") < lower.size() - 4;
}

// Whether any section of the INF file has a "qulusb.sys" key.
bool installsOldDriver(const fs::path& inf) { return setup::profileHasKey(inf.string(), kOldDriver); }

// Replaces every *USB*.inf of the INF folders and the system directory that
// installs the old driver by a dummy INF file. The last error, or 0.
DWORD neutraliseOldInfs() {
  const std::string windows = GetWindowsDirectory();
  DWORD result = ERROR_SUCCESS;
  for (const std::string& folder :
       {setup::joinPath(windows, "inf"), setup::joinPath(windows, "inf\\Other"), GetSystemDirectory()}) {
    const fs::path dir = files::resolve(folder);
    std::vector<fs::path> candidates;
    std::error_code ec;
    // Candidates are collected before any file is changed, so rewriting files cannot disturb the
    // directory iteration; a folder that cannot be read gives no candidates.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && isUsbInfName(it->path().filename().string())) candidates.push_back(it->path());
    }
    for (const fs::path& inf : candidates) {
      if (!installsOldDriver(inf)) continue;
      printMessage(kLevelTrace, "INSTKIT3: %s replaced by a dummy INF file\n", inf.c_str());
      // A file that cannot be deleted is left as it was, its error is kept and the loop goes on.
      if (!DeleteFile(inf.string())) {
        result = GetLastError();
        continue;
      }
      setup::deleteValuesForFile(HKEY_LOCAL_MACHINE, kOemNames, inf.string());
      // The file is recreated under the same name, holding only the dummy text.
      std::ofstream out(inf, std::ios::binary | std::ios::trunc);
      out << kDummyInf;
      if (!out.flush()) result = ERROR_WRITE_FAULT;
    }
  }
  // The last failure seen across all three folders, or ERROR_SUCCESS.
  return result;
}

}  // namespace

DWORD qulUSBClean(bool forceDriverFileCheck) {
  printMessage(kLevelTrace, "INSTKIT3: QulUSBClean\n");
  // The temporary INF cleanup and the driver migration run on every call; the rest runs only when
  // forced or while the old driver file is still in the system directory.
  deleteTempINF();
  for (const std::string& driver : setup::subKeyNames(HKEY_LOCAL_MACHINE, kDrivers)) {
    migratePrinterDriver(std::string(kDrivers) + "\\" + driver);
  }
  if (!forceDriverFileCheck && !setup::fileExists(setup::joinPath(GetSystemDirectory(), kOldDriver))) {
    return ERROR_SUCCESS;
  }
  const std::string vendorId = readSetupSettings().usbVendorId;
  if (vendorId.empty()) {
    printMessage(kLevelTrace, "INSTKIT3: no UsbVendorId setting; old class keys kept\n");
  } else {
    removeOldClassInstances(vendorId);
  }
  // The old driver's own class root is deleted even when the vendor id is missing.
  registry::deleteTree(HKEY_LOCAL_MACHINE, std::string(kClassRoot) + "QuillonUSB");
  removeOldDriverFiles();
  // The result comes from the INF replacement alone; earlier steps report only through the trace.
  return neutraliseOldInfs();
}

}  // namespace qul::drvsetup
