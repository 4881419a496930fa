/*
 * Chooses and draws the bitmap that shows a printer ink level, and decides from the caller's
 * INKINFO record how many tanks are shown and what each one stands for. A tank maps its colour and
 * bitmap size to a nine-picture series through kSeries, then maps a 0–100 level to one picture of
 * that series, or to the picture just before it for an unknown level. The display holds up to four
 * tank pointers. Initialising it sets their sizes and the tank count, and FillTanks then pushes
 * either four separate ink levels or two cartridge readings into them. The older classes override
 * only the series lookup, the level mapping and the cartridge reading.
 */
#include "ui/guikit/ink.h"

#include "ui/widgets/resources.h"

namespace qul {

namespace {

// Bitmap series per ink colour: {small first, large first}; each series has nine pictures.
struct Series {
  int small;
  int large;
};
// Indexed directly by ink colour, so the rows must stay in INK_ order from black up to
// INK_UNKNOWN. SeriesFor clamps any colour outside that range to the last row before the lookup.
constexpr Series kSeries[] = {
    {181, 381},  // black
    {134, 334},  // first colour
    {151, 351},  // second colour
    {166, 366},  // third colour
    {201, 366},  // colour cartridge
    {211, 366},  // photo cartridge
    {181, 381},  // no cartridge
    {181, 381},  // invalid or unknown
};
// Distance from the first to the last picture, so a series spans first..first+8, e.g. small black
// is 181..189. The picture first-1 (180 there) stands for an unknown level.
constexpr int kSeriesSpan = 8;

// The tank labels are the host's strings, numbered from here by ink colour.
constexpr unsigned kLabelStringBase = 8100;

// Levels outside 0..100, such as the -1 used for an empty position or a drop count above the base,
// are treated as unknown by both level mappings.
bool validLevel(int level) { return level >= 0 && level <= 100; }

}  // namespace

// ---- CGUIInkTank ----

CGUIInkTank::CGUIInkTank() = default;

// For a bitmap type other than large or small it returns false and leaves *first and *last
// untouched, so Reselect keeps the previous series. An out-of-range colour falls back to the
// unknown row instead of failing.
bool CGUIInkTank::SeriesFor(int inkColor, int bmpType, int* first, int* last) const {
  if (bmpType != BMP_LARGE && bmpType != BMP_SMALL) return false;
  if (inkColor < 0 || inkColor > INK_UNKNOWN) inkColor = INK_UNKNOWN;
  const Series& s = kSeries[inkColor];
  *first = bmpType == BMP_SMALL ? s.small : s.large;
  *last = *first + kSeriesSpan;
  return true;
}

// Only moves first_ and last_ and does not pick a new picture, so the new series shows after the
// next SetInkPercent or DrawInkLevel.
void CGUIInkTank::Reselect() {
  int first = first_, last = last_;
  if (SeriesFor(inkColor_, bmpType_, &first, &last)) {
    first_ = first;
    last_ = last;
  }
}

void CGUIInkTank::SetBmpType(int bmpType) {
  bmpType_ = bmpType;
  Reselect();
}

void CGUIInkTank::SetColor(int inkColor) {
  inkColor_ = inkColor;
  Reselect();
  // The label index is clamped the same way as the series, e.g. colour 2 loads string 8102, and
  // any out-of-range colour loads the INK_UNKNOWN string.
  const int labelIndex = inkColor >= 0 && inkColor <= INK_UNKNOWN ? inkColor : INK_UNKNOWN;
  label_ = LoadResString(AfxGetResourceHandle(), kLabelStringBase + static_cast<unsigned>(labelIndex));
}

void CGUIInkTank::SetInkPercent(int percent) {
  percent_ = percent;
  // Draws at once with the current series, which is why callers set the colour before the level.
  DrawInkLevel();
}

void CGUIInkTank::SetInkLevel(int percent) { SetInkPercent(percent); }

// Drop counts count down from kDropCountBase: 790 drops gives 800 - 790 = 10 %, while 0 drops
// gives 800 and so the unknown picture.
void CGUIInkTank::SetDropCount(int drops) { SetInkPercent(kDropCountBase - drops); }

void CGUIInkTank::DrawInkLevel() {
  // SelectBitmap is virtual, so an InkTank picks here with its rounding mapping. The repaint
  // callback is optional and is skipped when unset.
  selected_ = SelectBitmap(percent_);
  if (repaint_) repaint_();
}

int CGUIInkTank::BitmapForLevel(int level, int first, int last) {
  // Unknown levels select the picture before the series. 0 and 100 are pinned to the ends, so
  // neither depends on the float arithmetic.
  if (!validLevel(level)) return first - 1;
  if (level == 0) return first;
  if (level == 100) return last;
  // The step is the single-precision 0.08 widened for the product, so that
  // 25, 50 and 75 stay on the lower picture.
  const float step = 0.08f;
  // Worked values: 12 gives 12 × 0.0799999982 + 1 ≈ 1.96, so first+1; 13 gives ≈ 2.04, so first+2;
  // 99 gives ≈ 8.92, so first+8, the same picture as 100.
  const int picked = first + static_cast<int>(level * static_cast<double>(step) + 1);
  // For every level 1..99 the truncated sum stays within first+1..first+8, so valid levels never
  // reach the fallback.
  return picked >= first && picked <= last ? picked : first - 1;
}

void CGUIInkTank::Draw(CDC* dc) const {
  // A hidden tank draws nothing. The label is drawn at y_ - 16, and only when one was loaded.
  if (dc == nullptr || !shown_) return;
  const ModuleBase module = AfxGetResourceHandle();
  dc->DrawBitmap(module, selected_, x_, y_, kTransparentColor);
  if (!label_.empty()) dc->DrawText(label_, x_, y_ - 16);
}

// ---- InkTank (older) ----

bool InkTank::SeriesFor(int inkColor, int bmpType, int* first, int* last) const {
  // Colours past the photo cartridge (no cartridge, unknown) return false, so the older tank keeps
  // whatever series it showed before.
  if (inkColor < INK_BLACK || inkColor > INK_PHOTO_CART) return false;
  return CGUIInkTank::SeriesFor(inkColor, bmpType, first, last);
}

// Rounds level × 0.08 to the nearest step instead of truncating and adding one. For example, 18
// gives 1.94, which is step 1; 19 gives 2.02, which is step 2; and 100 gives 8.5, which is step 8.
// The result therefore never passes first+8, and last is not needed.
int InkTank::BitmapForLevel(int level, int first, int /*last*/) {
  if (!validLevel(level)) return first - 1;
  if (level == 0) return first;
  int step = static_cast<int>(level * 0.01 * 8 + 0.5);
  // Levels 1..6 round to step 0; forcing step 1 keeps the picture first for exactly 0.
  if (step < 1) step = 1;
  return first + step;
}

// ---- CGUIInkDisplay ----

void CGUIInkDisplay::InitializeInkTanks(CGUIInkTank* tank1, int bmpType1) {
  // Fixes the count at one whatever InkStyle says, and leaves the tank's shown state as it was.
  tanks_[0] = tank1;
  tanks_[1] = tanks_[2] = tanks_[3] = nullptr;
  if (tank1 != nullptr) tank1->SetBmpType(bmpType1);
  count_ = 1;
  FillTanks();
}

void CGUIInkDisplay::InitializeInkTanks(CGUIInkTank* tank1, int bmpType1, CGUIInkTank* tank2,
                                        int bmpType2) {
  // Fixes the count at two whatever InkStyle says. The two tanks keep their shown state.
  tanks_[0] = tank1;
  tanks_[1] = tank2;
  tanks_[2] = tanks_[3] = nullptr;
  if (tank1 != nullptr) tank1->SetBmpType(bmpType1);
  if (tank2 != nullptr) tank2->SetBmpType(bmpType2);
  count_ = 2;
  FillTanks();
}

void CGUIInkDisplay::InitializeInkTanks(CGUIInkTank* tank1, int bmpType1, CGUIInkTank* tank2,
                                        int bmpType2, CGUIInkTank* tank3, int bmpType3,
                                        CGUIInkTank* tank4, int bmpType4) {
  CGUIInkTank* tanks[4] = {tank1, tank2, tank3, tank4};
  const int types[4] = {bmpType1, bmpType2, bmpType3, bmpType4};
  for (int i = 0; i < 4; ++i) {
    tanks_[i] = tanks[i];
    if (tanks[i] != nullptr) tanks[i]->SetBmpType(types[i]);
  }
  // InkStyle is read only here, so SetInkInfo must come before this call for the layout to count;
  // without a record the count falls back to one. Style 1 gives four tanks, style 2 gives two, and
  // any other value gives one.
  const int style = info_ != nullptr ? info_->InkStyle : 0;
  count_ = style == 1 ? 4 : style == 2 ? 2 : 1;
  // Tanks past the count are hidden but stay in their slots.
  for (int i = 0; i < 4; ++i) {
    if (tanks_[i] != nullptr) tanks_[i]->Show(i < count_);
  }
  FillTanks();
}

void CGUIInkDisplay::UpdateInkLevels(const INKINFO* info) {
  info_ = info;
  FillTanks();
}

void CGUIInkDisplay::UpdateInkTank(int inkColor, int percent, int index) {
  // Null slots and indexes outside 0..3 are ignored. The colour is set first so that the level
  // picks from the new series.
  if (index < 0 || index > 3 || tanks_[index] == nullptr) return;
  tanks_[index]->SetColor(inkColor);
  tanks_[index]->SetInkPercent(percent);
}

void CGUIInkDisplay::SetBmpType(int bmpType) {
  // Only the counted tanks change size; hidden ones keep their bitmap type.
  for (int i = 0; i < count_; ++i) {
    if (tanks_[i] != nullptr) tanks_[i]->SetBmpType(bmpType);
  }
}

void CGUIInkDisplay::DrawTanks(CDC* dc) const {
  for (int i = 0; i < count_; ++i) {
    if (tanks_[i] != nullptr) tanks_[i]->Draw(dc);
  }
}

void CGUIInkDisplay::FillTanks() {
  if (info_ == nullptr) return;   // nothing known yet: the tanks keep what they show
  // With four tanks, each shows one separate ink in INK_ order from black, at its own percent.
  // Fewer tanks read the logical cartridge codes of positions 1 and 2.
  if (count_ == 4) {
    const int levels[4] = {info_->InkPercent1, info_->InkPercent2, info_->InkPercent3, info_->InkPercent4};
    for (int i = 0; i < 4; ++i) UpdateInkTank(INK_BLACK + i, levels[i], i);
    return;
  }
  if (count_ >= 1 && tanks_[0] != nullptr) ShowCartridge(tanks_[0], info_->iLogCartID1);
  if (count_ >= 2 && tanks_[1] != nullptr) ShowCartridge(tanks_[1], info_->iLogCartID2);
}

void CGUIInkDisplay::ShowCartridge(CGUIInkTank* tank, int code) const {
  // Anything that WhatIsIt does not call black, colour or photo, INK_UNKNOWN included, ends up in
  // the no-cartridge series at level -1, which is its unknown picture.
  switch (WhatIsIt(code)) {
    case INK_BLACK:
      tank->SetColor(INK_BLACK);
      tank->SetInkPercent(info_->InkPercent1);
      break;
    case INK_COLOR_CART:
      tank->SetColor(INK_COLOR_CART);
      tank->SetInkPercent(ColorLevel(*info_));
      break;
    case INK_PHOTO_CART:
      tank->SetColor(INK_PHOTO_CART);
      tank->SetInkPercent(PhotoLevel(*info_));
      break;
    default:
      tank->SetColor(INK_NO_CART);
      tank->SetInkPercent(-1);
      break;
  }
}

int CGUIInkDisplay::ColorLevel(const INKINFO& info) { return protocol::colorLevel(info); }
int CGUIInkDisplay::PhotoLevel(const INKINFO& info) { return protocol::photoLevel(info); }

int CGUIInkDisplay::GetCartID(int type, int position) const {
  // Returns 0 without a record, for a position other than POSITION1 or POSITION2, and for a type
  // other than physical, logical or saved.
  if (info_ == nullptr || position < POSITION1 || position > POSITION2) return 0;
  const bool first = position == POSITION1;
  switch (type) {
    case PHYSICAL: return first ? info_->iPhysCartID1 : info_->iPhysCartID2;
    case LOGICAL: return first ? info_->iLogCartID1 : info_->iLogCartID2;
    case SAVED: return first ? info_->iSavedCartID1 : info_->iSavedCartID2;
    default: return 0;
  }
}

int CGUIInkDisplay::IsItBlack(int code) { return protocol::isBlackCartridge(code); }
int CGUIInkDisplay::IsItCMY(int code) { return protocol::isColorCartridge(code); }
int CGUIInkDisplay::IsItKCM(int code) { return protocol::isPhotoCartridge(code); }
int CGUIInkDisplay::IsItHighYield(int code) { return protocol::isHighYield(code); }
int CGUIInkDisplay::IsItLowYield(int code) { return protocol::isLowYield(code); }
int CGUIInkDisplay::IsItMissing(int code) { return code == cart::kMissing; }
int CGUIInkDisplay::IsItInvalid(int code) { return code == cart::kInvalid; }
int CGUIInkDisplay::IsItValid(int code) { return protocol::isValidCartridge(code); }

int CGUIInkDisplay::AreAnyMissing(int type) const {
  return IsItMissing(type, POSITION1) || IsItMissing(type, POSITION2);
}
int CGUIInkDisplay::AreAnyKCM(int type) const { return IsItKCM(type, POSITION1) || IsItKCM(type, POSITION2); }

int CGUIInkDisplay::IsChangeBitSet(int position) const {
  if (info_ == nullptr) return 0;
  // Only a count of exactly 1 reads as set; 2 or more reads as unset.
  if (position == POSITION1) return info_->iChangedCartCount1 == 1;
  if (position == POSITION2) return info_->iChangedCartCount2 == 1;
  return 0;
}
int CGUIInkDisplay::AnyChangeBitSet() const { return IsChangeBitSet(POSITION1) || IsChangeBitSet(POSITION2); }

int CGUIInkDisplay::WhatIsIt(int code) {
  // A missing code maps to the no-cartridge colour and an unrecognised one to INK_UNKNOWN,
  // although ShowCartridge draws both as no cartridge.
  switch (protocol::cartridgeOf(code)) {
    case protocol::Cartridge::kMissing: return INK_NO_CART;
    case protocol::Cartridge::kBlack: return INK_BLACK;
    case protocol::Cartridge::kPhoto: return INK_PHOTO_CART;
    case protocol::Cartridge::kColor: return INK_COLOR_CART;
    default: return INK_UNKNOWN;
  }
}

// ---- InkDisplay (older) ----

int InkDisplay::Classify(int code) {
  // Only the standard and high-yield colour codes and the photo code are recognised. Every other
  // code, low-yield colour and missing included, reads as black.
  if (code == cart::kColor || code == cart::kColorHigh) return INK_COLOR_CART;
  if (code == cart::kPhoto) return INK_PHOTO_CART;
  return INK_BLACK;
}

void InkDisplay::ShowCartridge(CGUIInkTank* tank, int code) const {
  // Dereferences the record without a check. It is reached through FillTanks, which returns early
  // when no record is set.
  const INKINFO& info = *Info();
  const int color = Classify(code);
  // Black and photo take their emptiness from physical position 2, and colour from physical
  // position 1. An empty position gives level -1 in place of the computed one.
  int level = info.InkPercent1;
  bool empty = info.iPhysCartID2 == cart::kMissing;
  if (color == INK_COLOR_CART) {
    level = ColorLevel(info);
    empty = info.iPhysCartID1 == cart::kMissing;
  } else if (color == INK_PHOTO_CART) {
    level = PhotoLevel(info);
  }
  tank->SetColor(color);
  tank->SetInkPercent(empty ? -1 : level);
}

}  // namespace qul
