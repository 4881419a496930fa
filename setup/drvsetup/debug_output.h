// The library's debug output. Its settings are read once per process from
// HKEY_LOCAL_MACHINE "Software\\Quillon\\REDavidiv\\Debug Option": "hDWnd"
// (a window that shows the latest message as its text) and "LogInstallDRV"
// (the mask; 0xA000FFFF when the value is missing). Without that key the
// output stays off for the life of the process (on that host root).
//
// A message of level L is kept when the mask has a bit of L; it goes to the
// debugger when the mask's top bit is set, and into the window when bit
// 0x20000000 is set and the window exists.
#pragma once

#include <cstdint>

#include "platform/base/win32.h"

namespace qul::drvsetup {

constexpr DWORD kDebugToDebugger = 0x80000000;
constexpr DWORD kDebugToWindow = 0x20000000;
constexpr DWORD kDefaultDebugMask = 0xA000FFFF;
// Every message of the steps is a trace of what the step does.
constexpr DWORD kLevelTrace = 0x1;

void printMessage(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qul::drvsetup
