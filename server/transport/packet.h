// The buffer that travels through a channel stack: received datagrams going
// up, protocol packets going down. It owns its bytes and carries the metadata
// the layers stamp on it (sender, receiving channel, status flag, ...).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::transport {

class Packet {
 public:
  // `size` bytes, each `fill`.
  Packet(std::size_t size, BYTE fill);
  // A copy of `length` bytes at `bytes`.
  Packet(const BYTE* bytes, std::size_t length);

  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Copies every metadata field (not the bytes) from `other`.
  void copyMetadataFrom(const Packet& other);

  // The unread bytes.
  const BYTE* data() const { return buffer_.data() + readPos_; }
  BYTE* data() { return buffer_.data() + readPos_; }
  std::size_t size() const { return buffer_.size() - readPos_; }
  bool empty() const { return size() == 0; }
  // Advances the read position by n bytes (at most to the end).
  void skip(std::size_t n);
  // The byte at `offset` from the read position, or `missing` beyond the end.
  BYTE at(std::size_t offset, BYTE missing = 0) const {
    return offset < size() ? data()[offset] : missing;
  }

  const std::string& text() const { return text_; }
  void setText(std::string text) { text_ = std::move(text); }
  const std::array<BYTE, 6>& mac() const { return mac_; }
  void setMac(const BYTE* mac);

  DWORD peerAddress() const { return peerAddress_; }
  WORD peerPort() const { return peerPort_; }
  void setPeer(DWORD address, WORD port) { peerAddress_ = address; peerPort_ = port; }
  DWORD secondAddress() const { return secondAddress_; }
  WORD secondPort() const { return secondPort_; }
  void setSecond(DWORD address, WORD port) { secondAddress_ = address; secondPort_ = port; }
  DWORD channelDestination() const { return channelDestination_; }
  void setChannelDestination(DWORD address) { channelDestination_ = address; }
  DWORD searchNetwork() const { return searchNetwork_; }
  void setSearchNetwork(DWORD network) { searchNetwork_ = network; }
  bool isStatusPayload() const { return statusPayload_; }
  void setStatusPayload(bool on) { statusPayload_ = on; }
  WORD sequenceNumber() const { return sequenceNumber_; }
  void setSequenceNumber(WORD sn) { sequenceNumber_ = sn; }
  DWORD payloadLength() const { return payloadLength_; }
  void setPayloadLength(DWORD n) { payloadLength_ = n; }

 private:
  std::string text_;
  std::array<BYTE, 6> mac_{};
  DWORD peerAddress_ = 0;
  WORD peerPort_ = 0;
  DWORD secondAddress_ = 0;
  WORD secondPort_ = 0;
  DWORD channelDestination_ = 0;
  DWORD searchNetwork_ = 0;
  bool statusPayload_ = false;
  WORD sequenceNumber_ = 0;
  DWORD payloadLength_ = 0;
  std::vector<BYTE> buffer_;
  std::size_t readPos_ = 0;
};

// Upper-case hexadecimal of `length` bytes, no separators, for log lines.
std::string hexText(const BYTE* bytes, std::size_t length);
inline std::string hexText(const Packet& p) { return hexText(p.data(), p.size()); }

}  // namespace qul::transport
