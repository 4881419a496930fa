/*
 * Exercises both tank generations over every level from 0 to 100 plus out-of-range values, and
 * checks the series chosen for each colour and bitmap size. It also covers the display's tank
 * count, per-ink and per-cartridge filling, and cartridge-code queries. currentBand and olderBand
 * restate each level mapping as a table of band tops, so the arithmetic is checked against an
 * independent description. record builds an INKINFO whose physical codes copy the logical ones,
 * and RecordingDC captures each bitmap draw so a test can count them.
 */
#include "ui/guikit/ink.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qul;

namespace {

// The picture offset from the first bitmap of the series that the level bands
// give (-1: the unknown picture before the series).
int currentBand(int level) {
  // Each band ends at its top inclusive: 12 is the last level on step 1 and 13 starts step 2. Both
  // 99 and 100 land on step 8, the last picture.
  if (level < 0 || level > 100) return -1;
  const int tops[] = {0, 12, 25, 37, 50, 62, 75, 87, 99, 100};
  const int steps[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8};
  for (int i = 0; i < 10; ++i) {
    if (level <= tops[i]) return steps[i];
  }
  return -1;
}

int olderBand(int level) {
  if (level < 0 || level > 100) return -1;
  // Older band tops follow the rounding of level × 0.08: 18 rounds to 1, 19 rounds to 2, 93 rounds
  // to 7 and 94 to 8.
  const int tops[] = {0, 18, 31, 43, 56, 68, 81, 93, 100};
  for (int i = 0; i < 9; ++i) {
    if (level <= tops[i]) return i;
  }
  return -1;
}

const std::vector<int> kLevels = [] {
  // Values on both sides of 0..100, including the -1 that the display uses for no level, check the
  // unknown picture.
  std::vector<int> levels = {-1000, -2, -1, 101, 102, 1000};
  for (int l = 0; l <= 100; ++l) levels.push_back(l);
  return levels;
}();

INKINFO record(int style, int black, int c1, int c2, int c3, int p1, int p2, int log1, int log2) {
  INKINFO info{};
  info.InkStyle = style;
  info.InkPercent1 = black;
  info.InkPercent2 = c1;
  info.InkPercent3 = c2;
  info.InkPercent4 = c3;
  info.InkPercent5 = 55;   // never read
  info.InkPercent6 = p1;
  info.InkPercent7 = p2;
  info.iLogCartID1 = log1;
  info.iLogCartID2 = log2;
  // Physical codes mirror the logical ones, so the older display, which checks physical emptiness,
  // agrees unless a test overrides them.
  info.iPhysCartID1 = log1;
  info.iPhysCartID2 = log2;
  return info;
}

struct Drawn {
  int id;
  int x;
  int y;
  COLORREF transparent;
};

// Records bitmap draws only; text is dropped because the tests check which tanks draw and with
// which transparent colour.
class RecordingDC : public CDC {
 public:
  bool DrawBitmap(ModuleBase, int id, int x, int y, COLORREF transparent) override {
    drawn.push_back({id, x, y, transparent});
    return true;
  }
  void DrawText(const std::string&, int, int) override {}
  std::vector<Drawn> drawn;
};

}  // namespace

TEST(InkTankPictures, EveryLevelOfBothGenerationsPicksItsBand) {
  for (int bmpType : {BMP_LARGE, BMP_SMALL}) {
    // Both generations get the same size and colour, so they must report the same first bitmap
    // before their level mappings are compared.
    for (int color = INK_BLACK; color <= INK_PHOTO_CART; ++color) {
      CGUIInkTank current;
      InkTank older;
      for (CGUIInkTank* t : {&current, static_cast<CGUIInkTank*>(&older)}) {
        t->SetBmpType(bmpType);
        t->SetColor(color);
      }
      const int first = current.GetFirstBitmap();
      ASSERT_EQ(older.GetFirstBitmap(), first);
      ASSERT_EQ(current.GetLastBitmap(), first + 8);
      for (int level : kLevels) {
        current.SetInkPercent(level);
        // The older tank goes through SetInkLevel, which must behave as SetInkPercent.
        older.SetInkLevel(level);
        EXPECT_EQ(current.GetSelectedBitmap(), first + currentBand(level)) << "level " << level;
        EXPECT_EQ(older.GetSelectedBitmap(), first + olderBand(level)) << "older, level " << level;
      }
    }
  }
}

