/*
 * Implements the write-behind queue for a device's print data. mwoWriteData copies a block onto
 * the deque, adds its length to queuedBytes_ and releases a counted send signal. The write thread
 * wakes on that signal and sends the front block in pieces through writePrintData, keeping its
 * offset in currentIndex_. It pops the block only once every byte is sent, then notifies
 * countChanged_. queuedBytes_ is what writers wait on for space and what printLastBuffer waits on
 * to drain. running_, cancelled_ and finishing_ steer the thread, and busy_ keeps the destructor
 * and flushBuffer apart.
 */
#include "server/netdevice/mwo_component.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/log/logger.h"
#include "platform/process/process.h"
#include "server/netdevice/tarn_device.h"

namespace qul::netdevice {

using namespace transport;

namespace {

constexpr const char* kLog = "MWOComponent";
constexpr DWORD kMaxPrintPacket = 4096;
constexpr DWORD kThreadEndWaitMs = 30000;

// Seconds of a steady clock: the space wait is measured in whole seconds.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MWOComponent::MWOComponent(TarnDevice* device) : device_(device) {
  Logger::log(kLog, LOG_TRACE, "MWOComponent() Entering");
  // The end signal is cleared before the thread starts, so flushBuffer's wait can see only this
  // thread's end.
  threadEnded_.reset();
  try {
    thread_ = std::thread(&MWOComponent::writeThread, this);
  } catch (const std::system_error&) {
    throw std::runtime_error("CreateThread failed.");
  }
  Logger::log(kLog, LOG_TRACE, "MWOComponent() Exiting");
}

MWOComponent::~MWOComponent() {
  Logger::log(kLog, LOG_TRACE, "~MWOComponent() Entering");
  while (busy_) Sleep(10);
  busy_ = true;
  cancelled_ = true;
  running_ = false;
  // The extra release wakes a thread waiting in waitSendSignal at once, instead of after its 50 ms
  // timeout. With cancelled_ already set, the thread then stops running.
  releaseSendSignal();
  Logger::log(kLog, LOG_TRACE, "~MWOComponent() Waiting for the write thread to end");
  if (thread_.joinable()) thread_.join();
  Logger::log(kLog, LOG_TRACE, "~MWOComponent() About to flush the buffer");
  dropQueuedBlocks();
  device_ = nullptr;
  Logger::log(kLog, LOG_TRACE, "~MWOComponent() Exiting");
}

DWORD MWOComponent::portHandle() const {
  TarnDevice* d = device_.load();
  return d != nullptr ? d->portHandle() : 0;
}

void MWOComponent::releaseSendSignal() {
  {
    std::lock_guard<std::mutex> g(signalLock_);
    // The count stops at kSignalMaximum (3000). Each wake drains the whole queue, so one signal
    // can cover many blocks.
    if (signalCount_ < kSignalMaximum) ++signalCount_;
  }
  signalChanged_.notify_one();
}

bool MWOComponent::waitSendSignal(DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(signalLock_);
  // Each successful wait uses up one release: three queued blocks leave three signals, and the
  // later wakes find the queue already empty.
  if (!signalChanged_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return signalCount_ > 0; })) {
    return false;
  }
  --signalCount_;
  return true;
}

// The write thread's pause between rounds. A block queued meanwhile ends it:
// the spooler's data waits for the network, never for the pause. A cancelled
// job's leftover blocks do not end it (they are being dropped).
void MWOComponent::napUnlessQueued(DWORD ms) {
  std::unique_lock<std::mutex> g(signalLock_);
  signalChanged_.wait_for(g, std::chrono::milliseconds(ms), [this] { return (queuedBytes_.load() > 0 && !cancelled_) || !running_; });
}

void MWOComponent::dropQueuedBlocks() {
  {
    // Queue and count are cleared together, with the locks taken in the same order as doTheWrite
    // takes them (queue, then count).
    std::lock_guard<std::mutex> q(queueLock_);
    std::lock_guard<std::mutex> c(countLock_);
    queue_.clear();
    queuedBytes_ = 0;
  }
  countChanged_.notify_all();
}

