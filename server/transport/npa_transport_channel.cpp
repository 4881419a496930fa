/*
 * Sits above a protocol channel and forwards open, close and both send paths to it, returning
 * ERROR_NOT_FOUND when there is no lower channel. Going up, acceptData cuts each received packet
 * into single NPA units. Status payloads go up whole. Every other unit is classed as an alert or a
 * response and goes through reassemble, which keeps one pending buffer per class, so an alert
 * arriving between response fragments leaves the response intact. A complete unit either goes up
 * directly or finishes its class's buffer, and passUp drops anything when no upper channel is
 * attached.
 */
#include "server/transport/npa_transport_channel.h"

#include <algorithm>

#include "common/log/logger.h"
#include "platform/process/process.h"
#include "server/transport/npa_translator.h"
#include "server/transport/tarn_visitor.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "NpaTransportChannel";

// A unit counts as complete unless NpaTranslator::confirm reports ERROR_CONTIUTATION_BIT_SET; any
// other result, including other errors, ends a message.
bool isComplete(const Packet& unit) {
  return NpaTranslator::confirm(unit.data(), unit.size()) != ERROR_CONTIUTATION_BIT_SET;
}
}  // namespace

// The first fragment is kept with its header, so the finished message reuses its start, length and
// class bytes.
PendingNpa::PendingNpa(const Packet& first)
    : bytes_(first.data(), first.data() + first.size()), tick_(GetTickCount()) {}

void PendingNpa::append(const Packet& fragment) {
  // Later fragments add only the bytes after their five-byte header. A fragment of five bytes or
  // fewer adds nothing, so the length field cannot shrink.
  std::size_t added = fragment.size() > 5 ? fragment.size() - 5 : 0;
  if (added > 0) bytes_.insert(bytes_.end(), fragment.data() + 5, fragment.data() + fragment.size());
  if (bytes_.size() >= 3) {
    // The length field is big-endian in bytes 1 and 2. In the tests, f1 says 5; f2 adds 2 (03 04),
    // giving 7; f3 adds 1 (05), giving 8, as in reply3.
    WORD length = static_cast<WORD>(((bytes_[1] << 8) | bytes_[2]) + added);
    bytes_[1] = static_cast<BYTE>(length >> 8);
    bytes_[2] = static_cast<BYTE>(length);
  }
  // Byte 3 takes the newest fragment's flags, so the final fragment's 0x50 replaces the 0x70 of
  // the earlier ones in the test data.
  if (bytes_.size() >= 4 && fragment.size() >= 4) bytes_[3] = fragment.data()[3];
  // Records when the message last grew; tickCount reports it.
  tick_ = GetTickCount();
}

NpaTransportChannel::NpaTransportChannel(std::unique_ptr<Channel> protocol) : Channel(std::move(protocol)) {}

NpaTransportChannel::~NpaTransportChannel() { destroyLower(); }

DWORD NpaTransportChannel::open() {
  Logger::log(kLog, LOG_TRACE, "open(): Entering ....");
  DWORD rc = getLower() != nullptr ? getLower()->open() : ERROR_NOT_FOUND;
  Logger::log(kLog, LOG_TRACE, "open(): returning with rc=%d", static_cast<int>(rc));
  return rc;
}

DWORD NpaTransportChannel::close() {
  Logger::log(kLog, LOG_TRACE, "close(): Entering ....");
  DWORD rc = getLower() != nullptr ? getLower()->close() : ERROR_NOT_FOUND;
  Logger::log(kLog, LOG_TRACE, "close(): returning with rc=%d", static_cast<int>(rc));
  return rc;
}

DWORD NpaTransportChannel::send(const BYTE* bytes, DWORD length, DWORD* written) {
  Logger::log(kLog, LOG_TRACE, "send(): Entering ....");
  DWORD rc = ERROR_NOT_FOUND;
  if (getLower() != nullptr) {
    // Raw bytes use the lower channel's write, not send, so a TarnProtocol below chunks them into
    // acknowledged data packets.
    rc = getLower()->write(bytes, length, written);
  } else if (written != nullptr) {
    *written = 0;
  }
  Logger::log(kLog, LOG_TRACE, "send(): returning with rc=%d", static_cast<int>(rc));
  return rc;
}

DWORD NpaTransportChannel::send(Packet& packet, DWORD* written) {
  if (getLower() == nullptr) {
    if (written != nullptr) *written = 0;
    return ERROR_NOT_FOUND;
  }
  return getLower()->send(packet, written);
}

DWORD NpaTransportChannel::write(const BYTE* bytes, DWORD length, DWORD* written) {
  return send(bytes, length, written);
}

DWORD NpaTransportChannel::acceptVisitor(TarnVisitor* visitor) {
  // Hands the visitor this layer and the notifier at index 0.
  return visitor->atNpaTransportChannel(this, getNotifier(0));
}

void NpaTransportChannel::passUp(Packet& unit) {
  Channel* upper = getUpper();
  if (upper == nullptr) {
    // Nobody attached yet: the packet has no reader.
    Logger::log(kLog, LOG_INFO, "acceptData(): PortHandle:%u, no upper channel, packet dropped", getHandle());
    return;
  }
  upper->acceptData(unit);
}