TEST(InkTankPictures, BandEdgesNamedForTheCurrentGeneration) {
  // 12 × 0.08f ≈ 0.96, plus 1, truncates to 1, giving 182; 13 gives ≈ 2.04 and so 183.
  EXPECT_EQ(CGUIInkTank::BitmapForLevel(12, 181, 189), 182);
  EXPECT_EQ(CGUIInkTank::BitmapForLevel(13, 181, 189), 183);
  EXPECT_EQ(CGUIInkTank::BitmapForLevel(100, 181, 189), 189);
  EXPECT_EQ(CGUIInkTank::BitmapForLevel(0, 181, 189), 181);
  // -1 lies below the series, at first - 1 = 180.
  EXPECT_EQ(CGUIInkTank::BitmapForLevel(-1, 181, 189), 180);
}

TEST(InkTankSeries, EachColourAndSizeSelectsItsSeries) {
  struct Case {
    int color;
    int small;
    int large;
    bool olderKeeps;   // the older tank leaves the series as it was
  };
  const Case cases[] = {
      {0, 181, 381, false}, {1, 134, 334, false}, {2, 151, 351, false}, {3, 166, 366, false},
      {4, 201, 366, false}, {5, 211, 366, false}, {6, 181, 381, true},  {7, 181, 381, true},
  };
  for (const Case& c : cases) {
    for (int bmpType : {BMP_LARGE, BMP_SMALL}) {
      const int want = bmpType == BMP_SMALL ? c.small : c.large;
      CGUIInkTank current;
      current.SetBmpType(bmpType);
      // Starting from another series makes a series that is kept distinguishable from one that is
      // chosen.
      current.SetColor(INK_COLOR1);   // a series other than any expected one
      current.SetColor(c.color);
      EXPECT_EQ(current.GetFirstBitmap(), want) << "colour " << c.color;
      InkTank older;
      older.SetBmpType(bmpType);
      older.SetColor(INK_COLOR1);
      older.SetColor(c.color);
      // For colours 6 and 7 the older SeriesFor returns false, so the first-colour series set just
      // before (134 or 334) remains.
      const int colour1 = bmpType == BMP_SMALL ? 134 : 334;
      EXPECT_EQ(older.GetFirstBitmap(), c.olderKeeps ? colour1 : want) << "older, colour " << c.color;
    }
  }
  // A bitmap type other than large and small keeps the series.
  CGUIInkTank tank;
  tank.SetBmpType(BMP_SMALL);
  tank.SetColor(INK_COLOR2);
  // Type 2 makes SeriesFor fail, so the later black colour keeps the small second-colour series
  // starting at 151.
  tank.SetBmpType(2);
  tank.SetColor(INK_BLACK);
  EXPECT_EQ(tank.GetFirstBitmap(), 151);
}

TEST(InkTank, DropCountsAndPageEstimate) {
  CGUIInkTank tank;
  tank.SetColor(INK_BLACK);
  // 800 - 790 = 10 %, and 10 × 0.08 + 1 = 1.8 truncates to 1, so the default large black series
  // 381 gives 382.
  tank.SetDropCount(790);
  EXPECT_EQ(tank.GetInkPercent(), 10);
  EXPECT_EQ(tank.GetSelectedBitmap(), 382);
  tank.SetDropCount(0);   // 800 is no level: the unknown picture
  EXPECT_EQ(tank.GetSelectedBitmap(), 380);
  EXPECT_EQ(tank.CalculatePagesRemaining(), 0);
  InkTank older;
  EXPECT_EQ(older.CalculatePagesRemaining(), 0);
}

TEST(InkDisplay, TankCountFollowsTheLayoutAndHidesTheRest) {
  struct Case {
    int style;
    int count;
  };
  // Styles 1 and 2 give four and two tanks; 0, 3 and a negative style all fall back to one.
  for (const Case c : {Case{1, 4}, Case{2, 2}, Case{0, 1}, Case{3, 1}, Case{-7, 1}}) {
    INKINFO info = record(c.style, 50, 60, 70, 80, 90, 95, cart::kBlack, cart::kColor);
    CGUIInkDisplay display;
    CGUIInkTank t[4];
    // The record is attached before initialising because the four-tank initialiser reads InkStyle
    // only then.
    display.SetInkInfo(&info);
    display.InitializeInkTanks(&t[0], BMP_SMALL, &t[1], BMP_SMALL, &t[2], BMP_LARGE, &t[3], BMP_LARGE);
    EXPECT_EQ(display.GetTankCount(), c.count) << "style " << c.style;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t[i].IsShown(), i < c.count) << "style " << c.style << " tank " << i;
    RecordingDC dc;
    display.DrawTanks(&dc);
    // DrawTanks visits only the counted tanks, so the number of draws equals the count, and every
    // draw uses pure green as its transparent colour.
    EXPECT_EQ(static_cast<int>(dc.drawn.size()), c.count);
    for (const Drawn& d : dc.drawn) EXPECT_EQ(d.transparent, RGB(0, 255, 0));
  }
}

