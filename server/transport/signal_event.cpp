#include "server/transport/signal_event.h"

#include <chrono>
#include <thread>

namespace qul::transport {

void SignalEvent::reset() {
  std::lock_guard<std::mutex> g(lock_);
  outcome_ = true;
  signalled_ = false;
}

void SignalEvent::succeed() {
  {
    std::lock_guard<std::mutex> g(lock_);
    outcome_ = true;
    signalled_ = true;
  }
  changed_.notify_all();
}

void SignalEvent::fail(DWORD error) {
  {
    std::lock_guard<std::mutex> g(lock_);
    outcome_ = false;
    lastError_ = error;
    signalled_ = true;
  }
  changed_.notify_all();
}

bool SignalEvent::wait(DWORD timeoutMs) {
  // An acknowledgement usually arrives within tens of microseconds; looking for
  // it briefly before going to sleep saves the waiter a full sleep and wake-up
  // per packet, which on a virtual machine costs more than the round trip.
  if (timeoutMs != 0) {
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    while (!signalled_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
  }
  std::unique_lock<std::mutex> g(lock_);
  if (timeoutMs == INFINITE) {
    changed_.wait(g, [this] { return signalled_.load(); });
  } else if (!changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return signalled_.load(); })) {
    return false;
  }
  return outcome_;
}

DWORD SignalEvent::lastError() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastError_;
}

}  // namespace qul::transport
