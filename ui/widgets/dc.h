// A device context to draw resource bitmaps on. The abstract form lets the
// code that decides what is drawn run and be tested without a display; the
// window classes hand their real painting context through it.
#pragma once

#include <string>

#include "platform/resource/resource.h"

namespace qul {

// An RGB colour as the Win32 COLORREF packs it (red in the low byte).
using COLORREF = DWORD;
constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
// The colour every bitmap of the utility treats as see-through.
constexpr COLORREF kTransparentColor = RGB(0, 255, 0);

class CDC {
 public:
  virtual ~CDC() = default;
  // Draws bitmap `id` of `module` with its top-left corner at (x, y), leaving
  // the pixels of colour `transparent` out. False when the bitmap is missing.
  virtual bool DrawBitmap(ModuleBase module, int id, int x, int y, COLORREF transparent) = 0;
  virtual void DrawText(const std::string& text, int x, int y) = 0;
};

}  // namespace qul