void MWOComponent::mwoWriteData(const BYTE* bytes, DWORD length, DWORD* written) {
  Logger::log(kLog, LOG_TRACE, "mwoWriteData() Entering");
  if (written != nullptr) *written = 0;
  if (cancelled_) {
    Logger::log(kLog, LOG_INFO, "mwoWriteData() Exiting, tried to write after we cancelled");
    // A stopped write thread never empties the queue: the wait is bounded.
    const std::int64_t until = nowMs() + kThreadEndWaitMs;
    while (queuedBytes_ != 0 && nowMs() < until) Sleep(100);
    Sleep(10);
    return;
  }
  TarnDevice* device = device_.load();
  const DWORD waitMs = device != nullptr ? device->services().bufferSpaceWaitMs : 5000;
  // The wait is rounded up to whole seconds: 5000 ms gives 5 s and 1500 ms gives 2 s. With 0, a
  // full queue gives up at once.
  const std::int64_t deadline = nowSeconds() + (waitMs + 999) / 1000;
  bool expired = false;
  // The limit is checked before the block is added, so one block can take the queue past
  // kQueueLimit: at 349999 queued bytes, a 4096-byte block is still accepted.
  while (queuedBytes_ >= kQueueLimit) {
    if (nowSeconds() >= deadline) {
      expired = true;
      break;
    }
    // Passing the count just read ends the wait as soon as the write thread pops a block, or else
    // after 20 ms.
    waitForCountChange(queuedBytes_.load(), 20);
  }
  if (expired) {
    Logger::log(kLog, LOG_ERROR, "mwoWriteData() Buffer never freed space, notify spooler 0 bytes written");
    return;
  }
  auto block = std::make_shared<Packet>(bytes, length);
  {
    std::lock_guard<std::mutex> q(queueLock_);
    queue_.push_back(std::move(block));
  }
  {
    std::lock_guard<std::mutex> c(countLock_);
    queuedBytes_ += length;
  }
  // The signal is released after the count is raised, so a woken thread finds the bytes already
  // counted.
  releaseSendSignal();
  if (device != nullptr) {
    device->keepLastDataBytes(bytes, length);
    if (endsJob(device->lastDataBytes())) {
      Logger::log(kLog, LOG_INFO, "mwoWriteData() Last byte detected");
      // Once set, finishing_ is not cleared anywhere here. From then on the thread drains without
      // waiting for signals.
      finishing_ = true;
      endOfJobSeen_ = true;
    }
  }
  if (written != nullptr) *written = length;
  Logger::log(kLog, LOG_TRACE, "mwoWriteData() wrote: %d bytes", static_cast<int>(length));
  Logger::log(kLog, LOG_TRACE, "mwoWriteData() Exiting");
}

void MWOComponent::writeThread() {
  Logger::log(kLog, LOG_TRACE, "writeThread() Entering");
  while (running_) {
    // In finishing mode the thread sends until the queue is empty or the job is cancelled, then
    // only naps between rounds.
    if (finishing_) {
      Logger::log(kLog, LOG_DETAIL, "writeThread() Finishing the print");
      while (queuedBytes_ > 0 && !cancelled_) doTheWrite();
    } else if (waitSendSignal(50)) {
      Logger::log(kLog, LOG_DETAIL, "writeThread() Received the send event");
      Logger::log(kLog, LOG_DETAIL, "writeThread() Data Queue Size: %d", static_cast<int>(queuedBytes_.load()));
      if (!cancelled_) {
        while (queuedBytes_ > 0) {
          Logger::log(kLog, LOG_DETAIL, "********writeThread() About to do the write");
          doTheWrite();
          Logger::log(kLog, LOG_DETAIL, "********writeThread() Just did the write");
          if (cancelled_) break;
        }
        // After a drain, the nap ends as soon as another block is queued, and continue skips the
        // nap at the end of the loop.
        if (!cancelled_) {
          napUnlessQueued(40);
          continue;
        }
      } else {
        // A signal that arrives after cancellation stops the thread.
        running_ = false;
      }
    }
    napUnlessQueued(40);
  }
  Logger::log(kLog, LOG_TRACE, "writeThread() Exiting");
  threadEnded_.succeed();
}

