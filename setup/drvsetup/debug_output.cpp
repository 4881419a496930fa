/*
 * Sends the library's trace messages to a debugger and a window, filtered by a mask kept in the
 * registry. readSettings turns the registry key into a DebugSettings value, settings caches it for
 * each host root under a mutex, and printMessage checks that cache on each call before it formats
 * anything.
 */
#include "setup/drvsetup/debug_output.h"

#include <cstdarg>

#include <mutex>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "setup/common/host.h"

namespace qul::drvsetup {

namespace {

struct DebugSettings {
  bool enabled = false;
  DWORD mask = 0;
  std::uint32_t window = 0;
};

DebugSettings readSettings() {
  DebugSettings s;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Quillon\\REDavidiv\\Debug Option", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return s;
  }
  s.enabled = true;
  DWORD mask = 0;
  DWORD size = sizeof mask;
  // The key being present is enough to turn output on; a mask value that is missing or not exactly
  // four bytes falls back to the default mask.
  s.mask = RegQueryValueEx(key, "LogInstallDRV", nullptr, &mask, &size) == ERROR_SUCCESS && size == sizeof mask
               ? mask
               : kDefaultDebugMask;
  BYTE window[4] = {};
  size = sizeof window;
  if (RegQueryValueEx(key, "hDWnd", nullptr, window, &size) == ERROR_SUCCESS && size == sizeof window) {
    // The four bytes are read little-endian, so 34 12 00 00 gives the window value 0x1234; a value
    // of another size leaves 0, which printMessage treats as no window.
    s.window = std::uint32_t(window[0]) | std::uint32_t(window[1]) << 8 | std::uint32_t(window[2]) << 16 |
               std::uint32_t(window[3]) << 24;
  }
  RegCloseKey(key);
  return s;
}

// The settings of this process, read on first use. A process that moves to
// another host root (QUL_ROOT) reads that machine's settings once in turn.
DebugSettings settings() {
  static std::mutex lock;
  static std::string root;
  static DebugSettings current;
  const std::string now = hostroot::root().string();
  std::lock_guard<std::mutex> guard(lock);
  // The root string is compared on each call and the settings are returned as a copy, so no caller
  // holds the lock while it formats.
  if (root != now) {
    current = readSettings();
    root = now;
  }
  return current;
}

}  // namespace

void printMessage(DWORD level, const char* format, ...) {
  const DebugSettings s = settings();
  if (!s.enabled || (s.mask & level) == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = setup::formatV(format, args);
  va_end(args);
  if (s.mask & kDebugToDebugger) OutputDebugString(text);
  if ((s.mask & kDebugToWindow) && s.window != 0 && IsWindow(windowFromValue(s.window))) {
    SetWindowText(windowFromValue(s.window), text);
  }
}

}  // namespace qul::drvsetup
