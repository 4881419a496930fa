/*
 * Runs one NPA request and reply at a time and buffers what the receive thread hands over: replies
 * and status payloads each go to their own bounded deque behind their own mutex and signal.
 * exchange takes the recursive NPA lock, translates, drops stale replies, clears the reply signal,
 * sends, then waits for a queued reply the translator confirms against the request. queueReply and
 * queuePayload push a copy and set their signal; takeStatusPayload pops the oldest payload.
 */
#include "server/netdevice/npa_exchange.h"

#include <string>

#include "common/log/logger.h"

namespace qul::netdevice {

using namespace transport;

namespace {

constexpr const char* kLog = "TarnDevice";
constexpr DWORD ERROR_CONNECTION_UNAVAIL = 1201;
constexpr DWORD kResponseTimeoutMs = 10000;   // only printed in the reply time-out line
// The receive thread queues what the adapter sends until a caller takes it;
// an adapter that floods replies nobody asked for must not grow the queues
// without end: the oldest entries give way.
constexpr std::size_t kMaxQueuedReplies = 64;
constexpr std::size_t kMaxQueuedPayloads = 16;

// The deques own their entries, so each queued packet is a new one with the same bytes and
// metadata, and the caller's packet is left as it was.
std::unique_ptr<Packet> copyOf(const Packet& packet) {
  auto copy = std::make_unique<Packet>(packet.data(), packet.size());
  copy->copyMetadataFrom(packet);
  return copy;
}

}  // namespace

NpaExchange::NpaExchange(const DeviceIdentity& identity, DWORD replyTimeoutMs)
    : identity_(identity), replyTimeoutMs_(replyTimeoutMs) {
  payloadSignal_.reset();
  replySignal_.reset();
}

NpaExchange::~NpaExchange() {
  try {
    {
      std::lock_guard<std::mutex> g(payloadLock_);
      payloads_.clear();
    }
    std::lock_guard<std::mutex> g(replyLock_);
    replies_.clear();
    replyCount_ = 0;
  } catch (const std::exception&) {
    Logger::log(kLog, LOG_ERROR, "TarnDevice:Exception in cleaning up containers\n");
  }
}

// Replies still queued when a new exchange starts answer nothing that can
// still be asked (an earlier exchange gave up on them, or they are repeats).
void NpaExchange::drainStaleReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  for (auto it = replies_.begin(); it != replies_.end();) {
    // Alert-class entries stay queued. replyCount_ only drops while above zero, so it can't wrap.
    if (NpaTranslator::isAlertClass((*it)->data(), (*it)->size())) {
      ++it;
      continue;
    }
    Logger::logText(kLog, LOG_INFO, "PortHandle=" + std::to_string(handle()) + ": dropping a stale reply " + hexText(**it));
    it = replies_.erase(it);
    if (replyCount_ > 0) --replyCount_;
  }
}

DWORD NpaExchange::exchange(NpaTransportChannel* stack, NpaCommand& command) {
  // Recursive because callers such as exchangeNPAData already hold it. It is held to the end, so
  // two callers' requests and replies never interleave.
  std::lock_guard<std::recursive_mutex> npa(npaLock_);
  DWORD rc = NpaTranslator::translate(command);
  if (rc != ERROR_SUCCESS) {
    Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa() exit deviceHandle=%u rc=%u", static_cast<unsigned>(handle()),
                static_cast<unsigned>(rc));
    return rc;
  }
  // Stale replies go and the signal is cleared before the send, so only something queued after
  // that can wake the wait; clearing after the send could erase the signal of a reply that came
  // back quickly.
  drainStaleReplies();
  replySignal_.reset();
  if (stack != nullptr) {
    DWORD written = 0;
    rc = stack->send(command.bytes.data(), static_cast<DWORD>(command.bytes.size()), &written);
    if (rc != ERROR_SUCCESS) {
      Logger::log(kLog, LOG_ERROR, "PortHandle=%d: channel->send() failed with rc:%d ", handle(), static_cast<int>(rc));
      return rc;
    }
    Logger::logText(kLog, LOG_PACKET, "Sent:" + hexText(command.bytes.data(), command.bytes.size()));
  }
  // command.reply is an empty packet here, never null.
  if (command.expectation != EXPECT_REPLY) {
    command.reply = std::make_unique<Packet>(std::size_t{0}, BYTE{0});
    return rc;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:we EXPECT_REPLY for this npacmd", handle());
  std::unique_ptr<Packet> reply = receiveNonPayloadAsync(command.bytes);
  if (reply != nullptr) {
    Logger::logText(kLog, LOG_INFO, "sendReceiveNpa() reply is " + hexText(*reply));
    command.reply = std::move(reply);
    rc = ERROR_SUCCESS;
  } else {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:SendAndReceive() : No Npa Cmd", handle());
    rc = ERROR_CONNECTION_UNAVAIL;
  }
  Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa exit rc=%u", static_cast<unsigned>(rc));
  return rc;
}

