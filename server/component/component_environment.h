// What the component reaches in the rest of the server: the singletons of the
// server object set (looked up when a call needs them, so the component can be
// made before them), the installation's identifiers, and the services of the
// network layer and the spooler.
#pragma once

#include "common/log/logger.h"
#include "platform/com/guid.h"
#include "server/devices/device_store.h"
#include "server/devices/persistence_manager.h"
#include "server/events/event_manager.h"
#include "server/session/print_session.h"

namespace qul::component {

class ComponentEnvironment {
 public:
  virtual ~ComponentEnvironment() = default;
  virtual devices::DeviceStore& deviceStore() = 0;
  virtual events::EventManager& eventManager() = 0;
  virtual session::PrintSessionTable& sessionTable() = 0;
  virtual devices::PersistenceManager& persistence() = 0;
  virtual Profiler& profiler() = 0;
  // The installation's own printer model ("DefaultModelId").
  virtual DWORD defaultModelId() = 0;
  // The primary interface id and the event-sink interface id of this
  // installation (read at start-up, after the component exists).
  virtual IID primaryIid() = 0;
  virtual IID eventSinkIid() = 0;
  // Discovery of the adapters on the local networks and configured subnets.
  virtual void discover() = 0;
  // Gives adapters on their factory address a usable one; true when it
  // changed any adapter.
  virtual bool configureAddresses() = 0;
  // The spooler's add-port service for the monitor (no server, no window);
  // FALSE with the last error on failure.
  virtual BOOL addPort(const char* monitorName) = 0;
  // Posts the quit message to the thread that runs the message loop.
  virtual bool postQuit() = 0;
};

}  // namespace qul::component
