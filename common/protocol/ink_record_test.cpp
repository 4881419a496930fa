// The ink record: read from the status block, cartridge codes, combined levels.
#include "common/protocol/ink_record.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qul::protocol;
using Bytes = std::vector<std::uint8_t>;

TEST(InkRecord, TheStatusBlockCarriesTheInkRecord) {
  // Header, 3 entries: 0x0001 (2 bytes), the model (0x0013, 4 bytes), the ink record.
  const Bytes block = {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x03, 0x00, 0x01, 0x02, 0xAA, 0xBB,
                       0x00, 0x13, 0x04, 0x04, 0xB8, 0x02, 0x01, 0x00, 0x21, 0x0A, 0x02, 75,
                       40,   30,   20,   0xFF, 60,   55,   48,   80};
  const auto ink = inkFromStatusBlock(block.data(), block.size());
  ASSERT_TRUE(ink);
  EXPECT_EQ(ink->InkStyle, 2);
  EXPECT_EQ(ink->InkPercent1, 75);
  EXPECT_EQ(ink->InkPercent4, 20);
  EXPECT_EQ(ink->InkPercent5, 255);
  EXPECT_EQ(ink->InkPercent7, 55);
  EXPECT_EQ(ink->iLogCartID1, 48);
  EXPECT_EQ(ink->iLogCartID2, 80);
  EXPECT_EQ(ink->iPhysCartID1, 0) << "not in the entry";

  // The first 19 bytes hold the header and the first two entries. Setting the count to 2 makes
  // that block complete without an ink entry.
  Bytes noInk(block.begin(), block.begin() + 19);
  noInk[6] = 2;
  EXPECT_FALSE(inkFromStatusBlock(noInk.data(), noInk.size())) << "a model block without ink";
  // Without the last byte the ink entry holds 9 of its 10 bytes and is not whole.
  Bytes cut(block.begin(), block.end() - 1);
  EXPECT_FALSE(inkFromStatusBlock(cut.data(), cut.size())) << "the ink entry runs past the block";
  // This count-1 block is whole, but the ink entry's length byte is 9, under kInkEntrySize.
  Bytes shortEntry = {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x21, 0x09, 2, 75, 40, 30, 20, 0, 0, 0, 48};
  EXPECT_FALSE(inkFromStatusBlock(shortEntry.data(), shortEntry.size())) << "an ink entry of 9 bytes";
  // The first entry's length byte 0x20 asks for 32 bytes, more than the block holds. Parsing stops
  // there, before the ink entry.
  Bytes cutBefore = {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x02, 0x00, 0x01, 0x20, 0x00, 0x21, 0x0A,
                     2,    75,   40,   30,   20,   0,    0,    0,    48,   80};
  EXPECT_FALSE(inkFromStatusBlock(cutBefore.data(), cutBefore.size())) << "an entry before it is cut short";
  Bytes badHeader = block;
  // An unknown header gives no entries at all.
  badHeader[0] = 0x41;
  EXPECT_FALSE(inkFromStatusBlock(badHeader.data(), badHeader.size()));
  EXPECT_FALSE(inkFromStatusBlock(nullptr, 0));
}

TEST(InkRecord, CartridgeCodesAreClassified) {
  struct Case {
    int code;
    Cartridge what;
    bool highYield, lowYield, valid;
  };
  // 0 and 49 match no constant. The missing code 32 has a class of its own, but it is not a valid
  // cartridge.
  const Case cases[] = {
      {16, Cartridge::kUnknown, false, false, false}, {32, Cartridge::kMissing, false, false, false},
      {48, Cartridge::kBlack, false, false, true},    {53, Cartridge::kBlack, false, true, true},
      {64, Cartridge::kBlack, true, false, true},     {80, Cartridge::kColor, false, false, true},
      {85, Cartridge::kColor, false, true, true},     {96, Cartridge::kColor, true, false, true},
      {112, Cartridge::kPhoto, false, false, true},   {0, Cartridge::kUnknown, false, false, false},
      {49, Cartridge::kUnknown, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cartridgeOf(c.code), c.what) << c.code;
    EXPECT_EQ(isHighYield(c.code), c.highYield) << c.code;
    EXPECT_EQ(isLowYield(c.code), c.lowYield) << c.code;
    EXPECT_EQ(isValidCartridge(c.code), c.valid) << c.code;
  }
}

TEST(InkRecord, ACartridgeShowsItsLowestInkAndALevelAbove100WinsOverIt) {
  struct Case {
    int p2, p3, p4, colour;
  };
  // The fourth case shows a level above 100 in the first ink losing to a lower one. The last case
  // shows a negative level winning.
  const Case colour[] = {{40, 30, 20, 20}, {20, 30, 40, 20}, {40, 30, 101, 101}, {101, 30, 20, 20},
                         {40, 101, 20, 20}, {40, -1, 20, -1}};
  for (const Case& c : colour) {
    INKINFO ink{};
    ink.InkPercent2 = c.p2;
    ink.InkPercent3 = c.p3;
    ink.InkPercent4 = c.p4;
    EXPECT_EQ(colorLevel(ink), c.colour) << c.p2 << "/" << c.p3 << "/" << c.p4;
  }
  INKINFO photo{};
  photo.InkPercent6 = 35;
  photo.InkPercent7 = 15;
  EXPECT_EQ(photoLevel(photo), 15);
  photo.InkPercent7 = 120;
  EXPECT_EQ(photoLevel(photo), 120);
}
