// The print spooler's monitor registration. Monitors are recorded as the
// spooler records them: HKEY_LOCAL_MACHINE
// "System\\CurrentControlSet\\Control\\Print\\Monitors\\<name>" with the
// value "Driver" (the library file name) and, when given, "Environment".
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul {

struct MONITOR_INFO_2 {
  const char* pName = nullptr;
  const char* pEnvironment = nullptr;
  const char* pDLLName = nullptr;
};

// `serverName` null is the local machine; level must be 2. A monitor already
// recorded fails with ERROR_PRINT_MONITOR_ALREADY_INSTALLED.
BOOL AddMonitor(const char* serverName, DWORD level, const MONITOR_INFO_2* info);
// ERROR_UNKNOWN_PRINT_MONITOR (3000) when no such monitor is recorded.
BOOL DeleteMonitor(const char* serverName, const char* environment, const char* monitorName);

constexpr DWORD ERROR_UNKNOWN_PRINT_MONITOR = 3000;

}  // namespace qul
