/*
 * Checks the header, reads the announced count, and walks the entries, stopping at the count or at
 * the end of the block. The entry list gives each entry's data offset, so readers such as the
 * model-id lookup never need to re-parse. Fields are big-endian.
 */
#include "common/protocol/status_block.h"

#include <algorithm>

namespace qul::protocol {

std::size_t StatusBlock::firstCutShort() const {
  // Parsing stops at the first entry that is not whole, so only the last entry can be cut short.
  if (!entries.empty() && !entries.back().whole()) return entries.size() - 1;
  return entries.size();
}

StatusBlock parseStatusBlock(const std::uint8_t* block, std::size_t size) {
  StatusBlock parsed;
  if (block == nullptr || size < kStatusEntriesOffset) return parsed;
  if (!std::equal(block, block + kStatusHeaderSize, kStatusHeaderA) &&
      !std::equal(block, block + kStatusHeaderSize, kStatusHeaderB)) {
    return parsed;
  }
  parsed.known = true;
  parsed.count = (std::size_t{block[5]} << 8) | block[6];
  std::size_t at = kStatusEntriesOffset;
  // An entry header that does not fit in the remaining bytes is not recorded.
  while (parsed.entries.size() < parsed.count && at + kStatusEntryHeaderSize <= size) {
    StatusEntry entry;
    entry.key = static_cast<std::uint16_t>((block[at] << 8) | block[at + 1]);
    entry.length = block[at + 2];
    entry.offset = at + kStatusEntryHeaderSize;
    // Since at + 3 <= size, size - offset cannot go below zero.
    entry.available = std::min(entry.length, size - entry.offset);
    parsed.entries.push_back(entry);
    if (!entry.whole()) break;
    at = entry.offset + entry.length;
  }
  return parsed;
}

std::optional<std::uint32_t> modelIdFromStatusBlock(const std::uint8_t* block, std::size_t size) {
  for (const StatusEntry& entry : parseStatusBlock(block, size).entries) {
    if (entry.key != kModelEntryKey) continue;
    // Four bytes are read whatever the length byte says, bounded only by the block size.
    if (entry.offset + 4 > size) return std::nullopt;
    const std::uint8_t* id = block + entry.offset;
    return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
  }
  return std::nullopt;
}

}  // namespace qul::protocol
