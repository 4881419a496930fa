// A library for the tests: registration entry points that record their calls
// in the host root's temporary folder, and its own module path.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

namespace {

qul::HRESULT record(const char* what) {
  std::ofstream(qul::hostroot::tempDir() / "probe.log", std::ios::app) << what << "\n";
  // QUL_PROBE_RESULT lets a test choose the HRESULT (decimal or 0x hex).
  const char* forced = std::getenv("QUL_PROBE_RESULT");
  return forced ? static_cast<qul::HRESULT>(std::strtoul(forced, nullptr, 0)) : qul::S_OK;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) qul::HRESULT DllRegisterServer() { return record("register"); }
__attribute__((visibility("default"))) qul::HRESULT DllUnregisterServer() { return record("unregister"); }
__attribute__((visibility("default"))) int probeAnswer() { return 42; }
// Work on state the loading program shares with this library's own copy of the platform code.
__attribute__((visibility("default"))) void probeSetLastError(qul::DWORD code) { qul::SetLastError(code); }
__attribute__((visibility("default"))) qul::BOOL probeSetEvent(qul::HANDLE event) { return qul::SetEvent(event); }
__attribute__((visibility("default"))) const char* probeModuleFileName() {
  static const std::string path = qul::GetModuleFileName(reinterpret_cast<const void*>(&probeAnswer));
  return path.c_str();
}
}
