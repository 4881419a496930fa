// The desktop as the installation code sees it: top-level windows it can
// find and write text to, and the debugger's output.
//
// Windows are stand-ins kept in the host root's run/windows/: one file per
// window, named by its handle in 8 hex digits, holding the class name on the
// first line and the window text after it. A program that plays a window
// (the desktop shell "Progman", a monitor that shows debug text) creates it
// with CreateStandInWindow and destroys it at its end; anyone on the host
// finds it by class and writes its text.
//
// The debugger's output (OutputDebugString) is appended to run/debugger.log
// and, when QUL_DEBUG_STDERR is set, to standard error: "tail -f" on the log
// is how a person watches it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win32.h"

namespace qul {

using HWND = void*;

// A new window of that class with that text; null with the last error set.
HWND CreateStandInWindow(std::string_view className, std::string_view text);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// The first window of that class (compared without regard to case); null
// when there is none. `windowName` null matches any text.
HWND FindWindow(const char* className, const char* windowName);
BOOL SetWindowText(HWND window, std::string_view text);
// The window's text; empty with the last error ERROR_INVALID_HANDLE when the window does not exist.
std::string GetWindowText(HWND window);

// A 32-bit handle value as stored in settings, and back.
HWND windowFromValue(std::uint32_t value);
std::uint32_t windowValue(HWND window);

void OutputDebugString(std::string_view text);
// The file the debugger's output goes to.
std::string debuggerLogPath();

}  // namespace qul
