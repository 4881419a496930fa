/*
 * Delivers queued events to clients on a pool of up to kMaxDeliveryThreads threads. deliver
 * appends to the queue under lock_ and starts a thread when too few are waiting. Each run loop
 * takes one delivery, makes the client call without the lock and signals idle_ when nothing is
 * queued or running. close stops new work and drops the queue, waits for running deliveries, then
 * joins every thread.
 */
#include "server/events/delivery_pool.h"

#include <system_error>

#include "common/log/logger.h"
#include "server/events/event_manager.h"

namespace qul::events {

namespace {

constexpr const char* kLog = "EventManager";

void sendClientEvent(EventsComponent* component, DWORD clientId, const Event& event) {
  Logger::log(kLog, LOG_TRACE, "sendClientEvent: Entering");
  component->sendEvent(clientId, event);
  Logger::log(kLog, LOG_TRACE, "sendClientEvent: Exit");
}

}  // namespace

bool DeliveryPool::deliver(EventsComponent* component, DWORD clientId, std::shared_ptr<const Event> event) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_) return false;
  queue_.push_back(Delivery{component, clientId, std::move(event)});
  // A new thread starts only when the waiting threads cannot cover the queue: with 2 waiting and 3
  // queued, a third thread starts if fewer than 8 exist.
  if (waiting_ < queue_.size() && threads_.size() < kMaxDeliveryThreads) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      Logger::log(kLog, LOG_ERROR, "CreateThread failed.");
      // When threads already exist, the delivery stays queued for them and the call still reports
      // success.
      if (threads_.empty()) {   // nobody to carry it: this client misses the event
        queue_.pop_back();
        return false;
      }
    }
  }
  work_.notify_one();
  return true;
}

void DeliveryPool::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++waiting_;
    // waiting_ counts this thread only while it is blocked here, which is what deliver compares
    // with the queue length.
    work_.wait(guard, [&] { return closing_ || !queue_.empty(); });
    --waiting_;
    if (closing_) return;
    Delivery delivery = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The client call runs without the lock, so other threads can queue and take deliveries while
    // a client is slow.
    guard.unlock();
    sendClientEvent(delivery.component, delivery.clientId, *delivery.event);
    delivery.event.reset();   // the last delivery of an event frees it
    guard.lock();
    --running_;
    // The check needs both conditions, since another thread may still be running or work may be
    // queued.
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool DeliveryPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  return idle_.wait_until(guard, deadline, [&] { return running_ == 0 && queue_.empty(); });
}

void DeliveryPool::close() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // A second close after the threads have been joined does nothing.
    if (closing_ && threads_.empty()) return;
    closing_ = true;
    queue_.clear();
    work_.notify_all();
    // After bound_, running deliveries are only logged; the joins below still wait for them.
    if (!idle_.wait_for(guard, bound_, [&] { return running_ == 0; })) {
      Logger::log(kLog, LOG_INFO, "~EventManager: %d deliveries still running", static_cast<int>(running_));
    }
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace qul::events
