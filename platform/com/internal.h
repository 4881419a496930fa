// Pieces of the runtime shared by its source files (not for callers).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/com/com.h"

namespace qul::com {

// One line in the host root's run/com.log (and on standard error when
// QUL_COM_STDERR is set): the runtime's own diagnostics, such as a refused peer
// or a bad frame.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The kernel's id of the calling thread.
DWORD currentThreadId();

// Worker threads for calls: a call never waits for another call. Idle workers
// stay up to 2 s for the next task and then end; at most kMaxWorkers run, and
// tasks beyond that wait in the queue. Process-wide, never destroyed.
class WorkerPool {
 public:
  static WorkerPool& instance();
  void submit(std::function<void()> task);

 private:
  static constexpr int kMaxWorkers = 512;
  void workerMain();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int workers_ = 0;
  int idle_ = 0;
};

// The folder of class sockets and lock files: run/com (mode 0700).
std::string comDir();
std::string socketPath(REFCLSID clsid);
std::string lockPath(REFCLSID clsid, const char* suffix);

// Whether a connected peer is the expected user (SO_PEERCRED).
bool peerAllowed(int fd, uid_t expectedUid, uid_t* peerUid, pid_t* peerPid);

}  // namespace qul::com