TEST(InkDisplay, FourInksShowBlackAndTheThreeColours) {
  INKINFO info = record(1, 100, 12, 13, -1, 0, 0, cart::kBlack, cart::kColor);
  CGUIInkDisplay display;
  CGUIInkTank t[4];
  display.SetInkInfo(&info);
  display.InitializeInkTanks(&t[0], BMP_SMALL, &t[1], BMP_SMALL, &t[2], BMP_SMALL, &t[3], BMP_SMALL);
  // Small series: black 181 + 8 = 189 at 100; first colour 134 + 1 = 135 at 12; second colour 151
  // + 2 = 153 at 13; third colour 166 - 1 = 165 for -1.
  const int want[4] = {189, 135, 153, 165};   // full, 12 %, 13 %, unknown
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].GetColor(), i);
    EXPECT_EQ(t[i].GetSelectedBitmap(), want[i]) << "tank " << i;
  }
}

TEST(InkDisplay, CartridgesShowTheirCombinedLevels) {
  struct Case {
    int c1, c2, c3;
    int log1, log2;
    int color1, level1, color2, level2;
  };
  // Levels come from the display's ColorLevel and PhotoLevel. A black code shows InkPercent1,
  // which is 70 here, and codes 0 and 99 show no cartridge at -1.
  const Case cases[] = {
      // colour cartridge at the lowest of its three levels, photo cartridge beside it
      {40, 30, 20, cart::kColor, cart::kPhoto, INK_COLOR_CART, 20, INK_PHOTO_CART, 33},
      {20, 30, 40, cart::kColorHigh, cart::kBlack, INK_COLOR_CART, 20, INK_BLACK, 70},
      {40, 30, 101, cart::kColorLow, cart::kBlackLow, INK_COLOR_CART, 101, INK_BLACK, 70},
      {40, 130, 50, cart::kColor, cart::kBlackHigh, INK_COLOR_CART, 50, INK_BLACK, 70},
      {40, 50, 60, cart::kMissing, cart::kInvalid, INK_NO_CART, -1, INK_NO_CART, -1},
      {40, 50, 60, 0, 99, INK_NO_CART, -1, INK_NO_CART, -1},
  };
  for (const Case& c : cases) {
    // Style 2 does not matter here: the two-tank initialiser fixes the count at two, and the
    // record only arrives afterwards through UpdateInkLevels.
    INKINFO info = record(2, 70, c.c1, c.c2, c.c3, 33, 66, c.log1, c.log2);
    CGUIInkDisplay display;
    CGUIInkTank t1, t2;
    display.InitializeInkTanks(&t1, BMP_LARGE, &t2, BMP_LARGE);
    display.UpdateInkLevels(&info);
    EXPECT_EQ(t1.GetColor(), c.color1);
    EXPECT_EQ(t1.GetInkPercent(), c.level1);
    EXPECT_EQ(t2.GetColor(), c.color2);
    EXPECT_EQ(t2.GetInkPercent(), c.level2);
    // A level outside 0..100, such as 101 or -1, must show the picture before the series.
    if (c.level1 < 0 || c.level1 > 100) {
      EXPECT_EQ(t1.GetSelectedBitmap(), t1.GetFirstBitmap() - 1);
    }
  }
  // Photo: the second light colour counts when it is lower or above 100.
  INKINFO photo = record(0, 0, 0, 0, 0, 60, 140, cart::kPhoto, 0);
  EXPECT_EQ(CGUIInkDisplay::PhotoLevel(photo), 140);
  photo.InkPercent7 = 61;
  EXPECT_EQ(CGUIInkDisplay::PhotoLevel(photo), 60);
}

