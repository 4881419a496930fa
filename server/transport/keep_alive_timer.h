// The process-wide keep-alive ticker. Every tick it counts down the entries
// of the registered channels and calls keepAlive on each whose time ran out.
//
// The due channels are collected under the timer lock and called after it is
// released: a keep-alive that finds its adapter gone starts a recovery, which
// closes and reopens the channel (unregistering and registering it again),
// and one silent adapter must not hold up the registrations of the others.
// Unregistering a channel whose keep-alive is running waits until that call
// has returned, so a channel is never destroyed while the ticker uses it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/win32.h"

namespace qul::transport {

class Channel;

class KeepAliveTimer {
 public:
  static constexpr DWORD kTickMs = 1000;
  static constexpr DWORD kPeriodMs = 6000;

  // The process-wide ticker: the one the server object set installed, or one
  // created on first use when no server runs in this process (tools, tests).
  static KeepAliveTimer& instance();
  // The server object set installs the ticker it owns (null removes it).
  static void install(KeepAliveTimer* timer);
  // The installed ticker, or null when none is installed.
  static KeepAliveTimer* installed();

  explicit KeepAliveTimer(DWORD tickMs = kTickMs);
  ~KeepAliveTimer();
  KeepAliveTimer(const KeepAliveTimer&) = delete;
  KeepAliveTimer& operator=(const KeepAliveTimer&) = delete;

  // Returns the registration id (never 0).
  DWORD registerChannel(Channel* channel, DWORD periodMs = kPeriodMs);
  void touch(DWORD id);
  // Waits while the entry's keep-alive runs (unless called from inside it).
  void unregisterChannel(DWORD id);
  void stop();

 private:
  struct Entry {
    Channel* channel;
    DWORD period;
    LONG remaining;
  };
  void run();
  void callDue();

  const DWORD tickMs_;
  std::mutex lock_;                  // the timer lock: entries_ and calling_
  std::condition_variable callEnded_;
  std::map<DWORD, Entry> entries_;
  std::set<DWORD> calling_;          // entries whose keepAlive runs now
  std::thread::id tickerId_;
  DWORD nextId_ = 1;
  std::mutex stateLock_;             // guards running_ for the ticker's sleep
  std::condition_variable wake_;
  bool running_ = true;
  std::thread thread_;
};

}  // namespace qul::transport