void MWOComponent::doTheWrite() {
  Logger::log(kLog, LOG_DETAIL, "doTheWrite() Entering");
  std::shared_ptr<Packet> block;
  {
    std::lock_guard<std::mutex> q(queueLock_);
    // The block is only peeked at. It stays queued and counted until all of its bytes are sent.
    if (!queue_.empty()) block = queue_.front();
  }
  TarnDevice* device = device_.load();
  if (block == nullptr || device == nullptr) return;
  const DWORD size = static_cast<DWORD>(block->size());
  // currentIndex_ carries over between calls, so a block that was cut short resumes at its offset.
  DWORD remaining = currentIndex_ < size ? size - currentIndex_ : 0;
  const int h = static_cast<int>(device->portHandle());
  Logger::log(kLog, LOG_DETAIL, "PortHandle=%d:write() : printData >  TARN_MAX_PRINT_PKT_SIZE (%d) bytes", h,
              static_cast<int>(kMaxPrintPacket));
  while (remaining >= 1 && !cancelled_) {
    Logger::log(kLog, LOG_DETAIL, "doTheWrite: About to write w/ Current Index:%d", static_cast<int>(currentIndex_));
    DWORD written = 0;
    DWORD rc = device->writePrintData(block->data() + currentIndex_, remaining, &written);
    // The clamp keeps a device that reports more than it was asked for from pushing the offset
    // past the block.
    written = std::min(written, remaining);
    if (written == 0) {
      Logger::log(kLog, LOG_DETAIL, "ERROR: PortHandle=%d,doTheWrite(): channel->send() error:%d, bytesWritten:%d", h,
                  static_cast<int>(rc), 0);
      Logger::log(kLog, LOG_DETAIL, "ERROR: Current Index:%d", static_cast<int>(currentIndex_));
      // After a write of 0 bytes, one extra send signal is posted per failing stretch so the
      // thread retries without new data. It then pauses about one second (20 × 50 ms) unless the
      // job is cancelled.
      if (!retryPosted_) {
        releaseSendSignal();
        retryPosted_ = true;
      }
      for (int i = 0; i < 20 && !cancelled_; ++i) Sleep(50);
    }
    // retryPosted_ is cleared only when a write sends everything that remained.
    if (written == remaining) retryPosted_ = false;
    Logger::log(kLog, LOG_DETAIL, "PortHandle=%d,write() : wrote %d bytes", h, static_cast<int>(written));
    Logger::log(kLog, LOG_PACKET, "PortHandle=%d,Sent: %d bytes of data ", h, static_cast<int>(written));
    currentIndex_ += written;
    if (currentIndex_ >= size) {
      std::lock_guard<std::mutex> q(queueLock_);
      // A flush may have emptied the queue meanwhile; only a block still
      // queued is counted off.
      if (!queue_.empty() && queue_.front() == block) {
        queue_.pop_front();
        {
          std::lock_guard<std::mutex> c(countLock_);
          queuedBytes_ -= std::min<DWORD>(size, queuedBytes_.load());
        }
        countChanged_.notify_all();
      }
      // The offset is reset even when a flush removed the block, so the next block starts from its
      // first byte.
      currentIndex_ = 0;
    }
    remaining -= written;
  }
  Logger::log(kLog, LOG_DETAIL, "doTheWrite() Exiting");
}

