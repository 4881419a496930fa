#include "client/binding.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/ui/messagebox.h"

namespace qul::tarn {

namespace {

const char kModuleAnchor = 0;

// Creates the server's component and holds it until told to quit. Initialize
// waits for `loaded`; Uninitialize signals `quit`. The signals belong to one
// load, so a late answer of an abandoned load never reaches the next one.
class LoadServerRunnable final : public Runnable {
 public:
  explicit LoadServerRunnable(const ServerIdentifiers& ids) : ids_(ids) {}
  DWORD run() override;

  CompletionSignal loaded;
  CompletionSignal quit;
  // The failed creation's result (read after `loaded` failed).
  std::atomic<HRESULT> failure{S_OK};

 private:
  ServerIdentifiers ids_;
};

// Process-wide state of the binding.
std::mutex gInitLock;                         // the count and the loader's start and stop
int gInitCount = 0;
Thread gLoaderThread;
RunnableRef<LoadServerRunnable> gLoader;
std::mutex gIdentifiersLock;
ServerIdentifiers gIdentifiers;
std::mutex gComponentLock;                    // the stored component pointer
ITarnComponent* gComponent = nullptr;

void setIdentifiers(const ServerIdentifiers& ids) {
  std::lock_guard<std::mutex> g(gIdentifiersLock);
  gIdentifiers = ids;
}

DWORD LoadServerRunnable::run() {
  Logger::log(kLogComponent, LOG_TRACE, "LoadServerRunnable::run(): Entering ....");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) Logger::log(kLogComponent, LOG_ERROR, "CoInitializeEx: return: 0x%08X", static_cast<unsigned>(hr));
  // The process may have set its security already; that is not an error.
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                            nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) {
    Logger::log(kLogComponent, LOG_ERROR, "CoInitializeSecurity: return: 0x%08X", static_cast<unsigned>(hr));
  }
  ITarnComponent* component = nullptr;
  hr = CoCreateInstance(ids_.serverClsid, nullptr, CLSCTX_LOCAL_SERVER, ids_.serverIid,
                        reinterpret_cast<void**>(&component));
  if (SUCCEEDED(hr) && component != nullptr) {
    TarnComponentPtr::setTarnComponent(component);
    loaded.signalSuccess();
    Logger::log(kLogComponent, LOG_TRACE, "LoadServerRunnable::run(): Waiting for quit");
    quit.wait(INFINITE);
    Logger::log(kLogComponent, LOG_TRACE, "LoadServerRunnable::run(): Quit requested");
    TarnComponentPtr::clearTarnComponent(component);
    component->Release();
    CoUninitialize();
    Logger::log(kLogComponent, LOG_TRACE, "LoadServerRunnable::run: Exiting ....");
    return 0;
  }
  if (SUCCEEDED(hr)) hr = E_POINTER;   // a success without an object is no binding
  Logger::log(kLogComponent, LOG_ERROR, "CoCreateInstance: return: 0x%08X", static_cast<unsigned>(hr));
  CoUninitialize();
  SetLastError(static_cast<DWORD>(hr) & 0xFFFF);
  failure = hr;
  loaded.signalFailure();
  return static_cast<DWORD>(hr);
}

// Starts the loader and waits for it; called with gInitLock held and the
// count already raised from 0. False with the caller's last error set.
bool startLoader() {
  Logger::log(kLogComponent, LOG_TRACE, "Initialize(): Starting loadServerThread");
  // The server's identifiers are read here, at the first Initialize, rather
  // than when the library is loaded: a library that stays loaded (the port
  // monitor pins it for a job, a spooler keeps it for hours) then sees a
  // server registered or re-registered after it was loaded, and no registry
  // access runs inside the dynamic loader, before the host has set the
  // process up (its host root, its settings).
  ServerIdentifiers ids;
  try {
    ids = readServerIdentifiers(readModuleSettings().prefix);
  } catch (const OSException& e) {
    Logger::log(kLogComponent, LOG_INFO, "Initialize(): cannot read the server identifiers, rc = %u", e.code());
    SetLastError(e.code());
    return false;
  }
  setIdentifiers(ids);
  RunnableRef<LoadServerRunnable> loader(new LoadServerRunnable(ids));
  try {
    gLoaderThread.start(loader.get());
  } catch (const OSException& e) {
    Logger::log(kLogComponent, LOG_ERROR, "Initialize(): loadServerThread failed!");
    SetLastError(e.code());
    return false;
  }
  if (!loader->loaded.wait(kLoadLimitMs)) {
    Logger::log(kLogComponent, LOG_ERROR, "Initialize(): loadServerThread failed!");
    // A loader that still succeeds after this lets its component go at once.
    loader->quit.signalSuccess();
    HRESULT hr = loader->failure.load();
    SetLastError(FAILED(hr) ? static_cast<DWORD>(hr) & 0xFFFF : ERROR_BUSY);
    return false;
  }
  gLoader = loader;
  Logger::log(kLogComponent, LOG_TRACE, "Initialize(): Finished waiting for loadServerThread");
  return true;
}

}  // namespace

ModuleSettings readModuleSettings() {
  ModuleSettings s;
  s.modulePath = GetModuleFileName(&kModuleAnchor);
  s.prefix = settings::installationPrefix();
  if (s.prefix.size() < 4) throw OSException(ERROR_INVALID_NAME);
  return s;
}

