/*
 * Chooses a page's print mode and derives its pass setup: advance cycle, head sequence, mask
 * codes, band length and per-head direction settings. buildSetup sends the page to one of four
 * helpers by resolution class and, for class 1, by O2. Each helper also fills three direction
 * values in black, colour, photo order. PrintMode::setUp applies those values, then the override,
 * then resets alternation. nextDirection then fixes or alternates each head's direction per pass
 * from the last one it returned.
 */
#include "render/print_mode.h"

#include "platform/hostroot/hostroot.h"
#include "platform/profile/profile.h"
#include "render/job_record.h"

namespace qul::render {

// Arguments are cartridges, resolution class, quality and O2. Rules are tried in order, the first
// match wins, and unmatched combinations fall back to black. For example, c 3, r 1, q 2 gives
// plain colour when o is 2 and the two-planes mode otherwise. The r 2 or 4 rule near the end
// catches cartridge counts other than 1, 3 and 4.
int selectPrintMode(int c, int r, int q, int o) {
  if (c == 1) return kModeBlack;
  if (c == 3 && r == 0) return kModeColour;
  if (c == 3 && r == 1 && q == 1) return kModeColour;
  if (c == 3 && r == 1 && q == 2) return o == 2 ? kModeColour : kModeColourTwoPlanes;
  if (c == 3 && (r == 2 || r == 4)) return kModeColour;
  if (c == 4 && r == 0) return kModeColourBlack;
  if (c == 4 && r == 1 && q == 1) return kModeColourBlack;
  if (c == 4 && r == 1 && q == 2) return o == 2 ? kModeColourBlack : kModeColourBlackTwoPlanes;
  if (c == 4 && (r == 2 || r == 4)) return kModeColourBlack;
  if (c == 6 && r == 1 && q == 2) return kModeColourPhotoTwoPlanes;
  if (c == 6 && r == 0) return kModeColourPhoto;
  if (r == 2 || r == 4) return kModeColourPhoto;
  if (c == 4 && r == 9) return kModeColourBlack;
  if (c == 3 && r == 9) return kModeColour;
  return kModeBlack;
}

// These counts match the folding in InkUsage::report: photo two-planes hands in nine planes that
// fold into six outputs.
int suppliedPlanes(int mode) {
  switch (mode) {
    case kModeColour: return 3;
    case kModeColourBlack: return 4;
    case kModeColourTwoPlanes: return 6;
    case kModeColourBlackTwoPlanes: return 7;
    case kModeColourPhoto: return 6;
    case kModeColourPhotoTwoPlanes: return 9;
    default: return 1;
  }
}

// Unknown codes, including 0, get a single 0xFF pattern; in every case both counts equal the
// pattern length.
MaskSet maskForCode(int code) {
  switch (code) {
    case 1: return {{0x55, 0xAA}, 2, 2};
    case 2: return {{0x92, 0x49, 0x24}, 3, 3};
    case 3: return {{0x88, 0x44, 0x22, 0x11}, 4, 4};
    case 6: return {{0x82, 0x41, 0x20, 0x10, 0x08, 0x04}, 6, 6};
    case 9: return {{0xB6, 0x6D, 0xDB}, 3, 3};
    default: return {{0xFF}, 1, 1};
  }
}

PhaseTable phaseTableFor(int resolutionClass, HeadKind kind) {
  PhaseTable t;
  // Classes 2, 4 and 9 get 2, 4 and 8 phase pairs; any other class returns the default table
  // untouched.
  int pairs = resolutionClass == 2 ? 2 : resolutionClass == 4 ? 4 : resolutionClass == 9 ? 8 : 0;
  if (pairs == 0) return t;
  t.length = 2 * pairs;
  // Each phase appears twice; for example, class 4 gives 0,0,1,1,2,2,3,3.
  for (int i = 0; i < t.length; ++i) t.phase[i] = static_cast<uint8_t>(i / 2);
  // Only class 9 with the photo head replaces the pairs; its table ends 6,7,7,7 instead of
  // 7,7,7,7.
  if (resolutionClass == 9 && kind == kPhotoHead) {
    static constexpr uint8_t photo[16] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 7, 7};
    for (int i = 0; i < 16; ++i) t.phase[i] = photo[i];
  }
  return t;
}