void NpaTransportChannel::acceptData(Packet& p) {
  const DWORD h = getHandle();
  const bool logging = Logger::isLogging();
  Logger::log(kLog, LOG_TRACE, "acceptData(): Entering ....");
  if (logging) {
    Logger::log(kLog, LOG_INFO, "acceptData(): PortHandle:%u, received pkt: %s", h, hexText(p).c_str());
  }
  // Each pass takes one unit from the front and then skips past it, until the packet's unread
  // bytes run out.
  while (!p.empty()) {
    std::size_t remaining = p.size();
    // Non-status units are cut at the length getFirstResponseLength reports, clamped to what is
    // left. The header A5 00 10 50 03 claims more than the datagram holds, so its 5 bytes go up as
    // they are.
    std::size_t length = p.isStatusPayload()
                             ? remaining
                             : std::min(NpaTranslator::getFirstResponseLength(p.data(), remaining), remaining);
    // Each unit is its own copy with the datagram's metadata, so every split unit keeps the sender
    // and the status flag.
    Packet unit(p.data(), length);
    unit.copyMetadataFrom(p);
    if (length < remaining && logging) {
      Logger::log(kLog, LOG_INFO,
                  "acceptData(): multiple npa pkts in this buffer (*MM*), PortHandle: %u, processing first npa pkt: %s",
                  h, hexText(unit).c_str());
    }
    // The status flag came from the datagram through copyMetadataFrom; such units skip reassembly
    // and are lost when no upper channel is set.
    if (unit.isStatusPayload()) {
      Logger::log(kLog, LOG_INFO, "%u, Received 'STATUS_payload' pkt", h);
      if (Channel* upper = getUpper()) {
        if (logging) {
          Logger::log(kLog, LOG_INFO, "%u, pkt before previous send: %s", h,
                      hexText(unit).c_str());
        }
        upper->acceptData(unit);
        if (logging) {
          Logger::log(kLog, LOG_INFO, "acceptData(): DeviceHandle: %u, pkt after previous send: %s", h,
                      hexText(unit).c_str());
        }
      }
    } else {
      Logger::log(kLog, LOG_INFO, "%u, Received nonpayload data", h);
      // A non-zero result from isAlert routes the unit to the alert slot; anything else is treated
      // as a response.
      if (NpaTranslator::isAlert(unit.data(), unit.size()) != 0) {
        Logger::log(kLog, LOG_INFO, "%u, Received an alert", h);
        reassemble(Kind::kAlert, unit);
      } else {
        Logger::log(kLog, LOG_INFO, "%u, Received a Response", h);
        reassemble(Kind::kResponse, unit);
      }
    }
    // Advancing only after handling is safe because unit owns its bytes.
    p.skip(length);
  }
  Logger::log(kLog, LOG_TRACE, "acceptData(): Exiting ....");
}

void NpaTransportChannel::reassemble(Kind kind, Packet& unit) {
  Slot& slot = kind == Kind::kAlert ? pendingAlert_ : pendingResponse_;
  const char* what = kind == Kind::kAlert ? "alert" : "response";
  const DWORD h = getHandle();
  const bool complete = isComplete(unit);
  // While discarding, every fragment is dropped; the complete one that ends the overlong message
  // is dropped too and clears the flag.
  if (slot.discarding) {
    if (complete) slot.discarding = false;
    Logger::log(kLog, LOG_INFO, "%u, dropped a fragment of an overlong %s", h, what);
    return;
  }
  // With nothing pending, a complete unit goes straight up and an incomplete one starts a buffer.
  if (slot.pending == nullptr) {
    if (complete) {
      Logger::log(kLog, LOG_INFO, "%u, Don't have pending %s, and received complete %s", h, what, what);
      passUp(unit);
    } else {
      Logger::log(kLog, LOG_INFO, "%u, Don't have pending %s, and received in-complete %s", h, what, what);
      slot.pending = std::make_unique<PendingNpa>(unit);
    }
    return;
  }
  Logger::log(kLog, LOG_INFO, "%u, have pending %s, and received %s %s", h, what,
              complete ? "complete" : "in-complete", what);
  slot.pending->append(unit);
  // The size check comes after append, so it sees the grown message. If the fragment that
  // overflowed was the last one, nothing is left to skip; otherwise the remaining fragments are
  // discarded.
  if (slot.pending->size() > PendingNpa::kMaxSize) {
    Logger::log(kLog, LOG_INFO, "acceptData(): PortHandle:%u, pending %s exceeds %u bytes, dropped", h, what,
                static_cast<unsigned>(PendingNpa::kMaxSize));
    slot.pending.reset();
    slot.discarding = !complete;
    return;
  }
  if (!complete) return;
  // whole holds a copy of the buffer, so the slot can be cleared before the message goes up and
  // the next fragment starts a fresh message.
  Packet whole(slot.pending->bytes().data(), slot.pending->size());
  slot.pending.reset();
  passUp(whole);
}

}  // namespace qul::transport
