// Keeps the clients' event registrations per port and kind, switches a
// device's reporting on with the first registration and off with the last,
// queues the events devices post, and delivers each to every registered
// client on a delivery thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "server/devices/device_store.h"
#include "server/events/event.h"

namespace qul {

// What the event manager delivers through: the component (sendEvent).
class EventsComponent {
 public:
  virtual void sendEvent(DWORD clientId, const Event& event) = 0;

 protected:
  ~EventsComponent() = default;
};

class EventManager {
 public:
  // Starts the event thread ("CreateThread failed." is thrown when it cannot).
  explicit EventManager(DeviceStore& store);
  // Stops the event thread, waits for running deliveries and drops what is queued.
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
  void startDelivery(DWORD clientId, const std::shared_ptr<const Event>& event);

  // Counts the delivery threads; shared with them, so a thread that outlives
  // a bounded shutdown wait touches nothing of the manager's.
  struct Deliveries {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
  };

  DeviceStore& store_;
  std::mutex lock_;                  // registrations, queues, wake flag, component
  std::condition_variable wake_;     // the wake event
  bool woken_ = false;
  bool stopping_ = false;
  Registrations notifications_;
  Registrations alerts_;
  std::deque<std::shared_ptr<const Event>> incoming_;
  std::deque<std::shared_ptr<const Event>> processing_;
  EventsComponent* component_ = nullptr;
  std::shared_ptr<Deliveries> deliveries_ = std::make_shared<Deliveries>();
  std::thread eventThread_;
};

}  // namespace qul