TEST(InkDisplay, OneTankShowsPositionOneOrTheUnknownPicture) {
  INKINFO info = record(0, 45, 0, 0, 0, 0, 0, cart::kMissing, cart::kBlack);
  CGUIInkDisplay display;
  CGUIInkTank t;
  display.SetInkInfo(&info);
  // A missing code at position 1 gives the small no-cartridge series 181 and its unknown picture
  // 180.
  display.InitializeInkTanks(&t, BMP_SMALL);
  EXPECT_EQ(t.GetColor(), INK_NO_CART);
  EXPECT_EQ(t.GetSelectedBitmap(), 180);
  info.iLogCartID1 = cart::kBlack;
  display.UpdateInkLevels(&info);
  // Black at 45: 45 × 0.08 + 1 ≈ 4.6 truncates to 4, so 181 + 4 = 185.
  EXPECT_EQ(t.GetSelectedBitmap(), 185);
}

TEST(InkDisplay, WithoutARecordTheTanksKeepTheirPictures) {
  CGUIInkDisplay display;
  CGUIInkTank t[4];
  // With type 0 and no record, the count falls back to one and FillTanks does nothing, so only
  // direct updates change a tank.
  display.InitializeInkTanks(&t[0], 0, &t[1], 0, &t[2], 0, &t[3], 0);
  EXPECT_EQ(display.GetTankCount(), 1);
  EXPECT_EQ(display.GetCartID(LOGICAL, POSITION1), 0);
  EXPECT_EQ(display.IsChangeBitSet(POSITION1), 0);
  display.UpdateInkTank(INK_COLOR3, 50, 9);   // out of range: ignored
  display.UpdateInkTank(INK_COLOR3, 50, 0);
  // 370 is the large third-colour series 366 plus 4 for 50 %, so type 0 selected the large series.
  EXPECT_EQ(t[0].GetSelectedBitmap(), 370);
}

TEST(CartridgeCodes, EveryCodeIsClassifiedByItsRow) {
  struct Case {
    int code;
    int black, cmy, kcm, high, low, missing, invalid, valid, what, older;
  };
  // Each row lists the expected answer of every predicate, then WhatIsIt and the older Classify.
  // The two classifiers disagree on the low-yield colour 85 and on every code the older one does
  // not recognise, which it takes as black.
  const Case cases[] = {
      {16, 0, 0, 0, 0, 0, 0, 1, 0, INK_UNKNOWN, INK_BLACK},
      {32, 0, 0, 0, 0, 0, 1, 0, 0, INK_NO_CART, INK_BLACK},
      {48, 1, 0, 0, 0, 0, 0, 0, 1, INK_BLACK, INK_BLACK},
      {53, 1, 0, 0, 0, 1, 0, 0, 1, INK_BLACK, INK_BLACK},
      {64, 1, 0, 0, 1, 0, 0, 0, 1, INK_BLACK, INK_BLACK},
      {80, 0, 1, 0, 0, 0, 0, 0, 1, INK_COLOR_CART, INK_COLOR_CART},
      {85, 0, 1, 0, 0, 1, 0, 0, 1, INK_COLOR_CART, INK_BLACK},
      {96, 0, 1, 0, 1, 0, 0, 0, 1, INK_COLOR_CART, INK_COLOR_CART},
      {112, 0, 0, 1, 0, 0, 0, 0, 1, INK_PHOTO_CART, INK_PHOTO_CART},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, INK_UNKNOWN, INK_BLACK},
      {49, 0, 0, 0, 0, 0, 0, 0, 0, INK_UNKNOWN, INK_BLACK},
      {-1, 0, 0, 0, 0, 0, 0, 0, 0, INK_UNKNOWN, INK_BLACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CGUIInkDisplay::IsItBlack(c.code), c.black);
    EXPECT_EQ(CGUIInkDisplay::IsItCMY(c.code), c.cmy);
    EXPECT_EQ(CGUIInkDisplay::IsItKCM(c.code), c.kcm);
    EXPECT_EQ(CGUIInkDisplay::IsItHighYield(c.code), c.high);
    EXPECT_EQ(CGUIInkDisplay::IsItLowYield(c.code), c.low);
    EXPECT_EQ(CGUIInkDisplay::IsItMissing(c.code), c.missing);
    EXPECT_EQ(CGUIInkDisplay::IsItInvalid(c.code), c.invalid);
    EXPECT_EQ(CGUIInkDisplay::IsItValid(c.code), c.valid);
    EXPECT_EQ(CGUIInkDisplay::WhatIsIt(c.code), c.what);
    EXPECT_EQ(InkDisplay::Classify(c.code), c.older);
  }
}

