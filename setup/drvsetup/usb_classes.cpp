// Cleaning the registrations of a USB printer port from the system's classes,
// device interfaces and setup skip lists.
#include <cstring>

#include "platform/process/process.h"
#include "setup/common/host.h"
#include "setup/drvsetup/debug_output.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace {

constexpr const char* kUsbClass = "SYSTEM\\CurrentControlSet\\Services\\Class\\USB";
constexpr const char* kDeviceClasses = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
constexpr const char* kPnpModelId = "QuillonQuillon_K31";
// The same two device ids are removed from each list.
constexpr const char* kSkipLists[] = {
    "SYSTEM\\CurrentControlSet\\Control\\Asd\\Prob\\{9B4e7760-3196-11CF-97EA-00AA0034319D}",
    "SYSTEM\\CurrentControlSet\\Control\\Asd\\Prob\\{CF2524C0-29AE-11CF-97EA-00AA0034319D}",
};
constexpr const char* kOemNames = "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";

std::string stringValue(const std::string& path, const char* name) {
  std::string value;
  setup::readString(HKEY_LOCAL_MACHINE, path, name, &value);
  return value;
}

// The instance of the device under Enum\USB\<hardware id> that serves the port.
std::string deviceInstance(const std::string& hardwareId, const std::string& port) {
  const std::string device = "Enum\\USB\\" + hardwareId;
  for (const std::string& instance : setup::subKeyNames(HKEY_LOCAL_MACHINE, device)) {
    if (setup::equalsNoCase(stringValue(device + "\\" + instance, "PortName"), port)) return instance;
  }
  // When no instance's PortName matches, "INST_0" is used, so the key names built from the
  // instance below are still formed.
  return "INST_0";
}

// Returns the open error or the delete error; callers keep only the last code.
LONG deleteValue(const char* path, const std::string& name) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteValue(key, name);
  RegCloseKey(key);
  return rc;
}

}  // namespace

LONG cleanUSBClasses(const char* text) {
  // A port name of 6 characters, one separator, then the hardware id.
  if (text == nullptr || std::strlen(text) < 8) return ERROR_INVALID_PARAMETER;
  // Example: "USB001 VID_1234&PID_0001" gives port "USB001" and hardware id "VID_1234&PID_0001";
  // the character at index 6 is skipped whatever it is, and the length check leaves at least one
  // id character.
  const std::string port(text, 6);
  const std::string hardwareId(text + 7);
  const std::string settingsId = readSetupSettings().hardwareId();
  // The id from the setup settings takes priority for the skip lists and the driver class lookup;
  // the class and interface scans always use the id taken from text.
  const std::string vidPid = settingsId.empty() ? hardwareId : settingsId;
  // Each later step overwrites rc, so the result is that of the last operation tried, not of the
  // first failure.
  LONG rc = ERROR_SUCCESS;

  for (const std::string& instance : setup::subKeyNames(HKEY_LOCAL_MACHINE, kUsbClass)) {
    const std::string key = std::string(kUsbClass) + "\\" + instance;
    // Every class instance whose MatchingDeviceId equals "USB\" plus the hardware id, in any case,
    // is deleted whole.
    if (setup::equalsNoCase(stringValue(key, "MatchingDeviceId"), "USB\\" + hardwareId)) {
      rc = registry::deleteTree(HKEY_LOCAL_MACHINE, key);
    }
  }

  const std::string instance = deviceInstance(hardwareId, port);
  const std::string devicePath = "USB\\" + hardwareId + "\\" + instance;
  // Two levels are scanned: every interface key under every device class whose DeviceInstance
  // names the port's device is deleted.
  for (const std::string& cls : setup::subKeyNames(HKEY_LOCAL_MACHINE, kDeviceClasses)) {
    const std::string classKey = std::string(kDeviceClasses) + "\\" + cls;
    for (const std::string& iface : setup::subKeyNames(HKEY_LOCAL_MACHINE, classKey)) {
      const std::string key = classKey + "\\" + iface;
      if (setup::equalsNoCase(stringValue(key, "DeviceInstance"), devicePath)) {
        rc = registry::deleteTree(HKEY_LOCAL_MACHINE, key);
      }
    }
  }

  // Example: port "USB001", vidPid "VID_1234&PID_0001" and instance "INST_0" give "USBPRINT\<model
  // id>\USB001USB&VID_1234&PID_0001&INST_0".
  const std::string printName =
      "USBPRINT\\" + std::string(kPnpModelId) + "\\" + port + "USB&" + vidPid + "&" + instance;
  const std::string usbName = "USB\\" + vidPid + "\\" + instance;
  for (const char* list : kSkipLists) {
    rc = deleteValue(list, printName);
    rc = deleteValue(list, usbName);
  }

  // The device's Driver value names its class instance; that class key is deleted only if its
  // MatchingDeviceId still equals the USB id, so an instance that was reused by another device is
  // kept.
  const std::string driver = stringValue("Enum\\USB\\" + vidPid + "\\" + instance, "Driver");
  if (!driver.empty()) {
    const std::string classKey = "System\\CurrentControlSet\\Services\\Class\\" + driver;
    if (setup::equalsNoCase(stringValue(classKey, "MatchingDeviceId"), "USB\\" + vidPid)) {
      rc = registry::deleteTree(HKEY_LOCAL_MACHINE, classKey);
    }
  }

  const std::string windows = GetWindowsDirectory();
  // The OEM name records of the two printer INF files are dropped last, and the second call
  // decides the returned code.
  rc = setup::deleteValuesForFile(HKEY_LOCAL_MACHINE, kOemNames, setup::joinPath(windows, "INF\\QNTRPR.inf"));
  rc = setup::deleteValuesForFile(HKEY_LOCAL_MACHINE, kOemNames, setup::joinPath(windows, "INF\\QNTRUSB.INF"));
  printMessage(kLevelTrace, "INSTKIT3: cleanUSBClasses %s done (%d)\n", text, rc);
  return rc;
}

}  // namespace qul::drvsetup