namespace {

void setCycle(PrintModeSetup& s, std::initializer_list<int> cycle) {
  s.cycleLength = 0;
  for (int a : cycle) s.cycle[s.cycleLength++] = a;
}

void setSequence(PrintModeSetup& s, std::initializer_list<uint8_t> seq) {
  s.sequenceLength = 0;
  for (uint8_t h : seq) s.sequence[s.sequenceLength++] = h;
}

constexpr uint8_t C = kColourHead, K = kBlackHead, Ph = kPhotoHead;

// Class 0: one pass everywhere; band length is the advance.
void setupClass0(PrintModeSetup& s, int mode, std::array<int, 3>& d) {
  switch (mode) {
    // d holds direction settings in black, colour, photo order, as applyDirections takes them.
    case kModeBlack: setCycle(s, {208}); setSequence(s, {K}); d = {0, 1, 1}; break;
    case kModeColourBlack: case kModeColourBlackTwoPlanes: setCycle(s, {64}); setSequence(s, {C, K}); d = {0, 0, 1}; break;
    case kModeColourPhoto: case kModeColourPhotoTwoPlanes: setCycle(s, {64}); setSequence(s, {C, Ph}); d = {1, 0, 0}; break;
    default: setCycle(s, {64}); setSequence(s, {C}); d = {1, 0, 1}; break;
  }
  s.skip = true;
  // In class 0 the band length equals the single advance, for example 208 for black.
  s.bandLength = s.cycle[0];
}

// Class 1 with O2 = 0, 4 or 5.
void setupClass1Plain(PrintModeSetup& s, int mode, bool fine, std::array<int, 3>& d) {
  d = {0, 2, 1};
  switch (mode) {
    case kModeBlack:
      setCycle(s, {fine ? 68 : 208}); setSequence(s, {K});
      s.blackCode = fine ? 2 : 0;
      break;
    case kModeColourBlack: case kModeColourBlackTwoPlanes:
      setCycle(s, {fine ? 32 : 64}); setSequence(s, {C, K});
      s.blackCode = 2; s.colourCode = fine ? 1 : 0;
      s.blackAloneCode = fine ? 1 : 0;
      d = {fine ? 1 : 0, 2, 1};
      break;
    case kModeColourPhoto:
      setCycle(s, {fine ? 32 : 64}); setSequence(s, {C, Ph});
      s.colourCode = s.photoCode = fine ? 1 : 0;
      break;
    case kModeColourPhotoTwoPlanes:
      setCycle(s, {32}); setSequence(s, {C, Ph});
      s.colourCode = s.photoCode = 1;
      break;
    default:  // kModeColour, kModeColourTwoPlanes
      setCycle(s, {fine ? 32 : 64}); setSequence(s, {C});
      s.colourCode = fine ? 1 : 0;
      break;
  }
  s.secondPlaneCode = s.colourCode;
  // Skip is on only for a plain pass outside photo two-planes.
  s.skip = !(fine || mode == kModeColourPhotoTwoPlanes);
  s.bandLength = s.cycle[0];
}

// Class 1 with O2 = 1, 2 or 3.
void setupClass1Fine(PrintModeSetup& s, int mode, int o2, std::array<int, 3>& d) {
  bool two = o2 == 2;
  d = {1, 0, 1};
  switch (mode) {
    case kModeBlack:
      setCycle(s, {two ? 52 : 68}); setSequence(s, {K});
      s.blackCode = two ? 3 : 2; d = {0, 1, 1};
      break;
    case kModeColour:
      setCycle(s, {two ? 16 : 32}); setSequence(s, {C});
      s.colourCode = two ? 3 : 1;
      break;
    case kModeColourBlack:
      setCycle(s, {32}); setSequence(s, {C, K});
      s.colourCode = 1; s.blackCode = 2; s.blackAloneCode = 1;
      break;
    case kModeColourTwoPlanes:
      setCycle(s, {16}); setSequence(s, {C});
      s.colourCode = 3;
      break;
    case kModeColourBlackTwoPlanes:
      setCycle(s, {16}); setSequence(s, {C, C, C, C, K});
      s.colourCode = 3; s.blackCode = 2; s.blackAloneCode = 2;
      break;
    case kModeColourPhoto:
      setCycle(s, {32}); setSequence(s, {C, Ph});
      s.colourCode = s.photoCode = 1; d = {1, 2, 1};
      break;
    default:  // kModeColourPhotoTwoPlanes
      setCycle(s, {two ? 16 : 20}); setSequence(s, {C, Ph});
      s.colourCode = s.photoCode = two ? 3 : 2; d = {1, 2, 1};
      break;
  }
  // Code 9 is used only for photo two-planes when O2 is 1 or 3.
  s.secondPlaneCode = (mode == kModeColourPhotoTwoPlanes && !two) ? 9 : 1;
  s.skip = false;
  // The colour-plus-black modes keep a band of 64 even though their advance is 32 or 16.
  s.bandLength = (mode == kModeColourBlack || mode == kModeColourBlackTwoPlanes) ? 64 : s.cycle[0];
}

// Classes 2, 4 and 9: phase tables, no skip, no band.
void setupFine(PrintModeSetup& s, int cls, int mode, int o2, std::array<int, 3>& d) {
  bool two = o2 == 2;
  bool black = mode == kModeBlack;
  bool photo = mode == kModeColourPhoto || mode == kModeColourPhotoTwoPlanes;
  bool withBlack = mode == kModeColourBlack || mode == kModeColourBlackTwoPlanes;
  if (cls == 2) {
    if (black) setCycle(s, {99, 93});
    else if (two && !photo) setCycle(s, {13, 19});
    else setCycle(s, {35, 29});
    d = black ? std::array<int, 3>{0, 0, 1} : photo ? std::array<int, 3>{0, 2, 1} : std::array<int, 3>{0, 0, 1};
    // In class 2, only non-photo, non-black modes with O2 equal to 2 change mask codes here; every
    // other case keeps the setup's defaults.
    if (two && !photo && !black) { s.colourCode = 1; if (withBlack) s.blackCode = 1; }
  } else if (cls == 4) {
    if (black) setCycle(s, {45, 51}); else setCycle(s, {13, 19});
    d = black ? std::array<int, 3>{1, 0, 1} : photo ? std::array<int, 3>{1, 2, 1}
                                                    : std::array<int, 3>{1, two ? 1 : 0, 1};
  } else {
    if (black) setCycle(s, {23, 25}); else setCycle(s, {7, 9});
    d = photo ? std::array<int, 3>{1, 2, 1} : std::array<int, 3>{1, 1, 1};
  }
  if (black) setSequence(s, {K});
  else if (photo) setSequence(s, {C, Ph});
  else if (withBlack) setSequence(s, {C, C, C, K});
  else setSequence(s, {C});
  s.secondPlaneCode = s.colourCode;
  s.skip = false;
  s.bandLength = 0;
}

}  // namespace

