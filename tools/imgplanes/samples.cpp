#include "tools/imgplanes/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qul::imgplanes {

namespace {

uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5); }

void put(RgbImage& img, int x, int y, double r, double g, double b) {
  uint8_t* p = img.rgb.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
  p[0] = clampByte(r);
  p[1] = clampByte(g);
  p[2] = clampByte(b);
}

// Eight bands: grey, cyan, magenta, yellow, red, green, blue ramps from white
// to full, then a hue sweep whose lightness falls from top to bottom.
void gradient(RgbImage& img) {
  const int bands = 8;
  for (int y = 0; y < img.height; ++y) {
    const int band = y * bands / img.height;
    const double v = (y - band * img.height / double(bands)) / (img.height / double(bands));
    for (int x = 0; x < img.width; ++x) {
      const double t = x / double(std::max(1, img.width - 1));  // 0 white ... 1 full
      const double w = 255 * (1 - t);
      switch (band) {
        case 0: put(img, x, y, w, w, w); break;
        case 1: put(img, x, y, w, 255, 255); break;
        case 2: put(img, x, y, 255, w, 255); break;
        case 3: put(img, x, y, 255, 255, w); break;
        case 4: put(img, x, y, 255, w, w); break;
        case 5: put(img, x, y, w, 255, w); break;
        case 6: put(img, x, y, w, w, 255); break;
        default: {
          const double h = 6 * t;
          const double r = std::clamp(std::fabs(h - 3) - 1, 0.0, 1.0);
          const double g = std::clamp(2 - std::fabs(h - 2), 0.0, 1.0);
          const double b = std::clamp(2 - std::fabs(h - 4), 0.0, 1.0);
          const double light = 1 - 0.8 * v;
          put(img, x, y, 255 * r * light, 255 * g * light, 255 * b * light);
        }
      }
    }
  }
}

// A deterministic grain in -1...1.
double grain(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h & 0xFFFF) / 32767.5 - 1;
}

// Sky, sun, hills, a lake with a reflection, a red house and a shaded face.
void photo(RgbImage& img) {
  const double W = img.width;
  const double H = img.height;
  const double horizon = 0.55 * H;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const double u = x / W;
      const double v = y / H;
      double r, g, b;
      // Sky: deep blue at the top to pale near the horizon, with a warm sun.
      const double s = std::min(1.0, y / horizon);
      r = 60 + 170 * s;
      g = 110 + 120 * s;
      b = 200 + 45 * s;
      const double sun = std::hypot(u - 0.78, (v - 0.18) * H / W);
      const double glow = std::exp(-sun * sun / 0.004);
      r += 120 * glow;
      g += 90 * glow;
      b -= 40 * glow;
      if (sun < 0.045) r = 255, g = 244, b = 200;
      // Hills: two ridges, shaded by slope.
      const double ridge1 = horizon - 0.12 * H * (0.6 + 0.4 * std::sin(6.0 * u + 0.5));
      const double ridge2 = horizon - 0.06 * H * (0.5 + 0.5 * std::sin(11.0 * u + 2.0));
      if (y > ridge1) {
        const double shade = 0.65 + 0.35 * std::cos(6.0 * u + 0.5);
        r = 40 * shade, g = 110 * shade, b = 60 * shade;
      }
      if (y > ridge2) {
        const double shade = 0.7 + 0.3 * std::cos(11.0 * u + 2.0);
        r = 90 * shade, g = 140 * shade, b = 50 * shade;
      }
      // Lake with a darkened, rippled reflection of the sky.
      if (y > horizon) {
        const double mirror = 2 * horizon - y + 4 * std::sin(y * 0.35);
        const double ms = std::clamp(mirror / horizon, 0.0, 1.0);
        r = 0.6 * (60 + 170 * ms), g = 0.65 * (110 + 120 * ms), b = 0.75 * (200 + 45 * ms);
      }
      // A red house with a dark roof on the near hill.
      if (u > 0.12 && u < 0.27 && v > 0.40 && v < 0.53) r = 190, g = 40, b = 35;
      if (u > 0.18 && u < 0.21 && v > 0.46 && v < 0.53) r = 70, g = 40, b = 25;  // door
      if (v > 0.33 && v <= 0.40 && std::fabs(u - 0.195) < (v - 0.33) * 1.3) r = 60, g = 55, b = 60;
      // A shaded face: skin tones in a lit sphere.
      const double fx = (u - 0.55) * W / H;
      const double fy = v - 0.78;
      const double d2 = (fx * fx + fy * fy) / (0.16 * 0.16);
      if (d2 < 1) {
        const double nz = std::sqrt(1 - d2);
        const double light = std::clamp(0.35 + 0.75 * (nz * 0.8 - fx / 0.16 * 0.35 - fy / 0.16 * 0.3), 0.0, 1.1);
        r = 235 * light, g = 180 * light, b = 150 * light;
      }
      // Film grain.
      const double n = 6 * grain(x, y);
      put(img, x, y, r + n, g + n, b + n);
    }
  }
}

}  // namespace

bool makeSample(const std::string& kind, int width, int height, RgbImage& out) {
  if (kind != "gradient" && kind != "photo") return false;
  out.width = width;
  out.height = height;
  out.rgb.assign(static_cast<std::size_t>(width) * height * 3, 255);
  if (kind == "gradient") {
    gradient(out);
  } else {
    photo(out);
  }
  return true;
}

}  // namespace qul::imgplanes
