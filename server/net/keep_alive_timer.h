// The process-wide keep-alive ticker. Every tick it counts down the entries
// of the registered channels and calls keepAlive on each whose time ran out.
// keepAlive runs under the timer lock, so an entry cannot be unregistered (and
// its channel destroyed) while its keep-alive is in progress.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/win32.h"
#include "server/net/signal_event.h"

namespace qul {

class Channel;

class KeepAliveTimer {
 public:
  static constexpr DWORD kTickMs = 1000;
  static constexpr DWORD kPeriodMs = 6000;

  // The process-wide ticker, created on first use.
  static KeepAliveTimer& instance();
  // Stops and destroys the process-wide ticker (at process end, after every
  // channel has been closed). A later instance() creates a new one.
  static void destroyInstance();

  explicit KeepAliveTimer(DWORD tickMs = kTickMs);
  ~KeepAliveTimer();
  KeepAliveTimer(const KeepAliveTimer&) = delete;
  KeepAliveTimer& operator=(const KeepAliveTimer&) = delete;

  // Returns the registration id (never 0).
  DWORD registerChannel(Channel* channel, DWORD periodMs = kPeriodMs);
  void touch(DWORD id);
  void unregisterChannel(DWORD id);
  void stop();

 private:
  struct Entry {
    Channel* channel;
    DWORD period;
    LONG remaining;
  };
  void run();

  const DWORD tickMs_;
  std::mutex lock_;                  // the timer lock: entries, and keepAlive calls
  std::map<DWORD, Entry> entries_;
  DWORD nextId_ = 1;
  std::mutex stateLock_;             // guards running_ for the ticker's sleep
  std::condition_variable wake_;
  bool running_ = true;
  SignalEvent threadEnded_;
  std::thread thread_;
};

}  // namespace qul