ServerIdentifiers readServerIdentifiers(const std::string& prefix) {
  const std::string path = std::string(settings::kSettingsRoot) + "Local\\" + prefix + "\\Runtime";
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) throw OSException(static_cast<DWORD>(rc));
  auto read = [&](const char* name, GUID* out) {
    char text[39] = {};
    DWORD size = sizeof text;
    DWORD type = 0;
    LONG r = RegQueryValueEx(key, name, &type, text, &size);
    if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
    text[sizeof text - 1] = 0;
    HRESULT hr = CLSIDFromString(text, out);
    return FAILED(hr) ? static_cast<DWORD>(hr) & 0xFFFF : ERROR_SUCCESS;
  };
  ServerIdentifiers ids;
  DWORD err = read("ServerCLSID", &ids.serverClsid);
  if (err == ERROR_SUCCESS) err = read("ServerIID", &ids.serverIid);
  if (err == ERROR_SUCCESS) err = read("EventSinkIID", &ids.eventSinkIid);
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) throw OSException(err);
  return ids;
}

ServerIdentifiers currentIdentifiers() {
  std::lock_guard<std::mutex> g(gIdentifiersLock);
  return gIdentifiers;
}

bool initializeBinding() {
  Logger::log(kLogComponent, LOG_TRACE, "Initialize(): Entering %i ....", initCount());
  std::lock_guard<std::mutex> g(gInitLock);
  if (gInitCount++ == 0 && !startLoader()) {
    gInitCount = 0;
    return false;
  }
  Logger::log(kLogComponent, LOG_TRACE, "Initialize(): Exiting ....");
  return true;
}

void uninitializeBinding() {
  Logger::log(kLogComponent, LOG_TRACE, "Uninitialize(): Entering %i ....", initCount());
  std::lock_guard<std::mutex> g(gInitLock);
  if (gInitCount > 0 && --gInitCount == 0) {
    Logger::log(kLogComponent, LOG_TRACE, "Uninitialize(): Stopping loadServerThread");
    gLoader->quit.signalSuccess();
    if (!gLoaderThread.joinWithMessageWait(kStopLimitMs)) {
      Logger::log(kLogComponent, LOG_ERROR, "Uninitialize(): loadServerThread did not stop");
    }
    gLoader = RunnableRef<LoadServerRunnable>();
  }
  Logger::log(kLogComponent, LOG_TRACE, "Uninitialize(): Exiting ....");
}

int initCount() {
  std::lock_guard<std::mutex> g(gInitLock);
  return gInitCount;
}

void cleanUp() {
  Logger::log(kLogComponent, LOG_TRACE, "CleanUp(): Entering ....");
  ITarnComponent* component = nullptr;
  {
    std::lock_guard<std::mutex> g(gComponentLock);
    std::swap(component, gComponent);
  }
  if (component != nullptr) {
    Logger::log(kLogComponent, LOG_TRACE, "Cleanup(): Releasing theTarnComponent");
    component->Release();
  }
  Logger::log(kLogComponent, LOG_TRACE, "CleanUp(): Exiting ....");
}

// ---- TarnComponentPtr ----------------------------------------------------------

TarnComponentPtr::TarnComponentPtr() {
  {
    std::lock_guard<std::mutex> g(gComponentLock);
    component_ = gComponent;
    if (component_) component_->AddRef();
  }
  if (component_ == nullptr) {
    Logger::log(kLogComponent, LOG_ERROR, "TarnComponentPtr::TarnComponentPtr(): pTarnComponent == NULL");
    MessageBox("ERROR, Please Log: TarnComponentPtr::TarnComponentPtr(), pTarnComponent == NULL", "TARN Debug",
               MB_OK);
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    Logger::log(kLogComponent, LOG_ERROR, "TarnComponentPtr::TarnComponentPtr(): CoInitializeEx: return: %d", hr);
  }
}

TarnComponentPtr::~TarnComponentPtr() {
  if (component_) component_->Release();
  CoUninitialize();
}

void TarnComponentPtr::setTarnComponent(ITarnComponent* component) {
  std::lock_guard<std::mutex> g(gComponentLock);
  if (gComponent != nullptr) {
    Logger::log(kLogComponent, LOG_ERROR, "TarnComponentPtr::setTarnComponent(): called more than once, ignoring");
    return;
  }
  if (component == nullptr) {
    Logger::log(kLogComponent, LOG_ERROR, "TarnComponentPtr::TarnComponentPtr(): called with NULL pTarnComponent");
    return;
  }
  gComponent = component;
}

void TarnComponentPtr::clearTarnComponent(ITarnComponent* component) {
  std::lock_guard<std::mutex> g(gComponentLock);
  if (gComponent == component) gComponent = nullptr;
}

// ---- FunctionTrace ----------------------------------------------------------------

FunctionTrace::FunctionTrace(const char* component, const char* function) : enabled_(Logger::isLogging()) {
  std::snprintf(component_, sizeof component_, "%s", component);
  std::snprintf(function_, sizeof function_, "%s", function);
}

void FunctionTrace::trace(const char* format, ...) {
  if (!enabled_) return;
  char message[500];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  Logger::log(component_, LOG_TRACE, "%.47s: %.450s", function_, message);
}

}  // namespace qul::tarn
