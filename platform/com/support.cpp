/*
 * Shared helpers of the object runtime: a log line writer, thread ids, a worker pool that grows on
 * demand and lets idle threads end, the user-private directory that holds class sockets and lock
 * files, and the peer credential check on accepted sockets.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/com/internal.h"
#include "platform/hostroot/hostroot.h"

namespace qul::com {

void logLine(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the message at 1023 bytes. snprintf returns the untruncated length, hence the
  // clamp to 1199 bytes below.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char line[1200];
  int n = std::snprintf(line, sizeof line, "%ld pid=%d tid=%u com: %s\n",
                        static_cast<long>(std::time(nullptr)), static_cast<int>(::getpid()),
                        currentThreadId(), text);
  if (n < 0) return;
  std::size_t len = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  std::string path = (hostroot::runDir() / "com.log").string();
  // The log is opened for each line in append mode and written with one write. stderr also gets
  // the line when QUL_COM_STDERR is set or the file cannot be opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t w = ::write(fd, line, len);
    (void)w;
    ::close(fd);
  }
  if (std::getenv("QUL_COM_STDERR") != nullptr || fd < 0) {
    ssize_t w = ::write(2, line, len);
    (void)w;
  }
}

DWORD currentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

WorkerPool& WorkerPool::instance() {
  static WorkerPool* pool = new WorkerPool();   // lives until process end
  return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock<std::mutex> guard(lock_);
  tasks_.push_back(std::move(task));
  // A new detached thread starts only when fewer idle workers wait than tasks are queued and
  // kMaxWorkers is not reached. With one idle worker and two queued tasks, a second worker starts.
  if (static_cast<std::size_t>(idle_) >= tasks_.size() || workers_ >= kMaxWorkers) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  guard.unlock();
  std::thread([this] { workerMain(); }).detach();
}

void WorkerPool::workerMain() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      // An idle worker exits after two seconds without work.
      bool woke = wake_.wait_for(guard, std::chrono::seconds(2), [this] { return !tasks_.empty(); });
      --idle_;
      if (!woke) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    // The task is destroyed before the lock is retaken, so its captures are released outside
    // lock_.
    task = nullptr;
    guard.lock();
  }
  --workers_;
}

std::string comDir() {
  auto dir = hostroot::runDir() / "com";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir.string();
}

static std::string bareGuid(REFCLSID clsid) {
  std::string s = guidToString(clsid);
  // Drops the first and last character of the string form.
  return s.substr(1, s.size() - 2);
}

std::string socketPath(REFCLSID clsid) { return comDir() + "/" + bareGuid(clsid) + ".sock"; }

std::string lockPath(REFCLSID clsid, const char* suffix) {
  return comDir() + "/" + bareGuid(clsid) + suffix;
}

bool peerAllowed(int fd, uid_t expectedUid, uid_t* peerUid, pid_t* peerPid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (peerUid) *peerUid = cred.uid;
  if (peerPid) *peerPid = cred.pid;
  // Uid and pid are reported even when the check fails.
  return cred.uid == expectedUid;
}

}  // namespace qul::com
