#include "server/app/server_objects.h"

#include <atomic>
#include <mutex>

namespace qul {

namespace {

std::mutex gCreationLock;                     // the object set's critical section
std::atomic<ServerObjects*> gObjects{nullptr};

// Builders of the singletons that their subsystems provide; empty slots until then.
std::unique_ptr<ServerSingleton> makeComponent() { return nullptr; }
std::unique_ptr<ServerSingleton> makeEventManager() { return nullptr; }
std::unique_ptr<ServerSingleton> makeSessionTable() { return nullptr; }
std::unique_ptr<ServerSingleton> makeKeepAliveTimer() { return nullptr; }
// The device classes persisted records may name (the network device adds its own).
void registerDeviceClasses(DeviceClassTable&) {}

}  // namespace

ServerObjects& ServerObjects::instance() {
  ServerObjects* objects = gObjects.load(std::memory_order_acquire);
  if (objects != nullptr) return *objects;
  std::lock_guard<std::mutex> guard(gCreationLock);
  objects = gObjects.load(std::memory_order_relaxed);
  if (objects == nullptr) {
    objects = new ServerObjects;
    gObjects.store(objects, std::memory_order_release);
  }
  return *objects;
}

void ServerObjects::destroy() {
  std::lock_guard<std::mutex> guard(gCreationLock);
  delete gObjects.exchange(nullptr, std::memory_order_acq_rel);
}

bool ServerObjects::exists() { return gObjects.load(std::memory_order_acquire) != nullptr; }

ServerObjects::ServerObjects() {
  registerDeviceClasses(deviceClasses_);
  component_ = makeComponent();
  deviceStore_ = std::make_unique<DeviceStore>();
  persistence_ = std::make_unique<PersistenceManager>(*deviceStore_, deviceClasses_);
  eventManager_ = makeEventManager();
  sessionTable_ = makeSessionTable();
  keepAliveTimer_ = makeKeepAliveTimer();
  profiler_ = std::make_unique<Profiler>();
}

ServerObjects::~ServerObjects() {
  sessionTable_.reset();
  eventManager_.reset();
  persistence_.reset();
  deviceStore_.reset();
  keepAliveTimer_.reset();
  component_.reset();
  profiler_.reset();
}

}  // namespace qul
