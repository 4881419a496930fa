/*
 * Runs a single ticker thread that counts down one entry per registered channel and calls
 * keepAlive on each whose countdown reaches zero. registerChannel starts a countdown at its
 * period, touch restarts it, and unregisterChannel removes it. Two locks split the work:
 * stateLock_ guards only running_ for the ticker's sleep, while lock_ guards the entries and is
 * held across keepAlive calls. Destruction first calls stop and then joins the thread.
 */
#include "server/net/keep_alive_timer.h"

#include <chrono>

#include "common/log/logger.h"
#include "server/net/channel.h"

namespace qul {

namespace {
std::mutex gInstanceLock;                         // the singleton's creation lock
std::unique_ptr<KeepAliveTimer> gInstance;        // the process-wide ticker
}  // namespace

KeepAliveTimer& KeepAliveTimer::instance() {
  std::lock_guard<std::mutex> g(gInstanceLock);
  if (gInstance == nullptr) gInstance = std::make_unique<KeepAliveTimer>();
  return *gInstance;
}

void KeepAliveTimer::destroyInstance() {
  std::lock_guard<std::mutex> g(gInstanceLock);
  gInstance.reset();
}

KeepAliveTimer::KeepAliveTimer(DWORD tickMs) : tickMs_(tickMs) {
  // Cleared before the thread starts, so the wait in stop ends only when this ticker has actually
  // finished.
  threadEnded_.reset();
  thread_ = std::thread(&KeepAliveTimer::run, this);
}

KeepAliveTimer::~KeepAliveTimer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void KeepAliveTimer::stop() {
  {
    std::lock_guard<std::mutex> g(stateLock_);
    running_ = false;
  }
  wake_.notify_all();
  // The ticker may be inside a keep-alive (at most its acknowledgement wait);
  // it ends right after.
  threadEnded_.wait(tickMs_);
}

DWORD KeepAliveTimer::registerChannel(Channel* channel, DWORD periodMs) {
  std::lock_guard<std::mutex> g(lock_);
  DWORD id = nextId_++;
  // Skips 0 on wraparound: once 0xFFFFFFFF is handed out, the counter wraps to 0 and is moved on
  // to 1.
  if (nextId_ == 0) nextId_ = 1;
  // The countdown starts at the full period: with 6000 ms and 1000 ms ticks, the first keepAlive
  // comes on the sixth tick.
  entries_[id] = Entry{channel, periodMs, static_cast<LONG>(periodMs)};
  return id;
}

void KeepAliveTimer::touch(DWORD id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(id);
  // An unknown id is ignored.
  if (it != entries_.end()) it->second.remaining = static_cast<LONG>(it->second.period);
}

void KeepAliveTimer::unregisterChannel(DWORD id) {
  std::lock_guard<std::mutex> g(lock_);
  entries_.erase(id);
}

void KeepAliveTimer::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(stateLock_);
      // The predicate ends the sleep early on stop; otherwise each pass lasts one full tick.
      wake_.wait_for(g, std::chrono::milliseconds(tickMs_), [this] { return !running_; });
      if (!running_) break;
    }
    // stateLock_ is released before this lock is taken, so stop is never held up behind a running
    // keepAlive.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, entry] : entries_) {
      entry.remaining -= static_cast<LONG>(tickMs_);
      if (entry.remaining <= 0) {
        entry.channel->keepAlive();
        // Reloaded from the period, not added to it, so an overshoot below zero is not carried
        // into the next countdown.
        entry.remaining = static_cast<LONG>(entry.period);
      }
    }
  }
  threadEnded_.succeed();
}

}  // namespace qul
