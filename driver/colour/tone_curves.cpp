/*
 * Turns measured coverage curves between their text form and 256-entry tables, and inverts a table
 * into a lookup from coverage to amount. Each text line names a feed, an ink and a sampling step;
 * parse fills every amount in between by straight lines and stores the table under the (feed, ink)
 * pair. format writes every stored table back at step 4, which parse reads again. response falls
 * back to a straight line for pairs with no curve.
 */
#include "driver/colour/tone_curves.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "driver/colour/ink_model.h"

namespace qul::driver {

extern const char* const kBuiltInToneCurves;  // generated from tone_curves.txt

namespace {

// The search runs up to and including kInkCompositeBlack, so composite black can have its own
// curve; an unknown name gives -1, which parse rejects.
int inkByName(const std::string& name) {
  for (int i = 0; i <= kInkCompositeBlack; ++i)
    if (name == printInkName(i)) return i;
  return -1;
}

}  // namespace

// Parsed once, on first call; on a malformed line the error goes to stderr and the lines before it
// stay in effect.
const ToneCurves& ToneCurves::builtIn() {
  static const ToneCurves curves = [] {
    ToneCurves c;
    std::string error;
    if (!c.parse(kBuiltInToneCurves, error)) std::fprintf(stderr, "built-in tone curves: %s\n", error.c_str());
    return c;
  }();
  return curves;
}

bool ToneCurves::parse(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string feed, inkName;
    int step = 0;
    // Blank lines and lines that held only a comment are skipped.
    if (!(fields >> feed)) continue;
    const int ink = (fields >> inkName) ? inkByName(inkName) : -1;
    if (ink < 0 || !(fields >> step) || step < 1 || step > 255) {
      error = "line " + std::to_string(number) + ": expected FEED INK STEP and values";
      return false;
    }
    std::vector<float> values;
    float v = 0;
    while (fields >> v) values.push_back(v);
    // Step 4 gives 63 + 1 + 1 = 65 values (amounts 0, 4, ..., 252 and 255); step 255 gives 2.
    const std::size_t want = static_cast<std::size_t>(255 / step + 1 + (255 % step != 0 ? 1 : 0));
    // A token that is not a number stops the value loop before the end of the line, so the eof
    // test rejects it.
    if (values.size() != want || !fields.eof()) {
      error = "line " + std::to_string(number) + ": expected " + std::to_string(want) + " values";
      return false;
    }
    ToneResponse r{};
    for (int a = 0; a < 256; ++a) {
      // With step 4 and a = 254: i = 63, a0 = 252, a1 = 255, so r = v63 + (v64 - v63) * 2 / 3.
      const int i = std::min(a / step, static_cast<int>(values.size()) - 1);
      const int a0 = i * step;
      const int a1 = std::min(255, a0 + step);
      const float v1 = values[std::min<std::size_t>(i + 1, values.size() - 1)];
      r[a] = a1 == a0 ? values[i] : values[i] + (v1 - values[i]) * static_cast<float>(a - a0) / (a1 - a0);
    }
    // A later line for the same feed and ink replaces the earlier one.
    curves_[{feed, ink}] = r;
  }
  return true;
}

std::string ToneCurves::format() const {
  std::string out;
  char buf[32];
  for (const auto& [key, r] : curves_) {
    out += key.first + " " + printInkName(key.second) + " 4";
    // At a = 256 the amount is clamped to 255, giving the 65 values that step 4 needs.
    for (int a = 0; a <= 256; a += 4) {
      std::snprintf(buf, sizeof buf, " %.4f", static_cast<double>(r[std::min(a, 255)]));
      out += buf;
    }
    out += "\n";
  }
  return out;
}

ToneResponse ToneCurves::response(const std::string& feed, int ink) const {
  const auto it = curves_.find({feed, ink});
  if (it != curves_.end()) return it->second;
  ToneResponse r{};
  for (int a = 0; a < 256; ++a) r[a] = static_cast<float>(a / 255.0);
  return r;
}

bool ToneCurves::has(const std::string& feed, int ink) const { return curves_.count({feed, ink}) != 0; }

std::array<uint8_t, 4096> invertResponse(const ToneResponse& response) {
  ToneResponse r = response;
  // The running maximum makes the response non-decreasing, which the forward-only search below
  // relies on.
  for (int a = 1; a < 256; ++a) r[a] = std::max(r[a], r[a - 1]);
  // The first amount that reaches the most the ink covers: amounts beyond it
  // may cover less (where black takes the dark dots away).
  int top = 255;
  while (top > 0 && r[top - 1] >= r[255]) --top;
  std::array<uint8_t, 4096> inv{};
  int a = 0;
  // Entry i is coverage i / 4095; targets rise with i, so a never moves back.
  for (int i = 0; i < 4096; ++i) {
    const float target = static_cast<float>(i) / 4095.0f;
    if (target <= r[0]) {
      inv[i] = 0;
      continue;
    }
    if (target >= r[top]) {
      inv[i] = static_cast<uint8_t>(top);
      continue;
    }
    while (a < top && r[a + 1] < target) ++a;
    // r[a] < target <= r[a + 1]
    const float span = r[a + 1] - r[a];
    const float f = span > 0 ? (target - r[a]) / span : 1.0f;
    // With r[a] = 0.2, r[a + 1] = 0.3 and target 0.26, f = 0.6 and the entry is a + 1.
    inv[i] = static_cast<uint8_t>(std::lround(a + f));
  }
  return inv;
}

}  // namespace qul::driver