TEST(CartridgeCodes, RecordLookUpsByTypeAndPosition) {
  INKINFO info{};
  info.iPhysCartID1 = 48;
  info.iPhysCartID2 = 112;
  info.iLogCartID1 = 80;
  info.iLogCartID2 = 32;
  info.iSavedCartID1 = 16;
  info.iSavedCartID2 = 96;
  info.iChangedCartCount2 = 1;
  CGUIInkDisplay d;
  d.SetInkInfo(&info);
  EXPECT_EQ(d.GetCartID(PHYSICAL, POSITION1), 48);
  EXPECT_EQ(d.GetCartID(PHYSICAL, POSITION2), 112);
  EXPECT_EQ(d.GetCartID(LOGICAL, POSITION1), 80);
  EXPECT_EQ(d.GetCartID(SAVED, POSITION2), 96);
  // Type 3 is neither physical, logical nor saved, and position 2 is outside the two positions, so
  // both look-ups give 0.
  EXPECT_EQ(d.GetCartID(3, POSITION1), 0);
  EXPECT_EQ(d.GetCartID(LOGICAL, 2), 0);
  // These queries classify that 0 code, which the code table marks as neither valid, missing nor
  // invalid, and which WhatIsIt calls unknown.
  EXPECT_EQ(d.IsItValid(3, POSITION1), 0);
  EXPECT_EQ(d.IsItMissing(3, POSITION1), 0);
  EXPECT_EQ(d.IsItInvalid(3, POSITION1), 0);
  EXPECT_EQ(d.WhatIsIt(3, POSITION1), INK_UNKNOWN);
  // Logical position 2 holds 32, the missing row of the code table, and no physical code is
  // missing. Physical position 2 holds 112, the photo row.
  EXPECT_EQ(d.AreAnyMissing(LOGICAL), 1);
  EXPECT_EQ(d.AreAnyMissing(PHYSICAL), 0);
  EXPECT_EQ(d.AreAnyKCM(PHYSICAL), 1);
  EXPECT_EQ(d.AreAnyKCM(SAVED), 0);
  EXPECT_EQ(d.IsChangeBitSet(POSITION1), 0);
  EXPECT_EQ(d.IsChangeBitSet(POSITION2), 1);
  EXPECT_EQ(d.AnyChangeBitSet(), 1);
  info.iChangedCartCount2 = 2;   // only exactly 1 means changed
  EXPECT_EQ(d.AnyChangeBitSet(), 0);
}

TEST(OlderInkDisplay, UnknownCodesAreBlackAndEmptyNeighboursShowNoLevel) {
  struct Case {
    int log1;
    int phys1, phys2;
    int color, level;
  };
  // One tank is shown, so only position 1's logical code matters. An empty physical position
  // replaces the level with -1.
  const Case cases[] = {
      {cart::kBlack, 48, 80, INK_BLACK, 70},
      {cart::kBlack, 48, cart::kMissing, INK_BLACK, -1},      // black: position 2 empty
      {cart::kColorLow, 48, 80, INK_BLACK, 70},               // 85 is not a colour code here
      {cart::kColor, 48, 80, INK_COLOR_CART, 20},
      {cart::kColor, cart::kMissing, 80, INK_COLOR_CART, -1}, // colour: position 1 empty
      {cart::kPhoto, 48, 80, INK_PHOTO_CART, 33},
      {cart::kPhoto, 48, cart::kMissing, INK_PHOTO_CART, -1}, // photo: position 2 empty
  };
  for (const Case& c : cases) {
    INKINFO info = record(0, 70, 40, 30, 20, 33, 66, c.log1, 0);
    info.iPhysCartID1 = c.phys1;
    info.iPhysCartID2 = c.phys2;
    InkDisplay display;
    InkTank tank;
    display.SetInkInfo(&info);
    // The record is attached first, so the FillTanks call inside InitializeInkTanks sets the
    // single tank at once.
    display.InitializeInkTanks(&tank, BMP_SMALL);
    EXPECT_EQ(tank.GetColor(), c.color) << c.log1;
    EXPECT_EQ(tank.GetInkPercent(), c.level) << c.log1;
  }
}
