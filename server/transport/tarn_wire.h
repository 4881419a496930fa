// The adapter's packet format: a 14-byte header ("HBN1", type, sequence,
// sub-sequence, reserved, payload length; big-endian) and the bodies of the
// status reply and the set-address request.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/win32.h"
#include "server/transport/packet.h"

namespace qul::transport::tarnwire {

constexpr std::size_t kHeaderSize = 14;
constexpr std::size_t kMaxChunk = 1400;          // user bytes per data packet
constexpr std::size_t kStatusBodyOffset = 50;    // device status payload of a status reply
constexpr std::size_t kSetAddressSize = 40;
constexpr WORD kDefaultAdapterPort = 38184;

// Packet types.
constexpr WORD kDiscover = 0x0001;
constexpr WORD kStatusRequest = 0x0002;
constexpr WORD kOpen = 0x0003;
constexpr WORD kClose = 0x0004;
constexpr WORD kSetAddress = 0x000F;
constexpr WORD kData = 0x0020;
constexpr WORD kHostAck = 0x0050;
constexpr WORD kStatusReply = 0x0000;
constexpr WORD kAck = 0x0030;
constexpr WORD kNack = 0x0031;
constexpr WORD kAdapterData = 0x0040;

// Offsets in a status reply.
constexpr std::size_t kMacOffset = 14;
constexpr std::size_t kOwnerOffset = 26;
constexpr std::size_t kNicknameOffset = 34;
constexpr std::size_t kNicknameSize = 16;

struct Header {
  WORD type = 0;
  BYTE sequence = 0;
  BYTE subSequence = 0;
  WORD payloadLength = 0;
};

// A whole packet: header plus `length` payload bytes.
Packet makePacket(WORD type, BYTE sequence, const BYTE* payload, std::size_t length);
// Writes a header into the first 14 bytes of `out`.
void writeHeader(BYTE* out, WORD type, BYTE sequence, WORD payloadLength);
// False when fewer than 14 bytes are given.
bool readHeader(const BYTE* bytes, std::size_t length, Header* header);

inline WORD getWord(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
inline DWORD getDword(const BYTE* p) {
  return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}
inline void putWord(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}
inline void putDword(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}

// 12 hexadecimal digits (either case, no separators) to 6 bytes; false when malformed.
bool macFromText(const std::string& text, BYTE mac[6]);
// 6 bytes to 12 lower-case hexadecimal digits.
std::string macText(const BYTE mac[6]);

// The 40-byte set-address request: MAC, new address (dotted text), nickname
// cut to 15 characters. False (and no packet) when the MAC or address text is malformed.
bool makeSetAddress(const std::string& macText, const std::string& addressText,
                    const std::string& nickname, Packet* out);

}  // namespace qul::transport::tarnwire