// At most two waits of replyTimeoutMs_ each, and a wait that times out ends the search at once.
// After a wake-up, alerts are skipped, mismatches are dropped and the first confirmed match is
// returned; with no match the signal is cleared and the second wait follows. Example: a late reply
// to an earlier request wakes the first wait and is dropped, and the real reply wakes the second.
std::unique_ptr<Packet> NpaExchange::receiveNonPayloadAsync(const std::vector<BYTE>& request) {
  for (int wait = 0; wait < 2; ++wait) {
    if (!replySignal_.wait(replyTimeoutMs_)) {
      Logger::log(kLog, LOG_ERROR, "PortHandle=%d:receiceNonPayloadAsync(): timed out after %d ms", handle(),
                  static_cast<int>(kResponseTimeoutMs));
      return nullptr;
    }
    std::lock_guard<std::mutex> g(replyLock_);
    for (auto it = replies_.begin(); it != replies_.end();) {
      Packet& r = **it;
      DWORD verdict = NpaTranslator::confirm(request.data(), request.size(), r.data(), r.size());
      if (verdict == NPA_ALERT) {
        ++it;
        continue;
      }
      if (verdict != NPA_MATCH) {
        Logger::logText(kLog, LOG_INFO, "receiveNonPayloadAsync() wrong resp cleanup " + hexText(r));
        it = replies_.erase(it);
        if (replyCount_ > 0) --replyCount_;
        continue;
      }
      std::unique_ptr<Packet> copy = copyOf(r);
      Logger::log(kLog, LOG_INFO, "PortHandle=%d:receiveNonPayloadAsync(right resp) cleaningup:", handle());
      replies_.erase(it);
      if (replyCount_ > 0) --replyCount_;
      replySignal_.reset();
      return copy;
    }
    replySignal_.reset();
  }
  return nullptr;
}

void NpaExchange::queueReply(const Packet& packet) {
  {
    std::lock_guard<std::mutex> g(replyLock_);
    // At the cap of 64 the oldest entry gives way and the size stays 64, so replyCount_ is left
    // unchanged; below the cap the count grows with the deque.
    if (replies_.size() >= kMaxQueuedReplies) {
      Logger::logText(kLog, LOG_INFO, "PortHandle=" + std::to_string(handle()) +
                                           ": too many unasked replies, dropping " + hexText(*replies_.front()));
      replies_.pop_front();
    } else {
      ++replyCount_;
    }
    replies_.push_back(copyOf(packet));
  }
  replySignal_.succeed();
}

void NpaExchange::queuePayload(const Packet& packet) {
  {
    std::lock_guard<std::mutex> g(payloadLock_);
    if (payloads_.size() >= kMaxQueuedPayloads) payloads_.pop_front();
    payloads_.push_back(copyOf(packet));
  }
  payloadSignal_.succeed();
}

std::unique_ptr<Packet> NpaExchange::takeStatusPayload(DWORD timeoutMs) {
  // The wait's result is not used: the deque is checked either way, so a payload queued just as
  // the wait timed out is still taken. The signal is cleared only when the deque is empty.
  payloadSignal_.wait(timeoutMs);
  std::lock_guard<std::mutex> g(payloadLock_);
  if (payloads_.empty()) {
    payloadSignal_.reset();
    return nullptr;
  }
  std::unique_ptr<Packet> p = std::move(payloads_.front());
  payloads_.pop_front();
  return p;
}

void NpaExchange::dropPayloads() {
  std::lock_guard<std::mutex> g(payloadLock_);
  payloads_.clear();
}

std::size_t NpaExchange::queuedReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  return replies_.size();
}

std::size_t NpaExchange::queuedPayloads() {
  std::lock_guard<std::mutex> g(payloadLock_);
  return payloads_.size();
}

}  // namespace qul::netdevice
