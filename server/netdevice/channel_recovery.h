// The recovery of a device's lost channel: one thread at a time, started when
// the adapter stopped answering keep-alives, which reopens the channel and
// tells the clients. This class owns the thread and its flags; the device
// gives the work to do.
//
// The thread ends by itself when the channel is open again or was closed
// meanwhile; stop() makes a running one end early and waits for it (the
// device's destructor), after which no recovery starts again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace qul::netdevice {

class ChannelRecovery {
 public:
  ChannelRecovery() = default;
  ~ChannelRecovery() { stop(); }
  ChannelRecovery(const ChannelRecovery&) = delete;
  ChannelRecovery& operator=(const ChannelRecovery&) = delete;

  // Starts `work` on the recovery thread unless one runs or stop() was
  // called; false when the thread could not be started.
  bool start(std::function<void()> work);
  // The work's channel is open again (or will not be): the channel counts as
  // lost no more.
  void channelBack() { lost_ = false; }
  void stop();

  // True from the start of a recovery until its channel is open again.
  bool lost() const { return lost_.load(); }
  bool running() const { return running_.load(); }
  bool stopping() const { return stopping_.load(); }

 private:
  std::mutex lock_;                 // the thread object
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace qul::netdevice