// onlyNonOne is set for class 0 and for class 1 with O2 from 1 to 3; it makes applyDirections skip
// values of 1.
PrintModeSetup buildSetup(const PageParams& page, std::array<int, 3>& dirs, bool& onlyNonOne) {
  PrintModeSetup s;
  int cls = page.resolutionClass;
  onlyNonOne = false;
  if (cls == 0) {
    setupClass0(s, page.mode, dirs);
    onlyNonOne = true;
  } else if (cls == 1 && (page.o2 >= 1 && page.o2 <= 3)) {
    setupClass1Fine(s, page.mode, page.o2, dirs);
    onlyNonOne = true;
  } else if (cls == 1) {
    setupClass1Plain(s, page.mode, page.finePass, dirs);
  } else {
    setupFine(s, cls, page.mode, page.o2, dirs);
  }
  // For example, 100 rows at class 1 gives pageLimit 400; class 2 and above scale by 16.
  int scale = cls == 0 ? 2 : cls == 1 ? 4 : 16;
  s.pageLimit = page.pageLimitRows * scale;
  return s;
}

void PrintMode::setUp(const PageParams& page, int printDirectionOverride) {
  std::array<int, 3> dirs{1, 1, 1};
  bool onlyNonOne = false;
  setup_ = buildSetup(page, dirs, onlyNonOne);
  // The order matters: the override comes after the setup's directions, so it always replaces
  // them, and alternation restarts for the new page.
  applyDirections(dirs[0], dirs[1], dirs[2], onlyNonOne);
  applyOverride(printDirectionOverride);
  resetAlternation();
}

void PrintMode::applyDirections(int black, int colour, int photo, bool onlyNonOne) {
  std::array<int, 3> v{black, colour, photo};
  // Skipped entries keep the settings from earlier calls. For example, with d {0,1,1} and
  // onlyNonOne, only black changes, to 0.
  for (int i = 0; i < 3; ++i)
    if (!onlyNonOne || v[i] != 1) settings_[i] = v[i];
}

void PrintMode::applyOverride(int value) {
  switch (value) {
    // Values 1 to 5 set black and colour, 6 sets photo and colour, and 0 or any unknown value
    // changes nothing.
    case 1: settings_[0] = 1; settings_[1] = 1; break;
    case 2: settings_[0] = 2; settings_[1] = 2; break;
    case 3: settings_[0] = 0; settings_[1] = 0; break;
    case 4: settings_[0] = 2; settings_[1] = 1; break;
    case 5: settings_[0] = 1; settings_[1] = 2; break;
    case 6: settings_[2] = 1; settings_[1] = 2; break;
    default: break;
  }
}

int PrintMode::nextDirection(HeadKind kind) {
  int i = index(kind);
  int setting = settings_[i];
  int dir;
  // Setting 0 alternates from the last direction, 3 - 1 = 2, then 3 - 2 = 1. The photo head fixes
  // direction 2 for setting 2 and direction 1 for any other nonzero setting. Other heads fix
  // direction 1 or 2 and alternate for any other setting.
  if (kind == kPhotoHead) dir = setting == 0 ? 3 - last_[i] : (setting == 2 ? 2 : 1);
  else dir = (setting == 1 || setting == 2) ? setting : 3 - last_[i];
  last_[i] = dir;
  return dir;
}

// Parses the whole text on each call and narrows the result to int.
int profileInt(const std::string& text, const std::string& section, const std::string& key, int dflt) {
  profile::ProfileFile ini;
  ini.parse(text);
  return static_cast<int>(ini.getInt(section, key, dflt));
}

int readPrintDirectionOverride() {
  // Reads an integer from win.ini in the Windows directory; the default 0 makes applyOverride
  // change nothing.
  return static_cast<int>(GetPrivateProfileInt("Quillon_Test", "PrintDirection", 0, hostroot::windowsDir() / "win.ini"));
}

}  // namespace qul::render
