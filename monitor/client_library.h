// The loader of the client library: one per call, on the calling thread's
// stack. It loads the library by name, binds it to the server through the
// client's Initialize, hands out one selected export and, when destroyed, lets
// the client go (Uninitialize) and frees the library.
#pragma once

#include <string>

#include "client/tarnclient.h"
#include "platform/base/win32.h"
#include "platform/library/library.h"

namespace qul::tarnmon {

// Exports of the client library, by the index the monitor selects them with.
enum ClientFunction : int {
  kFullRefresh = 0,
  kEnumPorts = 1,
  kOpenPort = 2,
  kDeletePort = 3,
  kClosePort = 4,
  kStartDocPort = 5,
  kEndDocPort = 6,
  kWritePort = 7,
  kAcknowledgedBytes = 8,
};

// The name of an export by index; null for an index outside the table.
const char* clientFunctionName(int index);

// The types of the client's exports, as the client publishes them (port
// handles are the server's 32-bit numbers).
using tarn::AcknowledgedBytesFn;
using tarn::DeletePortFn;
using tarn::EndDocPortFn;
using tarn::EnumPortsFn;
using tarn::FullRefreshFn;
using tarn::InitializeFn;
using tarn::OpenPortFn;
using tarn::StartDocPortFn;
using tarn::UninitializeFn;
using tarn::WritePortFn;

class ClientLibrary {
 public:
  // Why load() left the library unloaded.
  enum class LoadFailure { kNone, kNotFound, kInitializeFailed };

  // `callInitialize`: load calls the client's Initialize and destroy its Uninitialize.
  explicit ClientLibrary(bool callInitialize = true) : callInitialize_(callInitialize) {}
  ~ClientLibrary() { destroy(); }
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

  // LoadLibrary(name), then the client's Initialize; when Initialize is missing
  // or answers false the library is released again and stays unloaded.
  void load(const std::string& name);
  // Chooses the export by index and looks up its address.
  void select(int index);
  // The selected export's address, or null.
  void* function() const { return function_; }
  bool loaded() const { return module_ != nullptr; }
  LoadFailure failure() const { return failure_; }
  // When loaded: the client's Uninitialize (when present), then FreeLibrary.
  void destroy();

 private:
  const bool callInitialize_;
  std::string name_;
  HMODULE module_ = nullptr;
  LoadFailure failure_ = LoadFailure::kNone;
  const char* functionName_ = nullptr;
  void* function_ = nullptr;
};

}  // namespace qul::tarnmon
