// The print-mode object: advance cycle, head sequence, pass masks, phases and
// print directions of the mode chosen for a page.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qul::render {

enum HeadKind : uint8_t { kColourHead = 1, kBlackHead = 2, kPhotoHead = 3 };

// The print modes, by the numbers the job record and the command stream carry.
constexpr int kModeBlack = 10;                  // black cartridge only
constexpr int kModeColour = 11;                 // colour only (black composed from C, M, Y)
constexpr int kModeColourBlack = 12;            // colour and black
constexpr int kModeColourTwoPlanes = 13;        // colour only, two planes per colour
constexpr int kModeColourBlackTwoPlanes = 14;   // colour and black, two planes per colour
constexpr int kModeColourPhoto = 15;            // colour and photo
constexpr int kModeColourPhotoTwoPlanes = 20;   // colour and photo, two planes per colour

// The pass masks of one mask code: the bytes applied on successive passes and
// the number of passes a row takes.
struct MaskSet {
  std::array<uint8_t, 6> bytes{};
  int count = 1;   // mask bytes
  int passes = 1;  // passes a row takes (T)
};
MaskSet maskForCode(int code);

// Everything a page start knows about the page.
struct PageParams {
  int selectedMode = kModeBlack;   // what the driver was told
  int mode = kModeBlack;           // what the engine prints (after the black fallback)
  int resolutionClass = 0;
  int multiplier = 1;
  int mediaClass = 0;
  int o1 = 1;              // mapped page option O1
  int o2 = 0;              // mapped page option O2
  bool finePass = false;
  bool compress = false;
  int bytesPerRow = 0;     // bytes per plane row
  int pageLimitRows = 0;   // P1 (0 after media class 3)
  int lastAllowedRow = 0;  // P1 scaled to data rows
  int p3 = 0;
  int p4 = 0;
  int d4 = 7;
};

struct PrintModeSetup {
  std::array<int, 4> cycle{};
  int cycleLength = 1;
  std::array<uint8_t, 8> sequence{};
  int sequenceLength = 1;
  int colourCode = 0;
  int secondPlaneCode = 0;  // second plane of a colour in the two-planes modes
  int photoCode = 0;
  int blackCode = 0;        // black with colour
  int blackAloneCode = 0;
  bool skip = false;
  int bandLength = 0;
  int pageLimit = 0;        // position units, 0 = none
};

// Phase table of a head kind at a resolution class.
struct PhaseTable {
  std::array<uint8_t, 16> phase{};
  int length = 1;
};
PhaseTable phaseTableFor(int resolutionClass, HeadKind kind);

// Reads the "PrintDirection" key of section "Quillon_Test" in win.ini of the
// host root's Windows folder; 0 when the file or key is missing.
int readPrintDirectionOverride();

// Integer value of a key in an ini file's text, as the profile services read it.
int profileInt(const std::string& text, const std::string& section, const std::string& key, int dflt);

class PrintMode {
 public:
  // Sets the mode up for a page; the direction settings carry over from the
  // previous page where the set-up leaves them alone.
  void setUp(const PageParams& page, int printDirectionOverride);
  const PrintModeSetup& setup() const { return setup_; }

  // Direction of the next swath of a head kind (1 or 2).
  int nextDirection(HeadKind kind);
  int directionSetting(HeadKind kind) const { return settings_[index(kind)]; }
  void resetAlternation() { last_ = {2, 2, 2}; }

 private:
  static int index(HeadKind k) { return k == kBlackHead ? 0 : (k == kColourHead ? 1 : 2); }
  void applyDirections(int black, int colour, int photo, bool onlyNonOne);
  void applyOverride(int value);

  PrintModeSetup setup_;
  std::array<int, 3> settings_{1, 1, 1};  // black, colour, photo
  std::array<int, 3> last_{2, 2, 2};
};

PrintModeSetup buildSetup(const PageParams& page, std::array<int, 3>& dirs, bool& onlyNonOne);

}  // namespace qul::render
