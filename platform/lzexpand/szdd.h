// The "SZDD" compressed-file format written by the classic file compressor and
// read by the LZ expansion service.
//
// A file is a 14-byte header followed by an LZSS stream:
//   bytes 0-7   magic 53 5A 44 44 88 F0 27 33 ("SZDD" and four fixed bytes)
//   byte  8     compression mode, 'A' (the only one)
//   byte  9     the last character of the original file name (its place in
//               the compressed file's name holds '_'), or 0 when not recorded
//   bytes 10-13 length of the expanded data, unsigned little-endian
// The stream is a sequence of groups: one flag byte, then eight items, one per
// flag bit from the lowest: a set bit is one literal byte, a clear bit is a
// two-byte back-reference b0 b1 to a 4096-byte ring of the bytes produced so
// far: position b0 | (b1 & 0xF0) << 4, length (b1 & 0x0F) + 3. The ring starts
// filled with spaces and its write position at 4096 - 16. The stream may end
// after any whole item.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qul::szdd {

constexpr std::size_t kHeaderSize = 14;
constexpr std::array<std::uint8_t, 8> kMagic = {0x53, 0x5A, 0x44, 0x44, 0x88, 0xF0, 0x27, 0x33};
constexpr std::uint8_t kModeA = 'A';

struct Header {
  std::uint8_t mode = 0;
  char missingChar = 0;          // last character of the original name, 0 when not recorded
  std::uint32_t expandedLength = 0;
};

enum class HeaderCheck {
  NotCompressed,   // does not start with the magic: a plain file
  Truncated,       // starts with at least "SZDD" of the magic but the header is cut short
  UnknownMode,     // a mode other than 'A'
  Valid,
};

// Classifies the first bytes of a file (at least kHeaderSize of them when the
// file has that many) and fills `header` when they form a valid one.
HeaderCheck readHeader(std::span<const std::uint8_t> start, Header* header);

// Expands the stream that follows the header, chunk by chunk. Output is
// handed out in pieces through the sink; nothing is produced beyond the
// declared length.
class Decoder {
 public:
  enum class Status {
    Ok,          // everything so far fits the declared length
    Overlong,    // the stream describes more data than the header declares
  };

  explicit Decoder(std::uint32_t expandedLength);

  // Decodes `input` (the next bytes of the stream) and appends what it
  // produces to `out`. An item split between two chunks is completed by the
  // next call.
  Status feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* out);

  // True when the stream ended cleanly: the declared length was produced and
  // no item was left incomplete.
  bool complete() const;
  std::uint64_t produced() const { return produced_; }

 private:
  bool emit(std::uint8_t byte, std::vector<std::uint8_t>* out);

  std::array<std::uint8_t, 4096> ring_;
  std::uint32_t ringPos_ = 4096 - 16;
  std::uint32_t expectedLength_;
  std::uint64_t produced_ = 0;
  std::uint32_t flags_ = 0;        // remaining flag bits of the current group, with a sentinel bit above them
  bool havePartial_ = false;       // the first byte of a back-reference is waiting for its second
  std::uint8_t partial_ = 0;
  bool overlong_ = false;
};

// Expands a whole compressed file held in memory. True with the expanded data
// in `out` when the file is valid and complete.
bool expand(std::span<const std::uint8_t> file, std::vector<std::uint8_t>* out);

}  // namespace qul::szdd
