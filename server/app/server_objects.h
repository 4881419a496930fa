// The server's singletons, created together on first use and destroyed
// together at the end of the server run.
//
// Creation order: component, device store, event manager, print-session
// table, keep-alive timer, profiler. Destruction order: print-session table,
// event manager, device store, keep-alive timer, component, profiler.
//
// The component, event manager, session table and keep-alive timer are filled
// in by their subsystems: until then their slots stay empty.
#pragma once

#include <memory>

#include "common/log/logger.h"
#include "server/devices/device_factory.h"
#include "server/devices/device_store.h"
#include "server/devices/persistence_manager.h"

namespace qul {

// What a slot holds until its subsystem gives it its own type.
class ServerSingleton {
 public:
  virtual ~ServerSingleton() = default;
};

class ServerObjects {
 public:
  // The process's object set, created on first use under its critical section.
  static ServerObjects& instance();
  // Destroys the set (singletons in shutdown order); the next instance()
  // builds a new one.
  static void destroy();
  static bool exists();

  ServerObjects(const ServerObjects&) = delete;
  ServerObjects& operator=(const ServerObjects&) = delete;

  DeviceStore& deviceStore() { return *deviceStore_; }
  Profiler& profiler() { return *profiler_; }
  // Device classes that persisted records may name; the network device
  // registers itself here.
  DeviceClassTable& deviceClasses() { return deviceClasses_; }
  PersistenceManager& persistence() { return *persistence_; }

  // Slots for the subsystems that are not built yet (null until then).
  ServerSingleton* component() { return component_.get(); }
  ServerSingleton* eventManager() { return eventManager_.get(); }
  ServerSingleton* sessionTable() { return sessionTable_.get(); }
  ServerSingleton* keepAliveTimer() { return keepAliveTimer_.get(); }

 private:
  ServerObjects();
  ~ServerObjects();

  DeviceClassTable deviceClasses_;
  std::unique_ptr<ServerSingleton> component_;        // slot: the component object
  std::unique_ptr<DeviceStore> deviceStore_;
  std::unique_ptr<PersistenceManager> persistence_;
  std::unique_ptr<ServerSingleton> eventManager_;     // slot: starts its event thread
  std::unique_ptr<ServerSingleton> sessionTable_;     // slot: the print-session table
  std::unique_ptr<ServerSingleton> keepAliveTimer_;   // slot: starts its ticker thread
  std::unique_ptr<Profiler> profiler_;
};

}  // namespace qul
