/*
 * Runs a device's recovery work on one thread, using a mutex for the thread object and atomic
 * flags that are read without it. start() joins a finished thread before launching the next.
 * stop() sets stopping_ before locking, so a start() that comes later returns without launching.
 */
#include "server/netdevice/channel_recovery.h"

#include <system_error>

namespace qul::netdevice {

bool ChannelRecovery::start(std::function<void()> work) {
  if (stopping_) return true;
  std::lock_guard<std::mutex> g(lock_);
  if (running_) return true;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  lost_ = true;
  try {
    thread_ = std::thread([this, work = std::move(work)] {
      work();
      lost_ = false;
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    lost_ = false;
    return false;
  }
  return true;
}

void ChannelRecovery::stop() {
  stopping_ = true;
  std::lock_guard<std::mutex> g(lock_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qul::netdevice
