/*
 * Runs a stop-and-wait link over a lower datagram channel. open sends an Open control message and
 * waits for acceptStatusReply, which succeeds only when the reported owner is a local interface;
 * the layer then registers with a keep-alive ticker. write cuts data into chunks and sends each as
 * a data packet numbered by sequence_, holding sendLock_ until acceptData's ack or nack answers it
 * through awaitAck. keepAlive sends empty data packets through the same lock and ack path. Adapter
 * data is acknowledged, freed of repeats and passed up without its header. In this file
 * registrationLock_ is never held together with sendLock_.
 */
#include "server/transport/tarn_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/log/logger.h"
#include "server/transport/local_interfaces.h"
#include "server/transport/tarn_visitor.h"
#include "server/transport/tarn_wire.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "TarnProtocol";
}

TarnProtocol::TarnProtocol(std::unique_ptr<Channel> lower) : TarnProtocol(std::move(lower), Timing()) {}

// A missing timer falls back to the process-wide KeepAliveTimer.
TarnProtocol::TarnProtocol(std::unique_ptr<Channel> lower, const Timing& timing)
    : Channel(std::move(lower)), timing_(timing) {
  // The ticker is fixed for the layer's life: registering and unregistering
  // always reach the same one.
  if (timing_.timer == nullptr) timing_.timer = &KeepAliveTimer::instance();
}

TarnProtocol::~TarnProtocol() {
  // Off the ticker first: after unregistering no keep-alive can be running on
  // this layer. Then the lower layers, which ends the receive thread.
  {
    std::lock_guard<std::mutex> g(registrationLock_);
    if (keepAliveId_ != 0) timer().unregisterChannel(keepAliveId_);
    keepAliveId_ = 0;
  }
  destroyLower();
}

KeepAliveTimer& TarnProtocol::timer() const { return *timing_.timer; }

// A control message is a header-only packet with sequence 0; the result is the lower send's return
// code.
DWORD TarnProtocol::sendControl(WORD type) {
  Packet p = tarnwire::makePacket(type, 0, nullptr, 0);
  Channel* lower = getLower();
  if (lower == nullptr) return ERROR_NOT_FOUND;
  DWORD written = 0;
  return lower->send(p, &written);
}

DWORD TarnProtocol::open() {
  Logger::log(kLog, LOG_TRACE, "open() entry");
  // Numbering restarts at 1. openResult_ starts at ERROR_NOT_FOUND, so an open that gets no status
  // reply returns it, while a reply from a foreign owner leaves ERROR_BUSY.
  sequence_ = 1;
  forgetLastAdapterData_ = true;   // a reopened adapter numbers its packets afresh
  openEvent_.reset();
  openResult_ = ERROR_NOT_FOUND;
  DWORD rc = sendControl(tarnwire::kOpen);
  if (rc == ERROR_SUCCESS) {
    // True only when acceptStatusReply saw a local owner and called succeed.
    if (openEvent_.wait(timing_.openTimeoutMs)) {
      std::lock_guard<std::mutex> g(registrationLock_);
      // A repeated open replaces its old registration, so the ticker holds at most one entry for
      // this layer.
      if (keepAliveId_ != 0) timer().unregisterChannel(keepAliveId_);
      keepAliveId_ = timer().registerChannel(this, timing_.keepAlivePeriodMs);
      closed_ = false;
      rc = ERROR_SUCCESS;
    } else {
      rc = openResult_;
    }
  }
  Logger::log(kLog, LOG_TRACE, "open() exit rc=%u", rc);
  return rc;
}

DWORD TarnProtocol::close() {
  Logger::log(kLog, LOG_TRACE, "close() entry");
  closed_ = true;   // before the Close goes out: no data may follow it
  {
    std::lock_guard<std::mutex> g(registrationLock_);
    if (keepAliveId_ != 0) timer().unregisterChannel(keepAliveId_);
    keepAliveId_ = 0;
  }
  resetAck();
  DWORD rc = sendControl(tarnwire::kClose);
  Logger::log(kLog, LOG_TRACE, "close() exit rc=%u", rc);
  // Numbering restarts after close as well, so the next open begins at 1.
  sequence_ = 1;
  return rc;
}

