/*
 * Builds the server's object set once per process and tears it down in a fixed order. The
 * constructor wires the pieces together through references and lambdas that capture the set
 * itself, so the component, the devices and the discoverer reach their neighbours through the set
 * at call time. instance() creates the set lazily with double-checked locking; destroy() removes
 * it so that a later instance() starts over.
 */
#include "server/app/server_objects.h"

#include <atomic>
#include <mutex>

#include "common/settings/settings.h"
#include "server/app/localized_ids.h"
#include "server/app/server_run.h"
#include "server/netdevice/tarn_device.h"

namespace qul::app {

using netdevice::NodePinger;
using netdevice::TarnConfigurer;
using netdevice::TarnDevice;
using netdevice::TarnDeviceServices;
using netdevice::TarnDiscoverer;
using transport::KeepAliveTimer;

namespace {

std::mutex gCreationLock;                     // the object set's critical section
// Published with release and read with acquire, so a thread that sees the pointer also sees a
// fully built set.
std::atomic<ServerObjects*> gObjects{nullptr};


// The component's view of the object set. The singletons are looked up when a
// call needs them: the component is made before them.
class ServerEnvironment final : public component::ComponentEnvironment {
 public:
  explicit ServerEnvironment(ServerObjects& objects) : objects_(objects) {}
  devices::DeviceStore& deviceStore() override { return objects_.deviceStore(); }
  events::EventManager& eventManager() override { return objects_.eventManager(); }
  session::PrintSessionTable& sessionTable() override { return objects_.sessionTable(); }
  devices::PersistenceManager& persistence() override { return objects_.persistence(); }
  Profiler& profiler() override { return objects_.profiler(); }
  // Only a nonzero id is cached; while the setting reads as 0, every call asks the settings again.
  DWORD defaultModelId() override {
    std::lock_guard<std::mutex> guard(modelLock_);
    if (modelId_ == 0) modelId_ = settings::readDwordOrZero("Runtime", "DefaultModelId", settings::SCOPE_LOCAL);
    return modelId_;
  }
  IID primaryIid() override { return localizedIds().serverIid; }
  IID eventSinkIid() override { return localizedIds().eventSinkIid; }
  void discover() override {
    if (objects_.services().discover) objects_.services().discover();
  }
  bool configureAddresses() override {
    return objects_.services().configureAddresses ? objects_.services().configureAddresses() : false;
  }
  // Without an addPort service the call fails with ERROR_NOT_SUPPORTED as its last error.
  BOOL addPort(const char* monitorName) override {
    if (objects_.services().addPort) return objects_.services().addPort(monitorName);
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE_;
  }
  bool postQuit() override { return postQuitToMainThread(); }

 private:
  ServerObjects& objects_;
  std::mutex modelLock_;   // guards modelId_
  DWORD modelId_ = 0;
};
// What the network devices reach in the object set: the event manager and
// the discoverer (both looked up when used: devices outlive neither).
std::shared_ptr<TarnDeviceServices> makeDeviceServices(ServerObjects& objects) {
  auto services = netdevice::defaultDeviceServices();
  // The lambdas keep a reference to the set, not to its members, so they must not run after the
  // set is destroyed.
  services->postEvent = [&objects](const events::Event& event) { objects.eventManager().postEvent(event); };
  services->findAdapter = [&objects](const std::string& mac, DWORD network, DWORD* address) {
    return objects.discoverer().discoverSpecificDevice(mac, network, address);
  };
  return services;
}

// The component's discovery subnet list as text and count.
std::string discoverySubnets(ServerObjects& objects, DWORD* count) {
  char* text = nullptr;
  *count = 0;
  objects.component().getDiscoverySubnetIpList(&text, count);
  std::string list = text != nullptr ? text : "";
  CoTaskMemFree(text);
  return list;
}

}  // namespace

ServerObjects& ServerObjects::instance() {
  ServerObjects* objects = gObjects.load(std::memory_order_acquire);
  if (objects != nullptr) return *objects;
  std::lock_guard<std::mutex> guard(gCreationLock);
  // A relaxed load is enough here: the mutex orders it after any store made under the same lock.
  objects = gObjects.load(std::memory_order_relaxed);
  if (objects == nullptr) {
    objects = new ServerObjects;
    gObjects.store(objects, std::memory_order_release);
  }
  return *objects;
}

void ServerObjects::destroy() {
  std::lock_guard<std::mutex> guard(gCreationLock);
  // The pointer is cleared before the delete runs; when no set exists, delete gets null and does
  // nothing.
  delete gObjects.exchange(nullptr, std::memory_order_acq_rel);
}

bool ServerObjects::exists() { return gObjects.load(std::memory_order_acquire) != nullptr; }

ServerObjects::ServerObjects() {
  auto deviceServices = makeDeviceServices(*this);
  deviceClasses_.registerClass("TarnDevice", [deviceServices](const std::string& record) {
    return std::make_shared<TarnDevice>(record, deviceServices);
  });
  // The component gets the environment before the store and the rest exist; ServerEnvironment
  // looks them up only when a call needs them.
  environment_ = std::make_unique<ServerEnvironment>(*this);
  component_ = std::make_unique<component::TarnComponent>(*environment_);
  deviceStore_ = std::make_unique<devices::DeviceStore>();
  persistence_ = std::make_unique<devices::PersistenceManager>(*deviceStore_, deviceClasses_);
  eventManager_ = std::make_unique<events::EventManager>(*deviceStore_);
  sessionTable_ = std::make_unique<session::PrintSessionTable>();
  keepAliveTimer_ = std::make_unique<KeepAliveTimer>();
  KeepAliveTimer::install(keepAliveTimer_.get());
  profiler_ = std::make_unique<Profiler>();
  discoverer_ = std::make_unique<TarnDiscoverer>(*deviceStore_, deviceServices,
                                                 [this](DWORD* count) { return discoverySubnets(*this, count); });
  pinger_ = std::make_unique<NodePinger>(NodePinger::programSetting());
  // These services are filled in last, once discoverer_ and pinger_ exist for the lambdas to use.
  services_.discover = [this] { discoverer_->discover(); };
  services_.configureAddresses = [this] { return TarnConfigurer(*deviceStore_, *pinger_).configureDevices() > 0; };
}

ServerObjects::~ServerObjects() {
  sessionTable_.reset();
  eventManager_.reset();
  persistence_.reset();
  // The discoverer, the persistence manager and the event manager hold the device store, so each
  // is reset before it.
  discoverer_.reset();
  deviceStore_.reset();
  // The global timer pointer is cleared before the timer itself goes, so nothing reaches a
  // destroyed timer through it.
  KeepAliveTimer::install(nullptr);
  keepAliveTimer_.reset();
  component_.reset();
  profiler_.reset();
}

}  // namespace qul::app
