// Keeps the clients' event registrations per port and kind, switches a
// device's reporting on with the first registration and off with the last,
// queues the events devices post, and delivers each to every registered
// client on the threads of its delivery pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "server/devices/device_store.h"
#include "server/events/delivery_pool.h"
#include "server/events/event.h"

namespace qul::events {

// What the event manager delivers through: the component (sendEvent).
class EventsComponent {
 public:
  virtual void sendEvent(DWORD clientId, const Event& event) = 0;

 protected:
  ~EventsComponent() = default;
};

class EventManager {
 public:
  // Deliveries are calls into clients, each bounded by the call time-out of
  // the client's connection; shutdown reports them after this long.
  static constexpr std::chrono::milliseconds kDeliveryBound{120000};

  // Starts the event thread ("CreateThread failed." is thrown when it cannot).
  explicit EventManager(devices::DeviceStore& store, std::chrono::milliseconds deliveryBound = kDeliveryBound);
  // Stops the event thread, drops what is queued and waits for the running
  // deliveries: when it returns, no delivery uses the component any more.
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  HRESULT registerForEvents(EventsComponent* component, DWORD portHandle, DWORD clientId, DWORD kind);
  DWORD unregisterForEvents(DWORD portHandle, DWORD clientId, DWORD kind);
  // Queues a copy of the event; any thread.
  DWORD postEvent(const Event& event);

  // For tests: waits until the queue is empty and every delivery has ended.
  bool waitIdle(DWORD timeoutMs);

 private:
  using Registrations = std::map<DWORD, std::set<DWORD>>;

  void checkEvent();                                    // the event thread
  HRESULT takeEvents(const std::shared_ptr<const Event>& event);   // with lock_ held

  devices::DeviceStore& store_;
  std::mutex lock_;                  // registrations, queues, wake flag, component
  std::condition_variable wake_;     // the wake event
  bool woken_ = false;
  bool stopping_ = false;
  Registrations notifications_;
  Registrations alerts_;
  std::deque<std::shared_ptr<const Event>> incoming_;
  std::deque<std::shared_ptr<const Event>> processing_;
  EventsComponent* component_ = nullptr;
  DeliveryPool deliveries_;          // declared before the event thread, which feeds it
  std::thread eventThread_;
};

}  // namespace qul::events
