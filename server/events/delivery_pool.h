// The threads that carry events to clients: a small pool owned by the event
// manager. Each delivery is one call into a client (bounded by the call
// time-out of that client's connection); up to kMaxDeliveryThreads run at
// once, so one slow client does not hold up the others. The pool's threads
// are started as deliveries need them and joined when the pool closes, so no
// delivery outlives its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/events/event.h"

namespace qul::events {

class EventsComponent;

class DeliveryPool {
 public:
  static constexpr std::size_t kMaxDeliveryThreads = 8;

  // `bound`: how long closing waits for the running deliveries before it
  // reports them (it then still waits: a delivery must not outlive the pool).
  explicit DeliveryPool(std::chrono::milliseconds bound) : bound_(bound) {}
  ~DeliveryPool() { close(); }
  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Queues one delivery of `event` to `clientId` through `component`. False
  // when the pool is closed or no thread could be started for it.
  bool deliver(EventsComponent* component, DWORD clientId, std::shared_ptr<const Event> event);
  // Waits until nothing is queued or running.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);
  // Drops the queued deliveries, waits for the running ones and joins the threads.
  void close();

 private:
  struct Delivery {
    EventsComponent* component;
    DWORD clientId;
    std::shared_ptr<const Event> event;
  };
  void run();   // one pool thread

  const std::chrono::milliseconds bound_;
  std::mutex lock_;
  std::condition_variable work_;   // queued deliveries or closing, for the pool threads
  std::condition_variable idle_;   // nothing queued or running
  std::deque<Delivery> queue_;
  std::size_t waiting_ = 0;        // threads waiting for work
  std::size_t running_ = 0;        // deliveries in progress
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qul::events
