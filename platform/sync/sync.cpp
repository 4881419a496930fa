/*
 * Implements the Win32-style mutex, event and semaphore calls on the SharedState that RegionTable
 * maps. Create* and Open* go through createObject or openObject, which get a Region and wrap it in
 * a SyncObject behind a new handle. A mutex wait locks the robust pthread mutex in the mapping
 * directly and counts the hold in Region::heldHere, which ReleaseMutex decrements. An event or
 * semaphore wait takes a ticket under the guard, asks take whether it may go, and sleeps on the
 * seq futex between checks. Every Set, Reset, Pulse or ReleaseSemaphore changes the fields under
 * the guard, bumps seq, then wakes all sleepers so each re-checks.
 */
#include "platform/sync/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>

#include "platform/sync/kernel_object.h"
#include "platform/sync/shared_region.h"
#include "platform/sync/sync_internal.h"

namespace qul {

namespace {

using sync::InitialState;
using sync::Kind;
using sync::Region;
using sync::RegionTable;
using sync::SharedState;
using Clock = std::chrono::steady_clock;

// A deadline for a time-out in milliseconds; INFINITE never passes.
class Deadline {
 public:
  // at_ is computed for INFINITE too; infinite_ keeps passed() false and futexWait then passes no
  // time-out, so that value never limits a wait.
  explicit Deadline(DWORD timeoutMs)
      : infinite_(timeoutMs == INFINITE), at_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  bool infinite() const { return infinite_; }
  bool passed() const { return !infinite_ && Clock::now() >= at_; }
  // Time left, for futex waits.
  timespec remaining() const {
    // Clamped at zero so a passed deadline gives a zero time-out rather than a negative timespec;
    // 1.5 s left becomes {1, 500000000}.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - Clock::now()).count();
    if (left < 0) left = 0;
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  }
  // The deadline on CLOCK_MONOTONIC, for pthread_mutex_clocklock.
  timespec absolute() const {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left = remaining();
    timespec at{now.tv_sec + left.tv_sec, now.tv_nsec + left.tv_nsec};
    // Both nanosecond parts are below one second, so one carry is enough: 0.7 s plus 0.6 s gives
    // 1300000000 ns, which becomes one more second and 300000000.
    if (at.tv_nsec >= 1000000000) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000;
    }
    return at;
  }

 private:
  bool infinite_;
  Clock::time_point at_;
};

// FUTEX_WAIT sleeps only while the word still equals `expected`, so a change published after the
// caller read seq makes it return at once instead of losing the wake-up; its result is ignored
// because every return leads the caller to re-check under the guard.
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& deadline) {
  timespec left = deadline.remaining();
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected,
            deadline.infinite() ? nullptr : &left, nullptr, 0);
}

// Wakes every sleeper, not one: only take, run by each waiter under the guard, can tell which
// tickets may go.
void futexWakeAll(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Holds the guard of an event or semaphore. A process that died inside a guard
// left the few fields it was changing; they are usable as they are.
class Guard {
 public:
  // The destructor unlocks, so the guard must be held when it goes out of scope; waitGuarded
  // relocks after each futex sleep for that reason.
  explicit Guard(SharedState* s) : s_(s) { lock(); }
  ~Guard() { pthread_mutex_unlock(&s_->lock); }
  void lock() {
    // EOWNERDEAD still grants the lock; marking it consistent keeps the mutex usable, otherwise a
    // robust mutex unlocked in that state becomes unrecoverable for every later locker.
    if (pthread_mutex_lock(&s_->lock) == EOWNERDEAD) pthread_mutex_consistent(&s_->lock);
  }
  void unlock() { pthread_mutex_unlock(&s_->lock); }

 private:
  SharedState* s_;
};

// Tells waiters that the state changed. Called with the guard held.
void publish(SharedState* s) { s->seq.fetch_add(1); }

}  // namespace

// Named (not file-local) so that a copy of this code in a shared library
// recognises the objects of another copy in the same process.
namespace sync {

class SyncObject : public Waitable {
 public:
  static constexpr std::uint32_t kTypeTag = 0x53594E43;   // "SYNC"
  // The shared_ptr keeps the mapping alive for as long as this object exists, however many handles
  // refer to it.
  explicit SyncObject(std::shared_ptr<Region> region) : region_(std::move(region)) {}
  std::uint32_t typeTag() const override { return kTypeTag; }
  Kind kind() const { return region_->state()->kind; }
  SharedState* state() const { return region_->state(); }
  Region& region() const { return *region_; }

  DWORD wait(DWORD timeoutMs) override {
    return kind() == Kind::kMutex ? waitMutex(timeoutMs) : waitGuarded(timeoutMs);
  }

