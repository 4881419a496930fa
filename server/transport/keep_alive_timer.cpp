/*
 * One ticker thread per KeepAliveTimer wakes every tickMs_, lowers each registered entry's
 * remaining time and calls keepAlive on the entries at or below zero. lock_ guards the entries and
 * the set of calls in progress; stateLock_ guards only running_, so stop can end the ticker's
 * sleep at once. instance prefers the installed ticker and otherwise creates one fallback on first
 * use.
 */
#include "server/transport/keep_alive_timer.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "common/log/logger.h"
#include "server/transport/channel.h"

namespace qul::transport {

namespace {
std::mutex gInstanceLock;                         // the fallback's creation lock
std::atomic<KeepAliveTimer*> gInstalled{nullptr}; // the server's ticker
std::unique_ptr<KeepAliveTimer> gFallback;        // a ticker for processes without a server
}  // namespace

KeepAliveTimer& KeepAliveTimer::instance() {
  if (KeepAliveTimer* t = gInstalled.load(std::memory_order_acquire)) return *t;
  std::lock_guard<std::mutex> g(gInstanceLock);
  if (KeepAliveTimer* t = gInstalled.load(std::memory_order_acquire)) return *t;
  // The fallback is created once, under gInstanceLock, and lives until the process ends; the
  // second load above avoids creating one when a ticker was installed in the meantime.
  if (gFallback == nullptr) gFallback = std::make_unique<KeepAliveTimer>();
  return *gFallback;
}

void KeepAliveTimer::install(KeepAliveTimer* timer) { gInstalled.store(timer, std::memory_order_release); }

KeepAliveTimer* KeepAliveTimer::installed() { return gInstalled.load(std::memory_order_acquire); }

KeepAliveTimer::KeepAliveTimer(DWORD tickMs) : tickMs_(tickMs) {
  // The ticker thread starts as soon as the object is built and runs until stop.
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
}

DWORD KeepAliveTimer::registerChannel(Channel* channel, DWORD periodMs) {
  std::lock_guard<std::mutex> g(lock_);
  DWORD id = nextId_++;
  // Skips 0 when the counter wraps, so a returned id is never 0.
  if (nextId_ == 0) nextId_ = 1;
  // A new entry starts with a full period: with 6000 ms and 1000 ms ticks, its first keepAlive
  // comes on the sixth tick.
  entries_[id] = Entry{channel, periodMs, static_cast<LONG>(periodMs)};
  return id;
}

void KeepAliveTimer::touch(DWORD id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(id);
  // Restarts the countdown, so a touched channel is not called until a full period has passed
  // again; an unknown id is ignored.
  if (it != entries_.end()) it->second.remaining = static_cast<LONG>(it->second.period);
}

void KeepAliveTimer::unregisterChannel(DWORD id) {
  std::unique_lock<std::mutex> g(lock_);
  entries_.erase(id);
  // A keepAlive that unregisters its own channel runs on the ticker thread, and waiting there for
  // its own call to end would never return.
  if (std::this_thread::get_id() == tickerId_) return;   // from inside its own keep-alive
  // The wait releases lock_ while it blocks, and ends when no keepAlive for this id is running.
  callEnded_.wait(g, [&] { return calling_.count(id) == 0; });
}

void KeepAliveTimer::callDue() {
  std::vector<std::pair<DWORD, Channel*>> due;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, entry] : entries_) {
      entry.remaining -= static_cast<LONG>(tickMs_);
      if (entry.remaining <= 0) {
        due.emplace_back(id, entry.channel);
        // The countdown restarts from the full period rather than carrying the overshoot into the
        // next period.
        entry.remaining = static_cast<LONG>(entry.period);
        // The id is marked as calling before the lock is released, so unregisterChannel can wait
        // for the call.
        calling_.insert(id);
      }
    }
  }
  for (auto& [id, channel] : due) {
    // Called without lock_, so keepAlive may itself register or unregister channels.
    channel->keepAlive();
    {
      std::lock_guard<std::mutex> g(lock_);
      calling_.erase(id);
    }
    // Each finished call wakes the waiters, which then check whether their id is still in
    // calling_.
    callEnded_.notify_all();
  }
}

void KeepAliveTimer::run() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The thread id is recorded under lock_ so that unregisterChannel can tell when it is called
    // from a keepAlive.
    tickerId_ = std::this_thread::get_id();
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> g(stateLock_);
      // The predicate ends the sleep early only for stop; otherwise the full tick passes.
      wake_.wait_for(g, std::chrono::milliseconds(tickMs_), [this] { return !running_; });
      if (!running_) break;
    }
    callDue();
  }
}

}  // namespace qul::transport