DWORD TarnProtocol::write(const BYTE* bytes, DWORD length, DWORD* written) {
  DWORD total = 0;
  Channel* lower = getLower();
  while (total < length && lower != nullptr) {
    // Chunks are at most kMaxChunk bytes, so a write of two and a half chunks goes out as three
    // packets, each waiting for its own ack.
    DWORD chunk = std::min<DWORD>(length - total, tarnwire::kMaxChunk);
    bool acknowledged = false;
    {
      std::lock_guard<std::mutex> g(sendLock_);
      if (closed_) {
        // The host closed the connection: the adapter no longer expects
        // data on it, and what would be sent now belongs to no open session.
        Logger::log(kLog, LOG_INFO, "write: the connection is closed, %u bytes not sent", length - total);
        break;
      }
      // Only the low eight bits travel on the wire.
      BYTE sn = static_cast<BYTE>(sequence_.load());
      Packet p = tarnwire::makePacket(tarnwire::kData, sn, bytes + total, chunk);
      p.setSequenceNumber(sn);
      p.setPayloadLength(chunk);
      // The ack state is cleared before sending, so an answer that arrives while lower->send runs
      // is not wiped out.
      resetAck();
      Logger::log(kLog, LOG_TRACE, "write: sending packet sn=[%u,0]", sn);
      DWORD sent = 0;
      DWORD rc = lower->send(p, &sent);
      if (rc != ERROR_SUCCESS) Logger::log(kLog, LOG_INFO, "write: send failed rc=%u sn=[%u,0]", rc, sn);
      // A failed send is only logged; it surfaces as a missing ack.
      acknowledged = awaitAck(timing_.ackTimeoutMs);
      // An unacknowledged chunk is not retried. The loop stops, written reports only the
      // acknowledged bytes, and the return is still ERROR_SUCCESS, so callers must compare written
      // with length.
      if (!acknowledged) {
        Logger::log(kLog, LOG_TRACE, "write: send timeout sn=[%u,0]", sn);
      } else {
        // The sequence advances only on an ack and wraps from 255 to 0.
        sequence_ = static_cast<WORD>((sn + 1) & 0xFF);
        total += chunk;
      }
    }
    if (!acknowledged) break;
    // Touched outside the send lock: the ticker holds the timer lock while it
    // waits for the send lock, so taking them the other way round would deadlock.
    std::lock_guard<std::mutex> g(registrationLock_);
    if (keepAliveId_ != 0) timer().touch(keepAliveId_);
  }
  Logger::log(kLog, LOG_TRACE, "write: bytesWritten=%u bytes", total);
  if (written != nullptr) *written = total;
  return ERROR_SUCCESS;
}

void TarnProtocol::resetAck() {
  ackAnswered_.store(false, std::memory_order_release);
  ackEvent_.reset();
}

void TarnProtocol::answerAck(bool success) {
  if (success) {
    ackEvent_.succeed();
  } else {
    ackEvent_.fail();
  }
  ackAnswered_.store(true, std::memory_order_release);
}

