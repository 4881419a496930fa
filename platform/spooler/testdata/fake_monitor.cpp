// A port monitor for the spooler's tests. It keeps its ports in the registry
// under its own monitor key ("Ports\\<name>", value "Description"), so a test
// sets them up without talking to the library:
//   "FailInit" (REG_DWORD)   InitializeMonitorEx fails with that last error
//   "Ports\\<name>"          one port; AddPort adds "ADDED<n>" and records
//                            "LastAddPort" (the monitor name it was given)
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"

using namespace qul;

namespace {

std::string gRoot;   // the monitor's registry key, from InitializeMonitorEx

std::vector<std::string> ports() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, gRoot + "\\Ports", 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof(name);
    if (RegEnumKeyEx(key, i, name, &size) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  RegCloseKey(key);
  return names;
}

BOOL enumPorts(char*, DWORD level, BYTE* buffer, DWORD size, DWORD* needed, DWORD* returned) {
  std::vector<spooler::Port> list;
  for (const std::string& name : ports()) {
    spooler::Port port{name, "Fake", "", PORT_TYPE_WRITE};
    registry::getString(HKEY_LOCAL_MACHINE, gRoot + "\\Ports\\" + name, "Description", &port.description);
    list.push_back(port);
  }
  return spooler::packPorts(level, list, buffer, size, needed, returned);
}

BOOL addPort(char*, HWND, char* monitorName) {
  const std::size_t n = ports().size();
  registry::setString(HKEY_LOCAL_MACHINE, gRoot + "\\Ports\\ADDED" + std::to_string(n), "Description", "added");
  registry::setString(HKEY_LOCAL_MACHINE, gRoot, "LastAddPort", monitorName ? monitorName : "(null)");
  return TRUE_;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL InitializeMonitorEx(char* root, MONITOR* monitor) {
  gRoot = root;
  DWORD failure = 0;
  if (registry::getDword(HKEY_LOCAL_MACHINE, gRoot, "FailInit", &failure) == ERROR_SUCCESS) {
    SetLastError(failure);
    return FALSE_;
  }
  *monitor = MONITOR{};
  monitor->pfnEnumPorts = enumPorts;
  monitor->pfnAddPort = addPort;
  return TRUE_;
}
