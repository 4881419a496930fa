// Monitor registration, recorded where the spooler keeps it.
#include "platform/spooler/spooler.h"

#include "platform/registry/registry.h"

namespace qul {

namespace {

constexpr const char* kMonitorsKey = "System\\CurrentControlSet\\Control\\Print\\Monitors";

bool isLocalMachine(const char* serverName) { return serverName == nullptr || *serverName == '\0'; }

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE_;
}

bool validMonitorName(const char* name) {
  return name != nullptr && *name != '\0' && std::string_view(name).find('\\') == std::string_view::npos;
}

}  // namespace

BOOL AddMonitor(const char* serverName, DWORD level, const MONITOR_INFO_2* info) {
  if (!isLocalMachine(serverName)) return fail(ERROR_INVALID_NAME);   // only this machine's spooler exists
  if (level != 2) return fail(ERROR_INVALID_LEVEL);
  if (info == nullptr || !validMonitorName(info->pName) || info->pDLLName == nullptr || *info->pDLLName == '\0')
    return fail(ERROR_INVALID_PARAMETER);
  HKEY monitors = nullptr;
  if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kMonitorsKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &monitors,
                               nullptr))
    return fail(static_cast<DWORD>(rc));
  HKEY monitor = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(monitors, info->pName, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &monitor, &disposition);
  RegCloseKey(monitors);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(monitor);
    return fail(ERROR_PRINT_MONITOR_ALREADY_INSTALLED);
  }
  const std::string driver = info->pDLLName;
  rc = RegSetValueEx(monitor, "Driver", REG_SZ, driver.c_str(), static_cast<DWORD>(driver.size() + 1));
  if (rc == ERROR_SUCCESS && info->pEnvironment != nullptr) {
    const std::string environment = info->pEnvironment;
    rc = RegSetValueEx(monitor, "Environment", REG_SZ, environment.c_str(),
                       static_cast<DWORD>(environment.size() + 1));
  }
  RegCloseKey(monitor);
  if (rc != ERROR_SUCCESS) {
    // Leave no half-recorded monitor behind.
    registry::deleteTree(HKEY_LOCAL_MACHINE, std::string(kMonitorsKey) + "\\" + info->pName);
    return fail(static_cast<DWORD>(rc));
  }
  return TRUE_;
}

BOOL DeleteMonitor(const char* serverName, const char* /*environment*/, const char* monitorName) {
  if (!isLocalMachine(serverName)) return fail(ERROR_INVALID_NAME);
  if (!validMonitorName(monitorName)) return fail(ERROR_INVALID_PARAMETER);
  LONG rc = registry::deleteTree(HKEY_LOCAL_MACHINE, std::string(kMonitorsKey) + "\\" + monitorName);
  if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_UNKNOWN_PRINT_MONITOR);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  return TRUE_;
}

}  // namespace qul
