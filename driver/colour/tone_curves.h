// Measured tone responses: for each way of feeding the halftoner and each ink,
// the share of paper the ink covers at each amount 0..255. Written by
// `rcprint --calibrate`, shipped in tone_curves.txt and built into the tools.
#pragma once

#include <array>
#include <map>
#include <string>

namespace qul::driver {

// Covered fraction (ink model coverage, 1 = a solid layer) per amount.
using ToneResponse = std::array<float, 256>;

class ToneCurves {
 public:
  // The curves built into the tools (from tone_curves.txt at build time).
  static const ToneCurves& builtIn();

  // Parses the text form: '#' comments, then per line
  //   FEED INK STEP v0 v1 ... (coverage at amounts 0, STEP, 2 STEP, ..., and 255)
  // False with a message naming the line on a malformed file.
  bool parse(const std::string& text, std::string& error);
  std::string format() const;

  // The response of an ink for a feed; a straight line (amount / 255) when
  // there is none.
  ToneResponse response(const std::string& feed, int ink) const;
  bool has(const std::string& feed, int ink) const;
  void set(const std::string& feed, int ink, const ToneResponse& r) { curves_[{feed, ink}] = r; }

 private:
  std::map<std::pair<std::string, int>, ToneResponse> curves_;
};

// The amount that covers `coverage` (0..1) according to a response: the
// response made non-decreasing and inverted with straight lines between steps.
// Targets above the response's maximum give the first amount that reaches it.
std::array<uint8_t, 4096> invertResponse(const ToneResponse& r);

}  // namespace qul::driver
