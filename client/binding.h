// The library's binding to the server: the module's settings and the
// server's identifiers, the loader thread that creates the server's
// component and keeps it until the last Uninitialize, the access to that
// component for worker threads (TarnComponentPtr), and the function trace.
#pragma once

#include <string>

#include "client/component.h"
#include "client/thread.h"

namespace qul::tarn {

// Component name of every log line of the library.
constexpr const char* kLogComponent = "COM Client";

// Limits of the binding, in milliseconds.
constexpr DWORD kLoadLimitMs = 60000;
constexpr DWORD kStopLimitMs = 300000;

struct ModuleSettings {
  std::string prefix;       // the installation prefix of the library's file
  std::string modulePath;
};

// The server's class id, the component interface id and the event-sink
// interface id of this installation.
struct ServerIdentifiers {
  CLSID serverClsid = kDefaultServerClsid;
  IID serverIid = kDefaultServerIid;
  IID eventSinkIid = kDefaultEventSinkIid;
};

// The library's own file and prefix. Throws OSException(ERROR_INVALID_NAME)
// when the file's base name is shorter than four characters.
ModuleSettings readModuleSettings();
// Reads "ServerCLSID", "ServerIID" and "EventSinkIID" from the installation's
// Runtime key. Throws OSException with the registry error, or with the low 16
// bits of the parse failure.
ServerIdentifiers readServerIdentifiers(const std::string& prefix);
// The identifiers of the current binding (the built-in ones before the first).
ServerIdentifiers currentIdentifiers();

// The binding (Initialize / Uninitialize of the exports).
bool initializeBinding();
void uninitializeBinding();
int initCount();
// Releases a component still held at process end.
void cleanUp();

// Gives a worker thread the bound component: takes a reference to it for the
// scope's life, so that a binding that ends meanwhile cannot pull it away,
// and joins the thread to the multithreaded apartment.
class TarnComponentPtr {
 public:
  TarnComponentPtr();
  ~TarnComponentPtr();
  TarnComponentPtr(const TarnComponentPtr&) = delete;
  TarnComponentPtr& operator=(const TarnComponentPtr&) = delete;

  explicit operator bool() const { return component_ != nullptr; }
  ITarnComponent* operator->() const { return component_; }
  ITarnComponent* get() const { return component_; }

  // Stores the component (used by the loader thread); a second store is
  // ignored and logged.
  static void setTarnComponent(ITarnComponent* component);
  // Forgets the stored component if it is `component` (the caller releases it).
  static void clearTarnComponent(ITarnComponent* component);

 private:
  ITarnComponent* component_ = nullptr;
};

// The entry trace of an export: "<function>: <message>" at level 1, written
// only when logging is switched on.
class FunctionTrace {
 public:
  FunctionTrace(const char* component, const char* function);
  bool enabled() const { return enabled_; }
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  char component_[50];
  char function_[50];
  bool enabled_;
};

}  // namespace qul::tarn
