// Drawing the stand-in pictures of the utility's resource modules: a small
// RGB canvas written out as a 24-bit Windows BMP. Pure green (0, 255, 0) is
// the colour the utility leaves out when it draws a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qul::resmod {

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kSeeThrough{0, 255, 0};

class Picture {
 public:
  Picture(int w, int h, Colour fill) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h), fill) {}
  int width() const { return w_; }
  int height() const { return h_; }
  void rect(int x, int y, int w, int h, Colour c) {
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) set(i, j, c);
    }
  }
  void frame(int x, int y, int w, int h, Colour c) {
    rect(x, y, w, 1, c);
    rect(x, y + h - 1, w, 1, c);
    rect(x, y, 1, h, c);
    rect(x + w - 1, y, 1, h, c);
  }
  // A vertical blend from `top` to `bottom` over the rectangle.
  void gradient(int x, int y, int w, int h, Colour top, Colour bottom) {
    for (int j = 0; j < h; ++j) {
      const double t = h > 1 ? static_cast<double>(j) / (h - 1) : 0;
      const Colour c{mix(top.r, bottom.r, t), mix(top.g, bottom.g, t), mix(top.b, bottom.b, t)};
      rect(x, y + j, w, 1, c);
    }
  }
  void set(int x, int y, Colour c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[static_cast<std::size_t>(y * w_ + x)] = c;
  }

  // The picture as a BMP file (bottom-up rows of blue, green, red, padded to four bytes).
  std::string bmp() const {
    const int stride = (w_ * 3 + 3) & ~3;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(stride * h_);
    std::string out;
    auto u16 = [&out](unsigned v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>((v >> 8) & 0xFF); };
    auto u32 = [&u16](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    out += "BM";
    u32(54 + dataSize);
    u32(0);
    u32(54);
    u32(40);
    u32(static_cast<std::uint32_t>(w_));
    u32(static_cast<std::uint32_t>(h_));
    u16(1);
    u16(24);
    u32(0);
    u32(dataSize);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    for (int y = h_ - 1; y >= 0; --y) {
      for (int x = 0; x < w_; ++x) {
        const Colour c = px_[static_cast<std::size_t>(y * w_ + x)];
        out += static_cast<char>(c.b);
        out += static_cast<char>(c.g);
        out += static_cast<char>(c.r);
      }
      out.append(static_cast<std::size_t>(stride - w_ * 3), '\0');
    }
    return out;
  }

 private:
  static std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(a + (b - a) * t + 0.5);
  }
  int w_;
  int h_;
  std::vector<Colour> px_;
};

}  // namespace qul::resmod
