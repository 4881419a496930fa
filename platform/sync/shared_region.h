// The memory behind a kernel object, and how named objects are shared.
//
// A named object is a small file run/objects/<name> mapped by every process
// that has it open. Its state lives in the mapping:
//   - a mutex is a process-shared, robust, recursive pthread mutex: the kernel
//     marks it when its owning thread or process dies, and the next locker gets
//     EOWNERDEAD, which becomes WAIT_ABANDONED;
//   - events and semaphores keep their state beside a robust guard mutex and
//     wake waiters through a futex on a sequence word, so a waiter that dies
//     leaves nothing behind that others depend on.
//
// Lifetime follows the Windows rule "the object exists while a handle is open":
// every process with the object open holds a shared flock on its file (released
// by the kernel when the process dies). A file nobody holds is stale: the next
// Create replaces it with a fresh object and Open treats it as missing. The
// last process to close an object removes its file. New files are initialised
// under a temporary name and linked into place, so nobody sees half an object.
// Unnamed objects use the same layout in anonymous shared memory.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/win32.h"
#include "platform/sync/sync_internal.h"

namespace qul::sync {

enum class Kind : std::uint32_t { kMutex = 1, kEvent = 2, kSemaphore = 3 };

struct SharedState {
  std::uint32_t magic;
  Kind kind;
  // Mutex: the Windows mutex itself. Events and semaphores: guards the fields below.
  pthread_mutex_t lock;
  std::atomic<std::uint32_t> seq;    // futex word: bumped on every change waiters must see
  std::uint32_t manualReset;
  std::uint32_t signaled;
  std::uint64_t nextTicket;          // each wait takes a ticket
  std::uint64_t releaseBelow;        // manual-reset set/pulse releases tickets below this
  std::uint64_t autoTokens;          // auto-reset pulses not yet taken...
  std::uint64_t autoTokenBound;      // ...by a waiter with a ticket below this
  std::uint64_t waiters;
  std::int32_t count;                // semaphore
  std::int32_t maximum;
};

struct InitialState {
  Kind kind;
  bool manualReset = false;
  bool signaled = false;
  std::int32_t count = 0;
  std::int32_t maximum = 0;
};

// One mapping of an object in this process. Made only by RegionTable.
struct Region {
  Region() = default;
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  SharedState* state() const { return state_; }

  // Acquisitions of the mutex by threads of this process not yet released; a
  // held robust mutex must stay mapped (the kernel walks the owner's list of
  // held mutexes by address when the thread dies).
  std::atomic<int> heldHere{0};
  SharedState* state_ = nullptr;
  int fd_ = -1;                 // named objects: holds the shared flock
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Opens or creates named regions; one Region per name and process.
class RegionTable {
 public:
  // Create: opens the named object or makes it from `init`; `*existed` tells
  // which. Open (`init` null): ERROR_FILE_NOT_FOUND when it does not exist.
  // ERROR_INVALID_HANDLE when the name belongs to an object of another kind.
  static DWORD acquire(const std::string& name, Kind kind, const InitialState* init, bool initialOwner,
                       std::shared_ptr<Region>* out, bool* existed);
  // An unnamed object private to this process.
  static DWORD anonymous(const InitialState& init, bool initialOwner, std::shared_ptr<Region>* out);
};

}  // namespace qul::sync
