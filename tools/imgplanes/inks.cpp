#include "tools/imgplanes/inks.h"

#include <algorithm>
#include <cctype>

namespace imgplanes {

namespace {

const std::vector<std::string> kBlack = {"black"};
const std::vector<std::string> kFour = {"cyan", "magenta", "yellow", "black"};
const std::vector<std::string> kSix = {"cyan", "magenta", "yellow", "lightcyan", "lightmagenta",
                                       "black"};
const std::vector<std::string> kSixTwoSizes = {"cyan-half",    "cyan-full",   "magenta-half",
                                               "magenta-full", "yellow-half", "yellow-full",
                                               "lightcyan",    "lightmagenta", "black"};

bool sameName(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

const std::vector<VariantChoice>& allVariants() {
  static const std::vector<VariantChoice> kVariants = {
      {"M5", 1, 5, 1, 0, 4, 2400, kBlack, {8}},
      {"M4", 1, 4, 1, 0, 2, 1200, kBlack, {4}},
      {"F5a", 4, 5, 1, 0, 4, 2400, kFour, {4, 4, 4, 4}},
      {"F5b", 4, 5, 1, 1, 4, 2400, kFour, {4, 4, 4, 8}},
      {"F8", 4, 5, 16, 0, 8, 2400, kFour, {8, 8, 8, 16}},
      {"F4", 4, 4, 1, 0, 2, 1200, kFour, {2, 2, 2, 4}},
      {"S5", 6, 5, 1, 0, 4, 2400, kSix, {4, 4, 4, 8, 8, 8}},
      {"S4", 6, 4, 1, 0, 2, 1200, kSix, {2, 2, 2, 4, 4, 4}},
      {"S2", 6, 2, 1, 0, 1, 600, kSixTwoSizes, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"S1", 6, 1, 1, 0, 1, 300, kSix, {1, 1, 1, 1, 1, 1}},
  };
  return kVariants;
}

const VariantChoice* findVariant(const std::string& name) {
  for (const VariantChoice& v : allVariants()) {
    if (sameName(name, v.name)) return &v;
  }
  return nullptr;
}

std::string variantNames() {
  std::string names;
  for (const VariantChoice& v : allVariants()) {
    if (!names.empty()) names += ", ";
    names += v.name;
  }
  return names;
}

void convertRow(const uint8_t* rgb, int pixels, int inkCount, uint8_t* out) {
  if (inkCount == 1) {
    for (int x = 0; x < pixels; ++x) {
      const uint8_t* p = rgb + 3 * x;
      const int luma = (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
      out[x] = static_cast<uint8_t>(255 - luma);
    }
    return;
  }
  for (int x = 0; x < pixels; ++x) {
    const uint8_t* p = rgb + 3 * x;
    const auto c = static_cast<uint8_t>(255 - p[0]);
    const auto m = static_cast<uint8_t>(255 - p[1]);
    const auto y = static_cast<uint8_t>(255 - p[2]);
    uint8_t* o = out + 4 * x;
    o[0] = c;
    o[1] = m;
    o[2] = y;
    o[3] = std::min({c, m, y});
  }
}

void inkColour(const std::string& plane, uint8_t rgb[3]) {
  struct Ink {
    const char* prefix;
    uint8_t r, g, b;
  };
  static const Ink kInks[] = {
      {"lightcyan", 150, 230, 240}, {"lightmagenta", 240, 160, 220}, {"cyan", 0, 160, 230},
      {"magenta", 220, 0, 140},     {"yellow", 255, 230, 0},         {"black", 20, 20, 20},
  };
  const bool half = plane.find("-half") != std::string::npos;
  for (const Ink& ink : kInks) {
    if (plane.rfind(ink.prefix, 0) == 0) {
      rgb[0] = half ? static_cast<uint8_t>((ink.r + 255) / 2) : ink.r;
      rgb[1] = half ? static_cast<uint8_t>((ink.g + 255) / 2) : ink.g;
      rgb[2] = half ? static_cast<uint8_t>((ink.b + 255) / 2) : ink.b;
      return;
    }
  }
  rgb[0] = rgb[1] = rgb[2] = 0;
}

}  // namespace imgplanes
