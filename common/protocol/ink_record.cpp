/*
 * Classifies cartridge codes by exact match against the cart constants. It combines the levels of
 * multi-ink cartridges into one level. It also copies the ink record out of a status block, using
 * the entry list from parseStatusBlock.
 */
#include "common/protocol/ink_record.h"

#include "common/protocol/status_block.h"

namespace qul::protocol {

// A code counts only when it equals a constant exactly; a code in between, such as 49, is none of
// them.
bool isBlackCartridge(int code) { return code == cart::kBlack || code == cart::kBlackLow || code == cart::kBlackHigh; }
bool isColorCartridge(int code) { return code == cart::kColor || code == cart::kColorLow || code == cart::kColorHigh; }
bool isPhotoCartridge(int code) { return code == cart::kPhoto; }
bool isHighYield(int code) { return code == cart::kBlackHigh || code == cart::kColorHigh; }
bool isLowYield(int code) { return code == cart::kBlackLow || code == cart::kColorLow; }
bool isValidCartridge(int code) { return isBlackCartridge(code) || isColorCartridge(code) || isPhotoCartridge(code); }

Cartridge cartridgeOf(int code) {
  // Invalid and missing are tested first. A code matching no class also ends as unknown.
  if (code == cart::kInvalid) return Cartridge::kUnknown;
  if (code == cart::kMissing) return Cartridge::kMissing;
  if (isBlackCartridge(code)) return Cartridge::kBlack;
  if (isPhotoCartridge(code)) return Cartridge::kPhoto;
  if (isColorCartridge(code)) return Cartridge::kColor;
  return Cartridge::kUnknown;
}

// The running result is replaced by the next ink when that ink is lower or above 100. For
// 40/30/20: m = 30, then 20. For 40/30/101 the result is 101. For 101/30/20 the 101 in the first
// ink gives way to 30, then 20. A negative level is lower, so it wins: 40/-1/20 gives -1.
int colorLevel(const INKINFO& ink) {
  const int m = ink.InkPercent3 < ink.InkPercent2 || ink.InkPercent3 > 100 ? ink.InkPercent3 : ink.InkPercent2;
  return ink.InkPercent4 < m || ink.InkPercent4 > 100 ? ink.InkPercent4 : m;
}

int photoLevel(const INKINFO& ink) {
  // For 35/15 this gives 15; for 35/120 it gives 120.
  return ink.InkPercent7 < ink.InkPercent6 || ink.InkPercent7 > 100 ? ink.InkPercent7 : ink.InkPercent6;
}

std::optional<INKINFO> inkFromStatusBlock(const std::uint8_t* block, std::size_t size) {
  for (const StatusEntry& entry : parseStatusBlock(block, size).entries) {
    // The entry list ends with the first entry cut short. An ink entry before that entry is
    // returned first; one after it is never reached.
    if (!entry.whole()) return std::nullopt;   // an entry cut short: the block is not trusted
    if (entry.key != kInkEntryKey) continue;
    // An ink entry shorter than 10 bytes gives none instead of reading past its data.
    if (entry.length < kInkEntrySize) return std::nullopt;
    const std::uint8_t* data = block + entry.offset;
    INKINFO ink{};
    ink.InkStyle = data[0];
    std::int32_t* levels[7] = {&ink.InkPercent1, &ink.InkPercent2, &ink.InkPercent3, &ink.InkPercent4,
                               &ink.InkPercent5, &ink.InkPercent6, &ink.InkPercent7};
    // Each byte widens to an int32, so 0xFF reads as 255, which is above 100. Bytes after the
    // tenth are ignored, and fields the entry does not fill stay 0 from INKINFO{}.
    for (int l = 0; l < 7; ++l) *levels[l] = data[1 + l];
    ink.iLogCartID1 = data[8];
    ink.iLogCartID2 = data[9];
    return ink;
  }
  return std::nullopt;
}

}  // namespace qul::protocol
