// The printer's ink record as the status side of the utility fills it, and the
// codes the ink display works with.
#pragma once

#include "common/protocol/ink_record.h"

namespace qul {

// The record and the cartridge codes are the printer's (common/protocol).
using protocol::INKINFO;
namespace cart = protocol::cart;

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