 private:
  // A zero time-out only tries, INFINITE blocks, anything else blocks until an absolute
  // CLOCK_MONOTONIC deadline; the mutex is recursive, so the owner locking again gets 0 and each
  // hold is counted in heldHere.
  DWORD waitMutex(DWORD timeoutMs) {
    pthread_mutex_t* m = &state()->lock;
    int rc = 0;
    if (timeoutMs == 0) {
      rc = pthread_mutex_trylock(m);
    } else if (timeoutMs == INFINITE) {
      rc = pthread_mutex_lock(m);
    } else {
      const timespec at = Deadline(timeoutMs).absolute();
      rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &at);
    }
    switch (rc) {
      case 0:
        region_->heldHere.fetch_add(1);
        return WAIT_OBJECT_0;
      // The lock is now held; it is made consistent before returning so the caller's later
      // ReleaseMutex leaves it usable, and it counts as a hold like a normal acquisition.
      case EOWNERDEAD:
        pthread_mutex_consistent(m);
        region_->heldHere.fetch_add(1);
        return WAIT_ABANDONED;
      // EBUSY comes from the try-lock and ETIMEDOUT from the timed lock; both mean the mutex was
      // not obtained.
      case EBUSY:
      case ETIMEDOUT: return WAIT_TIMEOUT;
      default: SetLastError(win32FromErrno(rc)); return WAIT_FAILED;
    }
  }

  // Whether a waiter holding `ticket` may go, taking what it consumes.
  static bool take(SharedState* s, std::uint64_t ticket) {
    // A semaphore ignores the ticket: any waiter passes while the count is positive and takes one
    // unit.
    if (s->kind == Kind::kSemaphore) {
      if (s->count <= 0) return false;
      --s->count;
      return true;
    }
    // An auto-reset event consumes the signal, so one Set lets exactly one waiter through; a
    // manual-reset one stays set.
    if (s->signaled) {
      if (!s->manualReset) s->signaled = 0;
      return true;
    }
    // Manual set or pulse sets releaseBelow to the next ticket, so with waiters holding tickets 0,
    // 1 and 2 it becomes 3 and all three pass even after a reset, while a wait begun later gets
    // ticket 3 and does not.
    if (ticket < s->releaseBelow) return true;
    // Tokens left by auto-reset pulses go to the first waiter that re-checks, but only to tickets
    // taken before the pulse, so a later waiter cannot steal one.
    if (s->autoTokens > 0 && ticket < s->autoTokenBound) {
      --s->autoTokens;
      return true;
    }
    return false;
  }

  DWORD waitGuarded(DWORD timeoutMs) {
    SharedState* s = state();
    const Deadline deadline(timeoutMs);
    Guard guard(s);
    // The ticket and the waiter count are taken under the guard before the first check, which
    // fixes which Set or Pulse calls this wait counts as having arrived before.
    const std::uint64_t ticket = s->nextTicket++;
    ++s->waiters;
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
      if (take(s, ticket)) {
        result = WAIT_OBJECT_0;
        break;
      }
      // A zero time-out checks once and never sleeps.
      if (timeoutMs == 0 || deadline.passed()) break;
      // seq is read while the guard is still held, so any change made after the unlock bumps it
      // and the futex wait returns instead of sleeping.
      const std::uint32_t seen = s->seq.load();
      guard.unlock();
      futexWait(&s->seq, seen, deadline);
      guard.lock();
    }
    // The count drops under the guard before returning, so waiterCount no longer includes a waiter
    // once it has been released.
    --s->waiters;
    return result;
  }

  std::shared_ptr<Region> region_;
};

}  // namespace sync

using sync::SyncObject;

