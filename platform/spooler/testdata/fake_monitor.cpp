// A port monitor for the spooler's tests. It keeps its ports in the registry
// under its own monitor key ("Ports\\<name>", value "Description"), so a test
// sets them up without talking to the library:
//   "FailInit" (REG_DWORD)   InitializeMonitorEx fails with that last error
//   "Ports\\<name>"          one port; AddPort adds "ADDED<n>" and records
//                            "LastAddPort" (the monitor name it was given)
#include <cstring>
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
  const std::vector<std::string> names = ports();
  std::vector<std::string> descriptions;
  DWORD total = 0;
  for (const std::string& name : names) {
    std::string description;
    registry::getString(HKEY_LOCAL_MACHINE, gRoot + "\\Ports\\" + name, "Description", &description);
    descriptions.push_back(description);
    total += level == 1 ? sizeof(PORT_INFO_1) + name.size() + 1
                        : sizeof(PORT_INFO_2) + name.size() + 1 + description.size() + 1 + 6;
  }
  *needed = total;
  *returned = 0;
  if (size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE_;
  }
  DWORD top = size;
  auto put = [&](const std::string& s) {
    top -= static_cast<DWORD>(s.size() + 1);
    std::memcpy(buffer + top, s.c_str(), s.size() + 1);
    return reinterpret_cast<char*>(buffer + top);
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (level == 1) {
      reinterpret_cast<PORT_INFO_1*>(buffer)[i].pName = put(names[i]);
    } else {
      PORT_INFO_2& info = reinterpret_cast<PORT_INFO_2*>(buffer)[i];
      info.pPortName = put(names[i]);
      info.pMonitorName = put("Fake");
      info.pDescription = put(descriptions[i]);
      info.fPortType = PORT_TYPE_WRITE;
      info.Reserved = 0;
    }
  }
  *returned = static_cast<DWORD>(names.size());
  return TRUE_;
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
