/*
 * Expands SZDD files. readHeader sorts the leading bytes into plain, cut short, unknown mode or
 * valid. A Decoder built with the declared length then takes the stream after the header in chunks
 * of any size, keeping flag bits, a half-read back-reference and the ring between feed calls. It
 * never produces a byte past the declared length, and complete() checks that the stream stopped
 * exactly there. expand runs both steps on a file held in memory.
 */
#include "platform/lzexpand/szdd.h"

#include <algorithm>

namespace qul::szdd {

HeaderCheck readHeader(std::span<const std::uint8_t> start, Header* header) {
  // A file counts as compressed from its first four bytes on ("SZDD"); one cut
  // short anywhere after them is a damaged compressed file, not a plain one.
  const std::size_t magicBytes = std::min(start.size(), kMagic.size());
  // Fewer than four bytes, or a mismatch within the magic bytes present, means plain: "SZDD plain
  // text" differs at byte 4.
  if (magicBytes < 4 || !std::equal(start.begin(), start.begin() + magicBytes, kMagic.begin())) {
    return HeaderCheck::NotCompressed;
  }
  if (start.size() < kHeaderSize) return HeaderCheck::Truncated;
  header->mode = start[8];
  header->missingChar = static_cast<char>(start[9]);
  header->expandedLength = static_cast<std::uint32_t>(start[10]) | static_cast<std::uint32_t>(start[11]) << 8 |
                           static_cast<std::uint32_t>(start[12]) << 16 | static_cast<std::uint32_t>(start[13]) << 24;
  return header->mode == kModeA ? HeaderCheck::Valid : HeaderCheck::UnknownMode;
}

Decoder::Decoder(std::uint32_t expandedLength) : expectedLength_(expandedLength) { ring_.fill(' '); }

bool Decoder::emit(std::uint8_t byte, std::vector<std::uint8_t>* out) {
  // A byte past the declared length marks the stream overlong, which also ends feed's loop.
  if (produced_ >= expectedLength_) {
    overlong_ = true;
    return false;
  }
  out->push_back(byte);
  ring_[ringPos_] = byte;
  ringPos_ = (ringPos_ + 1) & 0xFFF;
  ++produced_;
  return true;
}

Decoder::Status Decoder::feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* out) {
  std::size_t i = 0;
  while (i < input.size() && !overlong_) {
    if (havePartial_) {
      // Second byte of a back-reference: copy byte by byte, so that a
      // reference overlapping the bytes it produces repeats them.
      const std::uint8_t second = input[i++];
      havePartial_ = false;
      // Bytes F0 F3 give 0xF0 | 0xF00 = 0xFF0, length 3 + 3 = 6.
      std::uint32_t from = partial_ | (static_cast<std::uint32_t>(second & 0xF0) << 4);
      const std::uint32_t length = (second & 0x0Fu) + 3;
      for (std::uint32_t n = 0; n < length; ++n) {
        if (!emit(ring_[from], out)) break;
        from = (from + 1) & 0xFFF;
      }
      continue;
    }
    // The 0x100 sentinel leaves flags_ at 1 after eight shifts, so the next byte starts a group;
    // the initial 0 does the same.
    if (flags_ <= 1) {
      flags_ = 0x100u | input[i++];
      continue;
    }
    const bool literal = (flags_ & 1u) != 0;
    flags_ >>= 1;
    if (literal) {
      emit(input[i++], out);
    } else {
      partial_ = input[i++];
      havePartial_ = true;
    }
  }
  return overlong_ ? Status::Overlong : Status::Ok;
}

bool Decoder::complete() const { return !overlong_ && !havePartial_ && produced_ == expectedLength_; }

bool expand(std::span<const std::uint8_t> file, std::vector<std::uint8_t>* out) {
  Header header;
  if (readHeader(file, &header) != HeaderCheck::Valid) return false;
  Decoder decoder(header.expandedLength);
  // Cleared only after a valid header, so a rejected header leaves `out` untouched.
  out->clear();
  if (decoder.feed(file.subspan(kHeaderSize), out) != Decoder::Status::Ok) return false;
  return decoder.complete();
}

}  // namespace qul::szdd
