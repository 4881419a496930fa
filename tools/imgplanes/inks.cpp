/*
 * Holds the fixed table of halftoning variants with their plane names and dot footprints, and maps
 * names to variants, variants to the colour pipeline's ink feed, and plane names to inks.
 * findVariant and variantNames both walk allVariants in table order, so messages list the variants
 * in that order.
 */
#include "tools/imgplanes/inks.h"

#include <cctype>

namespace qul::imgplanes {

namespace {

const std::vector<std::string> kBlack = {"black"};
const std::vector<std::string> kFour = {"cyan", "magenta", "yellow", "black"};
const std::vector<std::string> kSix = {"cyan", "magenta", "yellow", "lightcyan", "lightmagenta",
                                       "black"};
// The S2 planes: cyan, magenta and yellow each appear twice, half dots before full dots, and
// halfDots picks out the "-half" ones.
const std::vector<std::string> kSixTwoSizes = {"cyan-half",    "cyan-full",   "magenta-half",
                                               "magenta-full", "yellow-half", "yellow-full",
                                               "lightcyan",    "lightmagenta", "black"};

// Compares letter by letter without regard to case and is true only when both strings end
// together, so "f5a" matches "F5a" but "F5" does not.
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
  // Fields in VariantChoice order: name, inkCount, resolutionCode, bandRows, tableSet,
  // subPositions, dpi, planes, footprint, with one footprint entry for each plane.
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

// Black is on in every case; only the six-ink variants get a tone key with "-photo" appended, so
// S4 gives "S4-photo" while F4 gives "F4".
driver::ModeInks modeInksFor(const VariantChoice& v) {
  driver::ModeInks m;
  m.black = true;
  m.blackInk = driver::kInkBlack;
  const std::string name = v.name;
  if (v.inkCount == 1) {
    m.feed = driver::InkFeed::BlackOnly;
    m.toneKey = name;
  } else if (v.inkCount == 6) {
    m.feed = driver::InkFeed::SixInk;
    m.toneKey = name + "-photo";
  } else {
    m.feed = driver::InkFeed::FourInk;
    m.toneKey = name;
  }
  return m;
}

int planeInk(const std::string& plane) {
  static const struct {
    const char* prefix;
    int ink;
  } kInks[] = {{"lightcyan", driver::kInkLightCyan}, {"lightmagenta", driver::kInkLightMagenta},
               {"cyan", driver::kInkCyan},           {"magenta", driver::kInkMagenta},
               {"yellow", driver::kInkYellow},       {"black", driver::kInkBlack}};
  // A plane matches by the start of its name, so "cyan-half" and "cyan-full" both print cyan; a
  // name that matches no prefix falls back to black.
  for (const auto& k : kInks)
    if (plane.rfind(k.prefix, 0) == 0) return k.ink;
  return driver::kInkBlack;
}

// True for any plane name containing "-half", wherever it stands.
bool halfDots(const std::string& plane) { return plane.find("-half") != std::string::npos; }

}  // namespace qul::imgplanes
