// The write-behind buffer: the device's write copies each block of print data
// into a queue and returns at once; a write thread of its own sends the queued
// blocks through the device's writePrintData. It recognises the end of a job
// in the data, lets the end of the job drain the queue and lets a client
// discard what is left of an ended job.
//
// The device calls every operation under its buffer lock. The write thread is
// owned by the buffer and ends before the buffer's destructor returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/win32.h"
#include "server/transport/packet.h"
#include "server/transport/signal_event.h"

namespace qul::netdevice {

class TarnDevice;

class MWOComponent {
 public:
  static constexpr DWORD kQueueLimit = 350000;
  static constexpr DWORD kSignalMaximum = 3000;

  // Starts the write thread; throws std::runtime_error("CreateThread failed.")
  // when it cannot.
  explicit MWOComponent(TarnDevice* device);
  ~MWOComponent();
  MWOComponent(const MWOComponent&) = delete;
  MWOComponent& operator=(const MWOComponent&) = delete;

  // Queues a private copy of the block; `written` is its length, or 0 when the
  // buffer is cancelled or no space came free in time.
  void mwoWriteData(const BYTE* bytes, DWORD length, DWORD* written);
  void markEndOfJob(bool seen) { endOfJobSeen_ = seen; }
  // Waits until the queue is empty at the end of a job. Bounded: it also ends
  // when the device's channel is lost or no byte was delivered for the
  // device's drain stall time; what is left is then dropped and logged.
  void printLastBuffer();
  // Discards the rest of an ended job.
  void flushBuffer();
  void setStopPrint();

  DWORD queuedBytes() const { return queuedBytes_.load(); }
  bool finishing() const { return finishing_.load(); }
  bool endOfJobSeen() const { return endOfJobSeen_.load(); }
  bool running() const { return running_.load(); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  void writeThread();
  void doTheWrite();
  void releaseSendSignal();
  bool waitSendSignal(DWORD timeoutMs);
  void napUnlessQueued(DWORD ms);
  void dropQueuedBlocks();
  // Waits up to `ms` for queued bytes to differ from `seen`: the polling waits
  // for space and for an empty queue end as soon as the write thread makes room.
  void waitForCountChange(DWORD seen, DWORD ms);
  DWORD portHandle() const;

  std::atomic<TarnDevice*> device_;
  std::mutex queueLock_;                      // the queue
  std::deque<std::shared_ptr<transport::Packet>> queue_;   // shared: the write thread holds the block it sends
  std::mutex countLock_;                      // queued bytes (also readable without it)
  std::condition_variable countChanged_;      // queued bytes went down
  std::atomic<DWORD> queuedBytes_{0};
  DWORD currentIndex_ = 0;                    // write thread only
  bool retryPosted_ = false;                  // write thread only

  std::mutex signalLock_;                     // the send signal's count
  std::condition_variable signalChanged_;
  DWORD signalCount_ = 0;
  transport::SignalEvent threadEnded_;

  std::atomic<bool> running_{true};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> endOfJobSeen_{false};
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

}  // namespace qul::netdevice
