/*
 * Packets own a copy of their bytes plus a read position that skip advances, so data and size
 * always describe the unread tail. copyMetadataFrom copies the routing and status fields but never
 * the bytes; sequenceNumber_ and payloadLength_ are not among them. hexText renders bytes for
 * logs.
 */
#include "server/transport/packet.h"

#include <algorithm>
#include <cstring>

namespace qul::transport {

Packet::Packet(std::size_t size, BYTE fill) : buffer_(size, fill) {}

Packet::Packet(const BYTE* bytes, std::size_t length) : buffer_(bytes, bytes + length) {}

void Packet::copyMetadataFrom(const Packet& other) {
  text_ = other.text_;
  mac_ = other.mac_;
  peerAddress_ = other.peerAddress_;
  peerPort_ = other.peerPort_;
  secondAddress_ = other.secondAddress_;
  secondPort_ = other.secondPort_;
  channelDestination_ = other.channelDestination_;
  searchNetwork_ = other.searchNetwork_;
  statusPayload_ = other.statusPayload_;
}

// Clamped to the unread size, so readPos_ never passes the end; after a large skip the packet is
// simply empty.
void Packet::skip(std::size_t n) { readPos_ += std::min(n, size()); }

// Copies exactly six bytes, so mac must point at six readable bytes.
void Packet::setMac(const BYTE* mac) { std::memcpy(mac_.data(), mac, mac_.size()); }

// Two digits per byte, high nibble first: 0xA5 becomes "A5".
std::string hexText(const BYTE* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace qul::transport
