// The printer's ink record (INKINFO) and its cartridge identity codes, as the
// printer reports them and the utility's ink display and the CUPS backend
// read them. In the adapter's status block (status_block.h) the record is the
// entry with the ink key: InkStyle, InkPercent1 to InkPercent7, iLogCartID1
// and iLogCartID2, one byte each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qul::protocol {

// Twenty int32 fields, in this order.
struct INKINFO {
  std::int32_t InkStyle;        // 1 four separate inks, 2 two cartridges, else one cartridge
  std::int32_t InkPercent1;     // black; 0..100, anything else is unknown
  std::int32_t InkPercent2;     // colour cartridge, first colour
  std::int32_t InkPercent3;     // second colour
  std::int32_t InkPercent4;     // third colour
  std::int32_t InkPercent5;     // reserved
  std::int32_t InkPercent6;     // photo cartridge, first light colour
  std::int32_t InkPercent7;     // second light colour
  std::int32_t iChangedCartCount1;
  std::int32_t iChangedCartCount2;
  std::int32_t iLogCartID1;
  std::int32_t iLogCartID2;
  std::int32_t iPhysCartID1;
  std::int32_t iPhysCartID2;
  std::int32_t iSavedCartID1;
  std::int32_t iSavedCartID2;
  std::int32_t iRes7;
  std::int32_t iRes8;
  std::int32_t iRes9;
  std::int32_t iRes10;
};
static_assert(sizeof(INKINFO) == 80);

// Cartridge identity codes.
namespace cart {
constexpr int kInvalid = 16;
constexpr int kMissing = 32;
constexpr int kBlack = 48;
constexpr int kBlackLow = 53;
constexpr int kBlackHigh = 64;
constexpr int kColor = 80;
constexpr int kColorLow = 85;
constexpr int kColorHigh = 96;
constexpr int kPhoto = 112;
}  // namespace cart

bool isBlackCartridge(int code);
bool isColorCartridge(int code);
bool isPhotoCartridge(int code);   // black and two light colours
bool isHighYield(int code);
bool isLowYield(int code);
bool isValidCartridge(int code);   // black, colour or photo

// What a cartridge code stands for: an invalid code and any code that is no
// cartridge are unknown.
enum class Cartridge { kBlack, kColor, kPhoto, kMissing, kUnknown };
Cartridge cartridgeOf(int code);

// The level of the colour cartridge: the lowest of its three inks, where a
// level above 100 wins (and so shows unknown).
int colorLevel(const INKINFO& ink);
// The level of the photo cartridge, by the same rule over its two inks.
int photoLevel(const INKINFO& ink);

// The ink entry's size in the status block.
constexpr std::size_t kInkEntrySize = 10;
// The ink record of a status block; none when the block has no whole ink
// entry of at least kInkEntrySize bytes before its first entry cut short.
// Fields the entry does not carry are 0.
std::optional<INKINFO> inkFromStatusBlock(const std::uint8_t* block, std::size_t size);

}  // namespace qul::protocol
