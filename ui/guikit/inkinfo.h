// The printer's ink record as the status side of the utility fills it, and the
// codes the ink display works with.
#pragma once

#include <cstdint>

namespace qul {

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

enum CartIDType { PHYSICAL = 0, LOGICAL = 1, SAVED = 2 };
enum CartPosition { POSITION1 = 0, POSITION2 = 1 };

// What a tank shows.
enum InkColor {
  INK_BLACK = 0,
  INK_COLOR1 = 1,
  INK_COLOR2 = 2,
  INK_COLOR3 = 3,
  INK_COLOR_CART = 4,
  INK_PHOTO_CART = 5,
  INK_NO_CART = 6,
  INK_UNKNOWN = 7,
};

enum BmpType { BMP_LARGE = 0, BMP_SMALL = 1 };

}  // namespace qul
