/*
 * A manual-reset event that carries an outcome. succeed or fail signals it and wakes every waiter,
 * and it stays signalled until reset. wait returns the outcome, or false on time-out.
 */
#include "server/net/signal_event.h"

#include <chrono>

namespace qul {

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
    // Kept for lastError() after a wait has answered false.
    lastError_ = error;
    signalled_ = true;
  }
  changed_.notify_all();
}

bool SignalEvent::wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  if (timeoutMs == INFINITE) {
    changed_.wait(g, [this] { return signalled_.load(); });
  } else if (!changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return signalled_.load(); })) {
    // A time-out also answers false, and lastError is left as it was.
    return false;
  }
  return outcome_;
}

DWORD SignalEvent::lastError() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastError_;
}

}  // namespace qul