void MWOComponent::waitForCountChange(DWORD seen, DWORD ms) {
  std::unique_lock<std::mutex> c(countLock_);
  countChanged_.wait_for(c, std::chrono::milliseconds(ms), [&] { return queuedBytes_.load() != seen; });
}

void MWOComponent::printLastBuffer() {
  Logger::log(kLog, LOG_TRACE, "printLastBuffer() Entering");
  // Drains only while the thread runs and the data held an end of job. Otherwise it returns and
  // leaves the queue as it is.
  if (!running_) {
    Logger::log(kLog, LOG_INFO,
                "v():  Not flushing, we are NOT running the write thread, not printing the last buffer");
    return;
  }
  if (!endOfJobSeen_) {
    Logger::log(kLog, LOG_INFO, "v():  Not flushing, we are NOT in an EOJ condition, not printing the last buffer");
    return;
  }
  while (busy_) Sleep(10);
  if (!cancelled_) finishing_ = true;
  TarnDevice* device = device_.load();
  const DWORD stallMs = device != nullptr ? device->services().drainStallMs : 60000;
  DWORD lastQueued = queuedBytes_.load();
  std::int64_t lastProgress = nowMs();
  // Progress means a change in the queued count. With a stall time of 60000 ms, a count stuck at
  // 8192 for a minute ends the wait and cancels the job.
  while (queuedBytes_ > 0) {
    if (device != nullptr && device->channelLost()) {
      Logger::log(kLog, LOG_INFO, "printLastBuffer() the channel is lost, %u bytes not printed",
                  static_cast<unsigned>(queuedBytes_.load()));
      cancelled_ = true;
      break;
    }
    const DWORD queued = queuedBytes_.load();
    if (queued != lastQueued) {
      lastQueued = queued;
      lastProgress = nowMs();
    } else if (nowMs() - lastProgress >= stallMs) {
      Logger::log(kLog, LOG_INFO, "printLastBuffer() the printer took nothing for %u ms, %u bytes not printed",
                  static_cast<unsigned>(stallMs), static_cast<unsigned>(queued));
      cancelled_ = true;
      break;
    }
    waitForCountChange(queued, 100);
  }
  // The thread is stopped and given 50 ms, then whatever remains is dropped. A null device_ makes
  // doTheWrite return without sending and portHandle return 0.
  running_ = false;
  Sleep(50);
  dropQueuedBlocks();
  device_ = nullptr;
  Logger::log(kLog, LOG_TRACE, "printLastBuffer() Exiting");
}

void MWOComponent::flushBuffer() {
  Logger::log(kLog, LOG_TRACE, "flushBuffer() Entering");
  if (!endOfJobSeen_) {
    Logger::log(kLog, LOG_INFO, "flushBuffer():  Not flushing, we are NOT in an EOJ condition");
    return;
  }
  if (cancelled_) Logger::log(kLog, LOG_INFO, "flushBuffer() Already cancelling the job?");
  while (busy_) Sleep(10);
  busy_ = true;
  // The thread stops at its next check. If blocks remain, it gets up to 30 s to signal its end
  // before the queue is dropped.
  cancelled_ = true;
  running_ = false;
  bool queued;
  {
    std::lock_guard<std::mutex> q(queueLock_);
    queued = !queue_.empty();
  }
  // threadEnded_ is set only as writeThread returns.
  if (queued && !threadEnded_.wait(kThreadEndWaitMs)) Sleep(50);
  dropQueuedBlocks();
  busy_ = false;
  Logger::log(kLog, LOG_TRACE, "flushBuffer() Exiting");
}

void MWOComponent::setStopPrint() {
  Logger::log(kLog, LOG_TRACE, "setStopPrint() Entering");
  // Only the flags change here. The queue is left as it is, and later mwoWriteData calls report 0
  // bytes written.
  running_ = false;
  cancelled_ = true;
  Logger::log(kLog, LOG_TRACE, "setStopPrint() Exiting");
}

}  // namespace qul::netdevice
