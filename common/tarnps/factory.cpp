/*
 * Keeps one proxy/stub factory per component interface id for the life of the process, and writes
 * or removes the registry entries that lead the runtime to this library. Factories::instance()
 * holds a mutex-guarded map keyed by component id; factory(), factoryFor() and registerInProcess()
 * all go through it, so repeated requests for one id share one Factory. Each Factory makes proxies
 * and stubs only for its component id and its paired sink id. factoryFor() finds that sink id
 * under the component's Interface key, and installationIids() reads both ids from an
 * installation's Runtime settings, falling back to the built-in ids.
 */
#include <map>
#include <memory>
#include <mutex>

#include "platform/registry/registry.h"
#include "common/tarnps/proxies.h"
#include "common/tarnps/tarnps.h"

namespace qul::tarnps {

namespace {

constexpr const char* kComponentName = "ITarnComponent";
constexpr const char* kSinkName = "ITarnEventSink";
constexpr const char* kSinkValue = "EventSinkIID";

class Factory final : public IPSFactoryBuffer {
 public:
  Factory(REFIID componentIid, REFIID sinkIid) : componentIid_(componentIid), sinkIid_(sinkIid) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPSFactoryBuffer) {
      *object = static_cast<IPSFactoryBuffer*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factories live as long as the process.
  ULONG AddRef() override { return 2; }
  // Release never deletes, so both counts are fixed values rather than real counts.
  ULONG Release() override { return 1; }

  HRESULT CreateProxy(REFIID iid, IRpcChannel* channel, IRpcProxy** proxy) override {
    if (proxy == nullptr || channel == nullptr) return E_POINTER;
    *proxy = nullptr;
    // Only the two ids this factory was made for are served; the component proxy also gets the
    // sink id so that Advise can marshal sinks under it.
    if (iid == componentIid_) *proxy = newComponentProxy(channel, iid, sinkIid_);
    else if (iid == sinkIid_) *proxy = newEventSinkProxy(channel, iid);
    else return E_NOINTERFACE;
    return S_OK;
  }

  HRESULT CreateStub(REFIID iid, IUnknown* object, IRpcStub** stub) override {
    if (stub == nullptr || object == nullptr) return E_POINTER;
    *stub = nullptr;
    // object is cast straight to the interface that iid names, with no QueryInterface call.
    if (iid == componentIid_) *stub = newComponentStub(static_cast<ITarnComponent*>(object), sinkIid_);
    else if (iid == sinkIid_) *stub = newEventSinkStub(static_cast<ITarnEventSink*>(object));
    else return E_NOINTERFACE;
    return S_OK;
  }

 private:
  IID componentIid_;
  IID sinkIid_;
};

// One factory per component interface id, for the life of the process.
class Factories {
 public:
  static Factories& instance() {
    // Allocated and never deleted, so the factories stay valid even during static destruction at
    // exit.
    static Factories* f = new Factories();
    return *f;
  }
  Factory* get(REFIID componentIid, REFIID sinkIid) {
    std::lock_guard<std::mutex> guard(lock_);
    // The first request for a component id creates its factory; later requests return it as is,
    // and their sinkIid is not used.
    auto& slot = factories_[componentIid];
    if (!slot) slot = std::make_unique<Factory>(componentIid, sinkIid);
    return slot.get();
  }

 private:
  std::mutex lock_;
  std::map<IID, std::unique_ptr<Factory>> factories_;
};

std::string interfaceKey(REFIID iid) { return "Interface\\" + guidToString(iid); }

}  // namespace

IPSFactoryBuffer* factory() { return Factories::instance().get(tarn::kDefaultServerIid, tarn::kDefaultEventSinkIid); }

IPSFactoryBuffer* factoryFor(REFIID componentIid) {
  IID sinkIid = tarn::kDefaultEventSinkIid;
  std::string text;
  // When the EventSinkIID value is missing, the built-in sink id stays.
  if (registry::getString(HKEY_CLASSES_ROOT, interfaceKey(componentIid), kSinkValue, &text) == ERROR_SUCCESS) {
    guidFromString(text, &sinkIid);
  }
  return Factories::instance().get(componentIid, sinkIid);
}

void registerInProcess(REFIID componentIid, REFIID sinkIid) {
  Factory* f = Factories::instance().get(componentIid, sinkIid);
  // One factory serves both ids, matching the two ProxyStubClsid32 entries that registration
  // writes.
  CoRegisterPSFactory(componentIid, f);
  CoRegisterPSFactory(sinkIid, f);
}

HRESULT registerInterfaces(const std::string& libraryPath, REFIID componentIid, REFIID sinkIid) {
  const std::string ps = guidToString(componentIid);
  const std::string comp = interfaceKey(componentIid);
  const std::string sink = interfaceKey(sinkIid);
  const std::string clsid = "CLSID\\" + ps;
  struct Entry {
    std::string key;
    const char* name;
    std::string value;
  } entries[] = {
      {comp, "", kComponentName},
      {comp, kSinkValue, guidToString(sinkIid)},
      {comp + "\\NumMethods", "", std::to_string(3 + kTarnComponentMethods)},
      {comp + "\\ProxyStubClsid32", "", ps},
      {sink, "", kSinkName},
      {sink + "\\NumMethods", "", "4"},
      {sink + "\\ProxyStubClsid32", "", ps},
      {clsid, "", "Tarn Proxy/Stub Factory"},
      {clsid + "\\InprocServer32", "", libraryPath},
      {clsid + "\\InprocServer32", "ThreadingModel", "Both"},
  };
  // Stops at the first failed write, leaving the entries already written in place.
  for (const Entry& e : entries) {
    LONG rc = registry::setString(HKEY_CLASSES_ROOT, e.key, e.name, e.value);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  return S_OK;
}

HRESULT unregisterInterfaces(REFIID componentIid, REFIID sinkIid) {
  HRESULT result = S_OK;
  // Missing keys are skipped, and a failed delete does not stop the loop; the last failure's code
  // is the one returned.
  for (const std::string& key : {interfaceKey(componentIid), interfaceKey(sinkIid),
                                 "CLSID\\" + guidToString(componentIid)}) {
    if (!registry::keyExists(HKEY_CLASSES_ROOT, key)) continue;
    LONG rc = registry::deleteTree(HKEY_CLASSES_ROOT, key);
    if (rc != ERROR_SUCCESS) result = HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  return result;
}

void installationIids(const std::string& prefix, IID* componentIid, IID* sinkIid) {
  *componentIid = tarn::kDefaultServerIid;
  *sinkIid = tarn::kDefaultEventSinkIid;
  const std::string key = "SOFTWARE\\QUILLON\\Ods\\Local\\" + prefix + "\\Runtime";
  std::string text;
  IID parsed;
  // Each id is replaced only when its value exists and parses; otherwise the default set above
  // stays.
  if (registry::getString(HKEY_LOCAL_MACHINE, key, "ServerIID", &text) == ERROR_SUCCESS &&
      guidFromString(text, &parsed)) {
    *componentIid = parsed;
  }
  if (registry::getString(HKEY_LOCAL_MACHINE, key, "EventSinkIID", &text) == ERROR_SUCCESS &&
      guidFromString(text, &parsed)) {
    *sinkIid = parsed;
  }
}

}  // namespace qul::tarnps
