// A manual-reset event with an outcome: the waiter learns whether the event
// was set by success or by failure. A wait that times out and a wait that saw
// a failure look the same to the caller.
//
// The event is private to the process and never named, so it is built on a
// mutex and a condition variable rather than on a kernel object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/base/win32.h"

namespace qul::transport {

class SignalEvent {
 public:
  SignalEvent() = default;
  SignalEvent(const SignalEvent&) = delete;
  SignalEvent& operator=(const SignalEvent&) = delete;

  void reset();                      // outcome true, event unsignalled
  void succeed();                    // outcome true, event signalled
  void fail(DWORD error = 0);        // outcome false, event signalled
  // True only when the event is signalled within `timeoutMs` and the outcome is success.
  bool wait(DWORD timeoutMs);
  DWORD lastError() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  static constexpr int kSpinMicroseconds = 100;
  std::atomic<bool> signalled_{false};
  bool outcome_ = true;
  DWORD lastError_ = 0;
};

}  // namespace qul::transport
