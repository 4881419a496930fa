/*
 * Loads the client library by name, runs its Initialize when asked to, and looks up one export at
 * a time by its index in a fixed name table. A failed load or a refusing Initialize leaves the
 * module null and records why. destroy runs Uninitialize when present and frees the module while
 * keeping the thread's last error.
 */
#include "monitor/client_library.h"

namespace qul::tarnmon {

namespace {
constexpr const char* kFunctionNames[] = {"fullRefresh",  "enumPorts",  "openPort",  "deletePort",
                                          "closePort",    "startDocPort", "endDocPort", "writePort",
                                          "tarnAcknowledgedBytes"};
}

const char* clientFunctionName(int index) {
  // Negative or too-large indexes give null rather than reading past the table.
  if (index < 0 || index >= static_cast<int>(std::size(kFunctionNames))) return nullptr;
  return kFunctionNames[index];
}

void ClientLibrary::load(const std::string& name) {
  // Any module already held is released first, so one object can be loaded again.
  destroy();
  name_ = name;
  failure_ = LoadFailure::kNone;
  module_ = LoadLibrary(name);
  if (module_ == nullptr) {
    failure_ = LoadFailure::kNotFound;
    return;
  }
  if (!callInitialize_) return;
  auto initialize = reinterpret_cast<InitializeFn>(GetProcAddress(module_, "Initialize"));
  if (initialize == nullptr || !initialize()) {
    FreeLibrary(module_);
    module_ = nullptr;
    failure_ = LoadFailure::kInitializeFailed;
  }
}

void ClientLibrary::select(int index) {
  functionName_ = clientFunctionName(index);
  function_ = nullptr;
  // Before a successful load, or with an index outside the table, the function stays null.
  if (module_ != nullptr && functionName_ != nullptr) function_ = GetProcAddress(module_, functionName_);
}

void ClientLibrary::destroy() {
  if (module_ == nullptr) return;
  // Neither the look-ups nor the release may disturb the last error a port
  // function leaves for the spooler.
  const DWORD lastError = GetLastError();
  if (callInitialize_) {
    if (auto uninitialize = reinterpret_cast<UninitializeFn>(GetProcAddress(module_, "Uninitialize")))
      uninitialize();
  }
  FreeLibrary(module_);
  module_ = nullptr;
  function_ = nullptr;
  SetLastError(lastError);
}

}  // namespace qul::tarnmon