namespace {

std::shared_ptr<SyncObject> syncObject(HANDLE handle, Kind kind) {
  std::shared_ptr<SyncObject> object = objectAs<SyncObject>(handle);
  // A null result and an object of another kind both fail the same way, so a mutex handle passed
  // to SetEvent gets ERROR_INVALID_HANDLE.
  if (!object || object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

HANDLE createObject(const char* name, const InitialState& init, bool initialOwner) {
  std::shared_ptr<Region> region;
  DWORD code = ERROR_SUCCESS;
  bool existed = false;
  // A null or empty name makes a process-private object; existed stays false, so the last error
  // becomes ERROR_SUCCESS.
  if (name == nullptr || *name == '\0') {
    code = RegionTable::anonymous(init, initialOwner, &region);
  } else {
    code = RegionTable::acquire(name, init.kind, &init, initialOwner, &region, &existed);
  }
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return nullptr;
  }
  // The last error is set on success too, so callers can tell a fresh object from an opened one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return makeHandle(std::make_shared<SyncObject>(std::move(region)));
}

HANDLE openObject(const char* name, Kind kind) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Region> region;
  bool existed = false;
  // A null init makes acquire only open; any nonzero code is a failure and becomes the last error.
  if (DWORD code = RegionTable::acquire(name, kind, nullptr, false, &region, &existed)) {
    SetLastError(code);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return makeHandle(std::make_shared<SyncObject>(std::move(region)));
}

// Changes an event under its guard and wakes the waiters.
template <typename Change>
BOOL changeEvent(HANDLE event, Change change) {
  std::shared_ptr<SyncObject> object = syncObject(event, Kind::kEvent);
  if (!object) return FALSE_;
  SharedState* s = object->state();
  {
    Guard guard(s);
    change(s);
    publish(s);
  }
  // The wake happens after the guard is released, so woken waiters do not block straight away on a
  // guard still held here.
  futexWakeAll(&s->seq);
  return TRUE_;
}

}  // namespace

HANDLE CreateMutex(bool initialOwner, const char* name) {
  InitialState init{Kind::kMutex};
  return createObject(name, init, initialOwner);
}

HANDLE OpenMutex(DWORD /*access*/, bool /*inherit*/, const char* name) { return openObject(name, Kind::kMutex); }

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<SyncObject> object = syncObject(mutex, Kind::kMutex);
  if (!object) return FALSE_;
  // A robust mutex refuses to be unlocked by a thread that does not own it.
  if (int rc = pthread_mutex_unlock(&object->state()->lock); rc != 0) {
    SetLastError(rc == EPERM ? ERROR_NOT_OWNER : win32FromErrno(rc));
    return FALSE_;
  }
  // The hold count drops only after a successful unlock, so a refused release leaves it unchanged.
  object->region().heldHere.fetch_sub(1);
  return TRUE_;
}

HANDLE CreateEvent(bool manualReset, bool initialState, const char* name) {
  InitialState init{Kind::kEvent};
  init.manualReset = manualReset;
  init.signaled = initialState;
  return createObject(name, init, false);
}

HANDLE OpenEvent(DWORD /*access*/, bool /*inherit*/, const char* name) { return openObject(name, Kind::kEvent); }

BOOL SetEvent(HANDLE event) {
  return changeEvent(event, [](SharedState* s) {
    s->signaled = 1;
    // Everyone waiting now is released even if the event is reset before they run.
    if (s->manualReset) s->releaseBelow = s->nextTicket;
  });
}

BOOL ResetEvent(HANDLE event) {
  return changeEvent(event, [](SharedState* s) { s->signaled = 0; });
}

BOOL PulseEvent(HANDLE event) {
  return changeEvent(event, [](SharedState* s) {
    // A manual-reset pulse releases every ticket already handed out; the reset below then stops
    // any later waiter.
    if (s->manualReset) {
      s->releaseBelow = s->nextTicket;
    } else if (s->waiters > s->autoTokens) {
      ++s->autoTokens;
      s->autoTokenBound = s->nextTicket;
    }
    s->signaled = 0;
  });
}

HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, const char* name) {
  // Requires maximum above 0 and 0 <= initial <= maximum; (-1, 1), (2, 1) and (0, 0) are all
  // refused.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InitialState init{Kind::kSemaphore};
  init.count = initialCount;
  init.maximum = maximumCount;
  return createObject(name, init, false);
}

HANDLE OpenSemaphore(DWORD /*access*/, bool /*inherit*/, const char* name) {
  return openObject(name, Kind::kSemaphore);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  std::shared_ptr<SyncObject> object = syncObject(semaphore, Kind::kSemaphore);
  if (!object) return FALSE_;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  SharedState* s = object->state();
  {
    Guard guard(s);
    // The sum is taken in 64 bits so a large releaseCount cannot wrap before the comparison; with
    // count 3 and maximum 3, releasing 1 gives 4 and fails with nothing changed.
    if (static_cast<std::int64_t>(s->count) + releaseCount > s->maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE_;
    }
    if (previousCount) *previousCount = s->count;
    s->count += releaseCount;
    publish(s);
  }
  futexWakeAll(&s->seq);
  return TRUE_;
}

}  // namespace qul

namespace qul::sync {

std::uint64_t waiterCount(HANDLE handle) {
  std::shared_ptr<SyncObject> object = objectAs<SyncObject>(handle);
  // A mutex has no guarded waiter count, so it reports 0, as does a handle that is not a
  // SyncObject.
  if (!object || object->kind() == Kind::kMutex) return 0;
  Guard guard(object->state());
  return object->state()->waiters;
}

}  // namespace qul::sync
