// The status block an adapter reports for its printer (the device status
// payload of its status reply, also the identification block discovery
// reads): a 5-byte header, 50 E0 81 00 F0 or 40 E0 81 00 FF, a big-endian
// count of entries, then the entries one after another, each a big-endian
// key (2 bytes), a length (1 byte) and that many data bytes. The block comes
// from the network: nothing beyond its size is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qul::protocol {

constexpr std::size_t kStatusHeaderSize = 5;
constexpr std::uint8_t kStatusHeaderA[kStatusHeaderSize] = {0x50, 0xE0, 0x81, 0x00, 0xF0};
constexpr std::uint8_t kStatusHeaderB[kStatusHeaderSize] = {0x40, 0xE0, 0x81, 0x00, 0xFF};
constexpr std::size_t kStatusEntriesOffset = 7;   // after the header and the count
constexpr std::size_t kStatusEntryHeaderSize = 3;

// Keys of the entries.
constexpr std::uint16_t kModelEntryKey = 0x0013;   // the printer model id (vid-pid): 4 bytes, big-endian
constexpr std::uint16_t kInkEntryKey = 0x0021;     // the printer's ink record (ink_record.h)

struct StatusEntry {
  std::uint16_t key = 0;
  std::size_t offset = 0;      // of its data, in the block
  std::size_t length = 0;      // as its length byte says
  std::size_t available = 0;   // of those, the data bytes the block holds
  bool whole() const { return available == length; }
};

struct StatusBlock {
  bool known = false;                 // the header is one of the two, and the count follows it
  std::size_t count = 0;              // the entries the block announces
  std::vector<StatusEntry> entries;   // in order; the list ends with the first entry cut short
  // The index of the first entry the block does not hold whole (count when
  // every announced entry is whole).
  std::size_t firstCutShort() const;
  bool complete() const { return known && firstCutShort() == count; }
};

// The block's header and entries; a block with another header is not known
// and has no entries.
StatusBlock parseStatusBlock(const std::uint8_t* block, std::size_t size);

// The model id from the first entry with the model key: its first four data
// bytes, big-endian, whatever its length byte says, as long as the block
// holds them. None when the header is unknown, no counted entry before the
// first one cut short has the key, or the block ends inside the id.
std::optional<std::uint32_t> modelIdFromStatusBlock(const std::uint8_t* block, std::size_t size);

}  // namespace qul::protocol
