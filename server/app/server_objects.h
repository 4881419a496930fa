// The server's singletons, created together on first use and destroyed
// together at the end of the server run.
//
// Creation order: component, device store, event manager, print-session
// table, keep-alive timer, profiler. Destruction order: print-session table,
// event manager, device store, keep-alive timer, component, profiler.
#pragma once

#include <functional>
#include <memory>

#include "common/log/logger.h"
#include "server/component/tarn_component.h"
#include "server/devices/device_factory.h"
#include "server/devices/device_store.h"
#include "server/devices/persistence_manager.h"
#include "server/events/event_manager.h"
#include "server/netdevice/tarn_configurer.h"
#include "server/netdevice/tarn_discoverer.h"
#include "server/session/print_session.h"
#include "server/transport/keep_alive_timer.h"

namespace qul::app {

// What the network layer and the spooler offer the component. Filled in
// before the class object is resumed; empty services do nothing.
struct ServerServices {
  std::function<void()> discover;
  std::function<bool()> configureAddresses;   // true when an adapter changed
  std::function<BOOL(const char* monitorName)> addPort;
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

  devices::DeviceStore& deviceStore() { return *deviceStore_; }
  Profiler& profiler() { return *profiler_; }
  // Device classes that persisted records may name; the network device
  // registers itself here.
  devices::DeviceClassTable& deviceClasses() { return deviceClasses_; }
  devices::PersistenceManager& persistence() { return *persistence_; }

  component::TarnComponent& component() { return *component_; }
  events::EventManager& eventManager() { return *eventManager_; }
  session::PrintSessionTable& sessionTable() { return *sessionTable_; }
  ServerServices& services() { return services_; }
  // The process-wide keep-alive ticker of the channel stacks.
  transport::KeepAliveTimer* keepAliveTimer() { return keepAliveTimer_.get(); }
  netdevice::TarnDiscoverer& discoverer() { return *discoverer_; }

 private:
  ServerObjects();
  ~ServerObjects();

  devices::DeviceClassTable deviceClasses_;
  ServerServices services_;
  std::unique_ptr<component::ComponentEnvironment> environment_;   // the component's view of this set
  std::unique_ptr<component::TarnComponent> component_;
  std::unique_ptr<devices::DeviceStore> deviceStore_;
  std::unique_ptr<devices::PersistenceManager> persistence_;
  std::unique_ptr<events::EventManager> eventManager_;          // starts its event thread
  std::unique_ptr<session::PrintSessionTable> sessionTable_;
  std::unique_ptr<transport::KeepAliveTimer> keepAliveTimer_;    // starts its ticker thread
  std::unique_ptr<Profiler> profiler_;
  // Discovery and address configuration (no threads of their own).
  std::unique_ptr<netdevice::TarnDiscoverer> discoverer_;
  std::unique_ptr<netdevice::NodePinger> pinger_;
};

}  // namespace qul::app
