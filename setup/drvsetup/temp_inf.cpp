// Removing the printer's temporary INF files and the driver-information cache.
#include <vector>

#include "platform/files/files.h"
#include "platform/process/process.h"
#include "setup/common/host.h"
#include "setup/drvsetup/debug_output.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace {

// Each value of this key is named by an INF path, and its data names the original INF file; that
// data is the text searched below for the two printer INF names.
constexpr const char* kOemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";

// An INF path under an "OTHER" folder, in either separator.
bool underOtherFolder(std::string_view path) {
  // Both cases and both separators are made alike, so "c:/win/inf/other/a.inf" and
  // "C:\WIN\INF\OTHER\A.INF" match; a folder called OTHER must have a separator on each side to
  // count.
  std::string p = setup::toUpper(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p.find("\\OTHER\\") != std::string::npos;
}

}  // namespace

BOOL deleteTempINF() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kOemNames, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    // Names are deleted only after enumeration ends, because deleting values during RegEnumValue
    // would shift the indexes and skip entries.
    std::vector<std::string> done;
    for (DWORD i = 0;; ++i) {
      std::string name;
      std::vector<BYTE> data;
      if (RegEnumValue(key, i, &name, nullptr, &data) != ERROR_SUCCESS) break;
      const std::string text(data.begin(), data.end());
      if ((setup::containsNoCase(text, "QNTRpr.inf") || setup::containsNoCase(text, "QNTRusb.inf")) &&
          underOtherFolder(name)) {
        if (!setup::deleteFileInRoot(name)) {
          printMessage(kLevelTrace, "INSTKIT3: cannot delete %s (error %u)\n", name.c_str(), GetLastError());
        }
        // The registry record is dropped even when the file could not be deleted; the failure only
        // reaches the trace.
        done.push_back(name);
      }
    }
    for (const std::string& name : done) RegDeleteValue(key, name);
    RegCloseKey(key);
  }
  const std::string system = GetSystemDirectory();
  const std::string windows = GetWindowsDirectory();
  // QULUSB.INF is overwritten from QULUSB.DAT on every call, while qnappr.inf is refreshed only if
  // a copy already sits in the INF folder.
  CopyFile(setup::joinPath(system, "QULUSB.DAT"), setup::joinPath(windows, "INF\\QULUSB.INF"), FALSE_);
  const std::string appInf = setup::joinPath(windows, "INF\\qnappr.inf");
  if (setup::fileExists(appInf)) CopyFile(setup::joinPath(system, "qnappr.inf"), appInf, FALSE_);
  printMessage(kLevelTrace, "delete *.BIN\n");
  DeleteFile(setup::joinPath(windows, "INF\\drvidx.bin"));
  // The result reflects only drvdata.bin, so a missing drvidx.bin does not change what the step
  // returns.
  return DeleteFile(setup::joinPath(windows, "INF\\drvdata.bin"));
}

SetupSettings readSetupSettings() {
  SetupSettings s;
  setup::readString(HKEY_LOCAL_MACHINE, kSettingsKey, "UsbVendorId", &s.usbVendorId, 64);
  setup::readString(HKEY_LOCAL_MACHINE, kSettingsKey, "UsbProductId", &s.usbProductId, 64);
  setup::readString(HKEY_LOCAL_MACHINE, kSettingsKey, "ShellExtensionClsid", &s.shellExtensionClsid, 64);
  return s;
}

std::string SetupSettings::hardwareId() const {
  // Example: "VID_1234" and "PID_0001" give "VID_1234&PID_0001"; cleanUSBClasses falls back to its
  // own id when this is empty.
  if (usbVendorId.empty() || usbProductId.empty()) return {};
  return usbVendorId + "&" + usbProductId;
}

}  // namespace qul::drvsetup