// Lets the lower channel read until an answer is recorded or the timeout passes, then waits on
// ackEvent_ for what is left. If 30 of 50 ms are spent, it waits 20; if all are spent, wait(0)
// only checks the current state.
bool TarnProtocol::awaitAck(DWORD timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  if (Channel* lower = getLower()) {
    lower->readUntil([this] { return ackAnswered_.load(std::memory_order_acquire); }, timeoutMs);
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const DWORD left = spent.count() >= timeoutMs ? 0 : timeoutMs - static_cast<DWORD>(spent.count());
  return ackEvent_.wait(left);
}

DWORD TarnProtocol::send(Packet& packet, DWORD* written) {
  Channel* lower = getLower();
  if (lower == nullptr) {
    if (written != nullptr) *written = 0;
    return ERROR_NOT_FOUND;
  }
  return lower->send(packet, written);
}

void TarnProtocol::acceptData(Packet& packet) {
  tarnwire::Header h;
  // A datagram without a valid header is ignored.
  if (!tarnwire::readHeader(packet.data(), packet.size(), &h)) {
    Logger::log(kLog, LOG_INFO, "acceptData() ignored a %u-byte datagram", static_cast<unsigned>(packet.size()));
    return;
  }
  switch (h.type) {
    case tarnwire::kStatusReply: acceptStatusReply(packet); break;
    case tarnwire::kAck:
      Logger::log(kLog, LOG_TRACE, "acceptData() received ack sn=[%u,%u]", h.sequence, h.subSequence);
      acceptAck(h.sequence, h.subSequence);
      break;
    case tarnwire::kNack:
      Logger::log(kLog, LOG_TRACE, "acceptData() received nack sn=[%u,%u]", h.sequence, h.subSequence);
      // A nack fails the pending wait whatever its sequence.
      answerAck(false);
      break;
    case tarnwire::kAdapterData: acceptAdapterData(packet, h.sequence); break;
    default: break;
  }
}

void TarnProtocol::acceptStatusReply(Packet& packet) {
  if (packet.size() < tarnwire::kStatusBodyOffset) {
    // Too short to name an owner: it says nothing about who holds the
    // adapter, so an open keeps waiting for a valid reply.
    Logger::log(kLog, LOG_INFO, "acceptData() ignored a status reply too short (%u bytes)",
                static_cast<unsigned>(packet.size()));
    return;
  }
  // Any well-formed reply first marks the adapter busy; only a local owner turns this into success
  // below.
  openResult_ = ERROR_BUSY;
  const BYTE* b = packet.data();
  DWORD owner = tarnwire::getDword(b + tarnwire::kOwnerOffset);
  const char* nick = reinterpret_cast<const char*>(b + tarnwire::kNicknameOffset);
  // The packet is stamped with the MAC, the nickname (up to kNicknameSize, shorter if a zero byte
  // comes first) and the status flag, then advanced past the header, so the layer above receives
  // only the body as one status unit.
  packet.setMac(b + tarnwire::kMacOffset);
  packet.setText(std::string(nick, strnlen(nick, tarnwire::kNicknameSize)));
  packet.setStatusPayload(true);
  packet.skip(tarnwire::kStatusBodyOffset);
  // The reply goes up before the open event is signalled.
  if (Channel* upper = getUpper()) upper->acceptData(packet);
  if (LocalInterfaces().isLocal(owner)) {
    openResult_ = ERROR_SUCCESS;
    openEvent_.succeed();
  } else {
    openEvent_.fail();
  }
}

// An ack for the current sequence answers a write or a keep-alive. During a keep-alive the
// previous sequence is accepted too; for current 0 that is 255.
void TarnProtocol::acceptAck(BYTE sequence, BYTE /*subSequence*/) {
  WORD current = sequence_;
  if (sequence == current) answerAck(true);
  if (keepAlivePending_) {
    Logger::log(kLog, LOG_TRACE, "acceptData() received ack for keepalive");
    WORD previous = current == 0 ? 255 : static_cast<WORD>(current - 1);
    if (sequence == previous) answerAck(true);
  }
}

void TarnProtocol::acceptAdapterData(Packet& packet, BYTE sequence) {
  // Every adapter data packet is acknowledged to its sender, including repeats and packets with no
  // body.
  Packet ack = tarnwire::makePacket(tarnwire::kHostAck, sequence, nullptr, 0);
  ack.setPeer(packet.peerAddress(), packet.peerPort());
  if (Channel* lower = getLower()) {
    DWORD written = 0;
    DWORD rc = lower->send(ack, &written);
    if (rc != ERROR_SUCCESS) Logger::log(kLog, LOG_INFO, "acceptData() ack send failed rc=%u", rc);
  }
  packet.skip(tarnwire::kHeaderSize);
  // A header-only packet is acknowledged but nothing is delivered.
  if (packet.empty()) return;
  // An adapter sends a data packet again when our acknowledgement got lost;
  // the repeat carries the same sequence number and the same bytes and is
  // not delivered twice.
  if (forgetLastAdapterData_.exchange(false)) lastAdapterData_.reset();
  // A repeat must match in sequence, length and every byte.
  if (lastAdapterData_ != nullptr && lastAdapterSequence_ == sequence && lastAdapterData_->size() == packet.size() &&
      std::equal(packet.data(), packet.data() + packet.size(), lastAdapterData_->data())) {
    Logger::log(kLog, LOG_INFO, "acceptData() dropped a repeated data packet sn=[%u]", sequence);
    return;
  }
  lastAdapterSequence_ = sequence;
  lastAdapterData_ = std::make_unique<Packet>(packet.data(), packet.size());
  // Clearing the status flag makes the NPA layer above split and reassemble these bytes.
  packet.setStatusPayload(false);
  if (Channel* upper = getUpper()) upper->acceptData(packet);
}

// Sends an empty data packet with the current sequence without advancing it; sendLock_ makes it
// take turns with write's chunks.
void TarnProtocol::keepAlive() {
  Logger::log(kLog, LOG_TRACE, "keepAlive() entry");
  bool acknowledged = false;
  {
    std::lock_guard<std::mutex> g(sendLock_);
    BYTE sn = static_cast<BYTE>(sequence_.load());
    Packet p = tarnwire::makePacket(tarnwire::kData, sn, nullptr, 0);
    resetAck();
    keepAlivePending_ = true;
    Logger::log(kLog, LOG_INFO, "keepalive() sending packet sn=[%u,0]", sn);
    if (Channel* lower = getLower()) {
      DWORD written = 0;
      DWORD rc = lower->send(p, &written);
      if (rc != ERROR_SUCCESS) Logger::log(kLog, LOG_INFO, "keepAlive() send failed rc=%u", rc);
    }
    acknowledged = awaitAck(timing_.keepAliveAckTimeoutMs);
    keepAlivePending_ = false;
  }
  if (acknowledged) {
    missedKeepAlives_ = 0;
  } else {
    // The counter stops at 0xFFFF. From the second miss in a row, every further miss notifies
    // upward with an AlertVisitor, until one ack resets the count.
    if (missedKeepAlives_ < 0xFFFF) ++missedKeepAlives_;
    if (missedKeepAlives_ >= 2) {
      Logger::log(kLog, LOG_INFO, "keepAlive() notifying device channel lost");
      AlertVisitor alert;
      alert.setLastLayer(this);
      notifyUp(&alert);
    }
  }
  Logger::log(kLog, LOG_TRACE, "keepAlive() exit");
}

DWORD TarnProtocol::acceptVisitor(TarnVisitor* visitor) {
  return visitor->atTarnProtocol(this, getNotifier(0));
}

}  // namespace qul::transport
