/*
 * Encodes and decodes the adapter's 14-byte packet header, converts MACs between text and bytes,
 * and builds the set-address request. Multi-byte fields go through the big-endian put and get
 * helpers.
 */
#include "server/transport/tarn_wire.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/base/ascii.h"

namespace qul::transport::tarnwire {

void writeHeader(BYTE* out, WORD type, BYTE sequence, WORD payloadLength) {
  std::memcpy(out, "HBN1", 4);
  putWord(out + 4, type);
  out[6] = sequence;
  // The sub-sequence byte and the four bytes at 8 to 11 are always zero on packets built here.
  out[7] = 0;
  std::memset(out + 8, 0, 4);
  putWord(out + 12, payloadLength);
}

Packet makePacket(WORD type, BYTE sequence, const BYTE* payload, std::size_t length) {
  Packet p(kHeaderSize + length, 0);
  writeHeader(p.data(), type, sequence, static_cast<WORD>(length));
  if (length > 0) std::memcpy(p.data() + kHeaderSize, payload, length);
  return p;
}

bool readHeader(const BYTE* bytes, std::size_t length, Header* header) {
  if (length < kHeaderSize) return false;
  header->type = getWord(bytes + 4);
  header->sequence = bytes[6];
  header->subSequence = bytes[7];
  header->payloadLength = getWord(bytes + 12);
  return true;
}

bool macFromText(const std::string& text, BYTE mac[6]) {
  if (text.size() != 12) return false;
  for (int i = 0; i < 6; ++i) {
    int hi = ascii::hexDigitValue(text[2 * i]);
    int lo = ascii::hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Each pair of digits makes one byte, high digit first: "a5" gives 0xA5.
    mac[i] = static_cast<BYTE>(hi * 16 + lo);
  }
  return true;
}

std::string macText(const BYTE mac[6]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(kDigits[mac[i] >> 4]);
    out.push_back(kDigits[mac[i] & 0x0F]);
  }
  return out;
}

bool makeSetAddress(const std::string& macTextIn, const std::string& addressText,
                    const std::string& nickname, Packet* out) {
  BYTE mac[6];
  in_addr address{};
  // inet_pton accepts only a dotted-decimal IPv4 address and returns 1 on success, 0 for malformed
  // text.
  if (!macFromText(macTextIn, mac) || ::inet_pton(AF_INET, addressText.c_str(), &address) != 1) {
    return false;
  }
  // The 40 bytes hold the header at 0 to 13, the MAC at 14 to 19, the address at 20 to 23 and the
  // nickname at 24 to 38. Capping the nickname at 15 keeps byte 39 zero, and the payload length is
  // 26.
  Packet p(kSetAddressSize, 0);
  writeHeader(p.data(), kSetAddress, 0, kSetAddressSize - kHeaderSize);
  std::memcpy(p.data() + 14, mac, 6);
  std::memcpy(p.data() + 20, &address.s_addr, 4);  // already network order
  std::memcpy(p.data() + 24, nickname.data(), std::min<std::size_t>(nickname.size(), 15));
  *out = std::move(p);
  return true;
}

}  // namespace qul::transport::tarnwire
