// The engine's exports, page commands and swath writer, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "render/column_compressor.h"
#include "render/command_writer.h"
#include "render/document.h"
#include "render/ink_usage.h"
#include "render/job_record.h"
#include "render/print_mode.h"
#include "render/rc_exports.h"
#include "render/test_job.h"
#include "tests/support/temp_root.h"

namespace {

using qul::render::testing::TestJob;
using Bytes = std::vector<uint8_t>;

// The end is clamped to the vector's size, so a slice running past the end of the stream comes
// back shorter instead of failing; from itself must lie within the vector.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(b.size(), from + n)));
}

// Headers of the swath commands of a well-formed stream, in order.
std::vector<Bytes> swathHeaders(const Bytes& s) {
  // Walks the stream one command at a time: the code sits at offset 2, and the length is fixed by
  // that code, by a sub-code, or (for 0x24) by the command's own length field, so one wrong length
  // throws off every command after it.
  std::vector<Bytes> out;
  size_t p = 0;
  while (p + 3 <= s.size()) {
    const uint8_t c = s[p + 2];
    if (c == 0x24) {
      // The big-endian total in bytes 3 to 6 covers the whole command, header and data, so p lands
      // on the next command; only the 34-byte header is kept.
      const uint32_t total = (uint32_t{s[p + 3]} << 24) | (s[p + 4] << 16) | (s[p + 5] << 8) | s[p + 6];
      out.push_back(slice(s, p, 34));
      p += total;
    } else if (c == 0x03) {
      // Five bytes, the code and a two-byte count, as the VerticalAdvance test shows.
      p += 5;
    } else if (c == 0x81) {
      p += 28;
    } else if (c == 0x82) {
      p += 8;
    } else if (c == 0x07) {
      // Sub-codes 0x63 and 0x65, which close the page start and the page in these tests, carry no
      // value byte; the others, such as 0x76 and 0x73, carry one.
      p += (s[p + 3] == 0x63 || s[p + 3] == 0x65) ? 4 : 5;
    } else if (c == 0x6D) {
      const uint8_t sub = s[p + 4];
      // The sub-code at offset 4 sets the length: 0x51 and 0x42 are the two prologue commands,
      // 0x50 is the 207-byte block written at 4800 dpi, and any other sub-code is taken as the
      // 11-byte media parameters.
      p += sub == 0x51 ? 5 : sub == 0x42 ? 7 : sub == 0x50 ? 207 : 11;
    } else {
      // An unknown code fails the test and ends the walk, because the start of the next command
      // can no longer be found.
      ADD_FAILURE() << "unknown command at " << p;
      break;
    }
  }
  return out;
}

// Selectors 0 and 1 share a code, as do 3 and 4; selector 6 keeps code 5 but reports 4800 dpi, and
// out-of-range selectors such as 7 and 255 fall back to 600 dpi; the call returns 1 for every
// selector.
TEST(RCGetResolution, FollowsTheSelectorTable) {
  struct Case { uint8_t selector, code; uint16_t dpi; };
  const Case cases[] = {{0, 1, 300}, {1, 1, 300}, {2, 2, 600}, {3, 4, 1200}, {4, 4, 1200},
                        {5, 5, 2400}, {6, 5, 4800}, {7, 2, 600}, {255, 2, 600}};
  for (const Case& c : cases) {
    TestJob t;
    t.rec.resolution = c.selector;
    uint8_t code = 0;
    uint16_t dpi = 0;
    EXPECT_EQ(RCGetResolution(t.job(), &code, &dpi), 1);
    EXPECT_EQ(code, c.code) << int(c.selector);
    EXPECT_EQ(dpi, c.dpi) << int(c.selector);
  }
}

// The fourth argument can change the result, e.g. 4, 1, 2 gives 14 with o 1 but 12 with o 2, and
// combinations that no other rule picks, such as a first argument of 0, give 10.
TEST(PrintModeSelection, FirstMatchingRuleWins) {
  struct Case { int c, r, q, o, mode; };
  const Case cases[] = {
      {1, 0, 1, 0, 10}, {1, 1, 2, 0, 10}, {3, 0, 2, 0, 11}, {3, 1, 1, 0, 11}, {3, 1, 2, 0, 13},
      {3, 1, 2, 2, 11}, {3, 2, 1, 0, 11}, {3, 4, 2, 0, 11}, {4, 0, 1, 0, 12}, {4, 1, 1, 0, 12},
      {4, 1, 2, 1, 14}, {4, 1, 2, 2, 12}, {4, 2, 1, 0, 12}, {4, 4, 1, 0, 12}, {6, 1, 2, 0, 20},
      {6, 0, 1, 0, 15}, {6, 2, 1, 0, 15}, {6, 4, 2, 0, 15}, {5, 2, 1, 0, 15}, {4, 9, 1, 0, 12},
      {3, 9, 1, 0, 11}, {6, 1, 1, 0, 10}, {6, 9, 1, 0, 10}, {0, 0, 1, 0, 10}};
  for (const Case& c : cases)
    EXPECT_EQ(qul::render::selectPrintMode(c.c, c.r, c.q, c.o), c.mode) << c.c << " " << c.r << " " << c.q << " " << c.o;
}

// Each parameter gets a fresh job: 2 yields colourDerived 0, while both 0 and 3 yield 240.
TEST(RCStartDoc, WritesHandleAndColourByte) {
  for (uint8_t param : {uint8_t{2}, uint8_t{0}, uint8_t{3}}) {
    TestJob t;
    t.rec.colourParam = param;
    ASSERT_EQ(RCStartDoc(t.job()), 1);
    EXPECT_NE(t.rec.engineHandle, 0u);
    EXPECT_EQ(t.rec.colourDerived, param == 2 ? 0 : 240);
    RCEndDoc(t.job());
  }
}

TEST(RCStartDoc, RefusesAJobWithoutOutputRoutine) {
  TestJob t;
  t.rec.output = nullptr;
  EXPECT_EQ(RCStartDoc(t.job()), 0);
  EXPECT_EQ(t.rec.engineHandle, 0u);
}

// RCStartDoc is never called, so engineHandle stays 0; the usage array is pre-filled with 1 to 6
// so that any slot left unwritten would show, and all six must come back 0.
TEST(CallsWithoutDocument, AnswerTheirFailureCodesAndWriteNothing) {
  TestJob t;
  const uint8_t row[8] = {0xFF};
  EXPECT_EQ(RCStartPage(t.job()), 0);
  EXPECT_EQ(RCOutputStrip(t.job(), row, 0, 0, 8), 0);
  RCEndPage(t.job());
  RCEndDoc(t.job());
  int32_t usage[6] = {1, 2, 3, 4, 5, 6};
  RCGetInkUsage(t.job(), usage);
  for (int v : usage) EXPECT_EQ(v, 0);
  EXPECT_TRUE(t.out.empty());
}

TEST(CartridgeServiceExports, ChangeNothing) {
  TestJob t;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  const RCJobRecord before = t.rec;
  RCInstallCartridge(t.job());
  RCProductReturns(t.job());
  RCSendCartridgeHome(t.job());
  EXPECT_EQ(std::memcmp(&before, &t.rec, sizeof before), 0);
  EXPECT_TRUE(t.out.empty());
  RCEndDoc(t.job());
}

// The page-start commands of a job's first page.
struct PageCase {
  const char* name;
  // The case table fills these fields by position, so reordering them breaks it; the loop copies
  // them onto the record: selector to resolution, media to mediaType, o1 and o2 to the page
  // options, keep to keepBlack, width, p3 and p4 to pageWidth, pageOffsetP3 and pageTopP4, d4 to
  // headAlignD4, and p1 to pageLength.
  uint8_t selector, cartridges, quality, media, o1, o2, keep;
  uint16_t width, p3, p4;
  uint8_t d4;
  int32_t p1;
  Bytes header;  // 28 bytes
  Bytes between;  // commands between the header and the media parameters
  Bytes mediaBytes;  // 11 bytes
};

TEST(PageStart, WritesPrologueHeaderAndMediaParameters) {
  // The 12-byte prologue of a job's first page start, made of two 0x6D commands; each expected
  // stream is the prologue, the header, the commands between, the media parameters and a closing
  // 0x07 0x63.
  const Bytes pro = {0x1B, 0x2A, 0x6D, 0x00, 0x51, 0x1B, 0x2A, 0x6D, 0x00, 0x42, 0x00, 0x01};
  const PageCase cases[] = {
      {"mode12_300", 0, 4, 1, 0, 1, 0, 0, 2400, 5, 30, 8, 3300,
       {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00, 0x2C, 0x01, 0x04, 0x00, 0x60, 0x09,
        0xE4, 0x0C, 0x01, 0x00, 0x28, 0x00, 0x3C, 0x00, 0x08, 0x00, 0x08, 0x00},
       {0x1B, 0x2A, 0x07, 0x76, 0x01, 0x1B, 0x2A, 0x07, 0x73, 0x30},
       {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x01, 0xC0, 0x02, 0x00, 0x01, 0xA4}},
      {"mode10_600_photo_paper", 2, 1, 1, 7, 3, 2, 0, 2400, 0, 0, 20, 3300,
       {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00, 0x58, 0x02, 0x01, 0x00, 0xC0, 0x12,
        0xC8, 0x19, 0x01, 0x00, 0x00, 0x00, 0x28, 0x00, 0x07, 0x00, 0x08, 0x00},
       {0x1B, 0x2A, 0x07, 0x73, 0x31},
       {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x03, 0x84, 0x02, 0x00, 0x01, 0xAC}},
      {"mode14_600_o2_1", 2, 4, 2, 0, 0, 1, 0, 160, 1, 2, 14, 100,
       {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00, 0x28, 0x00, 0x07, 0x00, 0x40, 0x01,
        0xC8, 0x00, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x0E, 0x00, 0x08, 0x00},
       {0x1B, 0x2A, 0x07, 0x73, 0x31},
       {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x01, 0xC0, 0x02, 0x00, 0x01, 0xA4}},
      {"mode11_fallback_glossy_1200", 3, 4, 1, 9, 5, 2, 0, 160, 0, 0, 8, 100,
       {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00, 0x50, 0x00, 0x03, 0x00, 0x80, 0x02,
        0x90, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00},
       {0x1B, 0x2A, 0x07, 0x73, 0x31},
       {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x04, 0x80, 0x02, 0x00, 0x01, 0xB1}},
      {"mode15_2400_transparency", 5, 6, 1, 20, 1, 4, 0, 160, 0, 0, 8, 500,
       {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00, 0xA0, 0x00, 0x06, 0x00, 0x00, 0x05,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00},
       {0x1B, 0x2A, 0x07, 0x73, 0x30, 0x1B, 0x2A, 0x07, 0x74, 0x01},
       {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x01, 0xC0, 0x02, 0x00, 0x01, 0xD0}},
  };
  // Each case runs in a fresh job, so its output is always a first page; RCStartDoc writes
  // nothing, so the whole output is compared.
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestJob t;
    t.rec.resolution = c.selector;
    t.rec.cartridges = c.cartridges;
    t.rec.quality = c.quality;
    t.rec.mediaType = c.media;
    t.rec.pageOptionO1 = c.o1;
    t.rec.pageOptionO2 = c.o2;
    t.rec.keepBlack = c.keep;
    t.rec.pageWidth = c.width;
    t.rec.pageOffsetP3 = c.p3;
    t.rec.pageTopP4 = c.p4;
    t.rec.headAlignD4 = c.d4;
    t.rec.pageLength = c.p1;
    ASSERT_EQ(RCStartDoc(t.job()), 1);
    ASSERT_EQ(RCStartPage(t.job()), 1);
    Bytes want = pro;
    want.insert(want.end(), c.header.begin(), c.header.end());
    want.insert(want.end(), c.between.begin(), c.between.end());
    want.insert(want.end(), c.mediaBytes.begin(), c.mediaBytes.end());
    want.insert(want.end(), {0x1B, 0x2A, 0x07, 0x63});
    EXPECT_EQ(t.out, want);
    RCEndDoc(t.job());
  }
}

TEST(PageStart, WritesTheFixedThirdPrologueOnlyAt4800AndOncePerJob) {
  TestJob t;
  t.rec.resolution = 6;
  t.rec.cartridges = 1;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  ASSERT_EQ(RCStartPage(t.job()), 1);
  RCEndPage(t.job());
  // This count includes the first page's prologue, so the second page's first command starts at
  // this offset.
  const size_t firstPage = t.out.size();
  ASSERT_EQ(RCStartPage(t.job()), 1);
  RCEndPage(t.job());
  RCEndDoc(t.job());
  const char* hex =
      "1B 2A 6D 00 50 00 05 01 00 4F 60 04 65 04 00 00 18 0C 18 01 01 04 01 01 00 00 00 00 01 01 00 00 "
      "00 00 00 02 00 20 02 00 27 B0 01 4C 03 00 01 18 0C 18 01 01 04 02 02 00 00 00 00 02 02 00 00 00 "
      "00 00 00 00 40 03 00 17 D0 02 B6 03 00 01 1F 00 00 01 02 02 02 02 00 00 00 00 02 06 00 00 00 00 "
      "00 00 00 40 04 00 27 B0 01 4C 03 00 01 18 0C 18 01 03 01 01 01 00 00 00 00 01 01 00 00 00 00 00 "
      "00 00 60 05 00 13 D8 02 B6 03 00 01 1F 00 00 01 02 02 02 02 00 00 00 00 02 06 00 00 00 00 00 00 "
      "00 40 1C 01 03 18 0C 18 00 20 0B B8 01 6E 36 00 02 60 01 09 60 02 00 00 00 00 09 60 00 01 10 00 "
      "00 03 01 13 64 00 32 13 05 10 08 5B 20 0D 00";
  Bytes want;
  // Each token is two hex digits followed by a space, except the last; strtoul stops at the space,
  // and p moves on 3 characters, or 2 when p[2] is the terminating null.
  for (const char* p = hex; *p;) {
    want.push_back(static_cast<uint8_t>(std::strtoul(p, nullptr, 16)));
    p += p[2] ? 3 : 2;
  }
  ASSERT_EQ(want.size(), 207u);
  // Offset 12 is just past the prologue, where swathHeaders also expects the 207-byte 0x50
  // command.
  EXPECT_EQ(slice(t.out, 12, 207), want);
  // The second page starts with its header: no prologue again.
  EXPECT_EQ(slice(t.out, firstPage, 3), (Bytes{0x1B, 0x2A, 0x81}));
  // Page end, then the job end.
  EXPECT_EQ(slice(t.out, t.out.size() - 12, 12),
            (Bytes{0x1B, 0x2A, 0x07, 0x65, 0x1B, 0x2A, 0x82, 0x00, 0x00, 0x00, 0x00, 0xAC}));
}

// For either value of endOfJob, RCEndDoc after an ended page first writes the 5-byte 0x07 0x76
// 0x00 command; the 8-byte job end follows only when the flag is 0.
TEST(DocumentEnd, WritesClassZeroSwitchOffAndJobEndUnlessFlagged) {
  for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
    TestJob t;
    t.rec.endOfJob = flag;
    ASSERT_EQ(RCStartDoc(t.job()), 1);
    ASSERT_EQ(RCStartPage(t.job()), 1);
    RCEndPage(t.job());
    const size_t before = t.out.size();
    RCEndDoc(t.job());
    Bytes want = {0x1B, 0x2A, 0x07, 0x76, 0x00};
    if (flag == 0) want.insert(want.end(), {0x1B, 0x2A, 0x82, 0x00, 0x00, 0x00, 0x00, 0xAC});
    EXPECT_EQ(slice(t.out, before, 100), want);
  }
}

// The width scaled by dpi/300 must be a multiple of 16: at 600 dpi a width of 8 gives 16 and
// passes, while 12 gives 24 and is refused; at 1200 dpi 4 gives 16 and passes, while 3 gives 12
// and is refused.
TEST(RCStartPage, RefusesAPageWidthThatIsNotAMultipleOf16) {
  struct Case { uint8_t selector; uint16_t width; uint16_t ok; };
  // The last two are too wide for the swath header's 16-bit positions.
  const Case cases[] = {{0, 24, 0}, {0, 32, 1}, {2, 8, 1},     {2, 12, 0},   {3, 4, 1},
                        {3, 3, 0},  {5, 2, 1},  {6, 1, 1},     {0, 8000, 1}, {2, 8000, 1},
                        {6, 4000, 1}, {2, 8192, 0}, {6, 8192, 0}};
  for (const Case& c : cases) {
    TestJob t;
    t.rec.resolution = c.selector;
    t.rec.pageWidth = c.width;
    ASSERT_EQ(RCStartDoc(t.job()), 1);
    EXPECT_EQ(RCStartPage(t.job()), c.ok) << int(c.selector) << " " << c.width;
    // A refused page writes nothing and leaves no page open, so a strip is refused as well.
    if (!c.ok) {
      EXPECT_TRUE(t.out.empty());
      const uint8_t row[64] = {};
      EXPECT_EQ(RCOutputStrip(t.job(), row, 0, 0, 1), 0);
    }
    RCEndDoc(t.job());
  }
}

TEST(RCOutputStrip, RefusesRowsOutOfOrderOrPastThePageLimit) {
  TestJob t;
  t.rec.pageLength = 10;  // last allowed row 10 at 300 dpi
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  ASSERT_EQ(RCStartPage(t.job()), 1);
  const size_t afterStart = t.out.size();
  uint8_t planes[4 * 8];
  std::memset(planes, 0xFF, sizeof planes);
  // Rows must rise strictly: 7 is accepted, a repeated 7 or an earlier 5 is refused, 11 lies past
  // the limit while 10 itself is allowed, and a null plane pointer is refused even for a later
  // row.
  EXPECT_EQ(RCOutputStrip(t.job(), planes, 7, 0, 8), 1);
  EXPECT_EQ(RCOutputStrip(t.job(), planes, 5, 0, 8), 0);
  EXPECT_EQ(RCOutputStrip(t.job(), planes, 7, 0, 8), 0);
  EXPECT_EQ(RCOutputStrip(t.job(), planes, 11, 0, 8), 0);
  EXPECT_EQ(RCOutputStrip(t.job(), planes, 10, 0, 8), 1);
  EXPECT_EQ(RCOutputStrip(t.job(), nullptr, 12, 0, 8), 0);
  EXPECT_EQ(t.out.size(), afterStart);  // nothing printed yet: all rows still pending
  RCEndDoc(t.job());
}

TEST(RCOutputStrip, NeverReadsOutsideThePlaneRow) {
  TestJob t;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  ASSERT_EQ(RCStartPage(t.job()), 1);
  std::vector<uint8_t> planes(4 * 8, 0x11);  // exactly four plane rows: ASan guards the end
  // The fourth and fifth arguments, normally 0 and the bytes per plane row, here reach before the
  // row and far past it; the second call ends exactly at the row's end (6 + 2 = 8).
  EXPECT_EQ(RCOutputStrip(t.job(), planes.data(), 0, -5, 1000), 1);
  EXPECT_EQ(RCOutputStrip(t.job(), planes.data(), 1, 6, 2), 1);
  RCEndDoc(t.job());
}

TEST(VerticalAdvance, SplitsCountsAbove65535) {
  TestJob t;
  qul::render::CommandWriter w;
  ASSERT_TRUE(w.startDoc(&TestJob::sink, &t, t.rec.outputValueA, t.rec.outputValueB, {}));
  // 70000 does not fit one 16-bit count, so it goes out as 65535 (FF FF) followed by the remaining
  // 4465 (0x1171), both big-endian.
  w.sendVerticalAdvance(70000);
  EXPECT_EQ(t.out, (Bytes{0x1B, 0x2A, 0x03, 0xFF, 0xFF, 0x1B, 0x2A, 0x03, 0x11, 0x71}));
}

TEST(ColumnCompression, ChoosesTheShorterForm) {
  struct Case { const char* name; Bytes column; Bytes packed; };
  // "no repeats" shows the longest form: 4 leading bytes and then the 24 bytes unchanged, 28 in
  // all, which fits out[40]; "tie goes to repeat" fixes the choice when both forms are equally
  // long.
  const Case cases[] = {
      {"zeros", Bytes(26, 0), {0x83, 0xFF, 0xFF, 0xFF}},
      {"all equal", Bytes(26, 0x5A), {0x41, 0xFF, 0xFF, 0xFF, 0x5A, 0x00}},
      {"one dot", [] { Bytes b(24, 0); b[3] = 0x80; return b; }(), {0x80, 0xEF, 0xFF, 0xFF, 0x80, 0x00}},
      {"two runs", [] { Bytes b(24, 0x0F); for (int i = 12; i < 24; ++i) b[i] = 0xF0; return b; }(),
       {0x40, 0x7F, 0xF7, 0xFF, 0x0F, 0xF0}},
      {"no repeats", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
       {0x40, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"mostly zero", {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x80, 0xBF, 0xFF, 0xFF, 5, 0}},
      {"tie goes to repeat", {0, 0, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0x40, 0x5B, 0xFF, 0xFF, 0, 7, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t out[40];
    const int n = qul::render::compressColumn(c.column.data(), static_cast<int>(c.column.size()), out);
    EXPECT_EQ(Bytes(out, out + n), c.packed) << c.name;
  }
}

TEST(ColumnCompression, GivesUpWhenNotShorterAndReversesForDirection2) {
  Bytes noisy(24 * 4);
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>(i * 37 + 1);
  uint8_t out[400];
  // Four 24-byte columns of varied bytes cannot be packed shorter than raw, so compressSwath
  // answers -1.
  EXPECT_EQ(qul::render::compressSwath(noisy.data(), 4, 24, false, out, sizeof out), -1);
  Bytes two(26 * 2, 0);
  std::fill(two.begin() + 26, two.end(), 0x77);  // column 1 is all 0x77
  // With the flag true, the columns are written last first: column 1 (all 0x77) packs to 6 bytes,
  // then the all-zero column 0 packs to 4, 10 bytes in all.
  ASSERT_EQ(qul::render::compressSwath(two.data(), 2, 26, true, out, sizeof out), 10);
  EXPECT_EQ(Bytes(out, out + 10), (Bytes{0x41, 0xFF, 0xFF, 0xFF, 0x77, 0x00, 0x83, 0xFF, 0xFF, 0xFF}));
}

// A black swath of 600 columns at 600 dpi: the block limit is 208 x 600 / 2 dots.
struct DensityRun {
  TestJob t;
  std::vector<uint8_t> data;
  // Sets the first dots bits, starting at bit 0 of byte 0, and passes the same count in dots[0];
  // the page-start output is cleared so that only the swath's output remains.
  explicit DensityRun(int dots) : data(600 * 26, 0) {
    for (int i = 0; i < dots; ++i) data[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8));
    qul::render::CommandWriter w;
    EXPECT_TRUE(w.startDoc(&TestJob::sink, &t, 1, 2, {}));
    qul::render::PageParams p;
    p.resolutionClass = 1;
    p.mode = p.selectedMode = 10;
    p.bytesPerRow = 100;
    EXPECT_TRUE(w.startPage(p, data.size()));
    t.out.clear();
    qul::render::Swath s;
    s.data = data.data();
    s.columns = 600;
    s.bytesPerColumn = 26;
    s.start = 0;
    s.end = 599 * 4;
    s.dots[0] = dots;
    s.head = qul::render::kBlackHead;
    s.direction = 1;
    w.handOver(s);
    w.endPage();
  }
};

TEST(DensityCheck, SplitsOnlyAboveTheLimit) {
  // 208 x 600 x 50 / 100 = 62400 dots: exactly that many gives one swath, and 62401 gives two.
  const int limit = 208 * 600 * 50 / 100;
  DensityRun at(limit);
  EXPECT_EQ(swathHeaders(at.t.out).size(), 1u);
  DensityRun over(limit + 1);
  const auto heads = swathHeaders(over.t.out);
  ASSERT_EQ(heads.size(), 2u);
  // Both halves at the same position, the first with no advance to the second.
  EXPECT_EQ(slice(heads[0], 13, 6), slice(heads[1], 13, 6));
  EXPECT_EQ(heads[0][19] | heads[0][20], 0);
}

TEST(DensityCheck, SplitsAsACheckerboardKeepingTheLastTwoRowsWhole) {
  TestJob t;
  std::vector<uint8_t> data(600 * 26, 0xFF);
  const std::vector<uint8_t> original = data;
  qul::render::CommandWriter w;
  ASSERT_TRUE(w.startDoc(&TestJob::sink, &t, 1, 2, {}));
  qul::render::PageParams p;
  p.resolutionClass = 1;
  p.mode = p.selectedMode = 10;
  p.bytesPerRow = 100;
  ASSERT_TRUE(w.startPage(p, data.size()));
  t.out.clear();
  qul::render::Swath s;
  s.data = data.data();
  s.columns = 600;
  s.bytesPerColumn = 26;
  s.end = 599 * 4;
  s.dots[0] = 600 * 208;
  s.head = qul::render::kBlackHead;
  w.handOver(s);
  w.endPage();
  // The initial vertical offset (40), then two raw swaths of 600 x 26 bytes.
  ASSERT_EQ(slice(t.out, 0, 5), (Bytes{0x1B, 0x2A, 0x03, 0x00, 0x28}));
  // The offsets are 5 bytes of vertical offset, a 34-byte header, 600 x 26 raw bytes, and then the
  // second header.
  const size_t first = 5 + 34, second = first + 600 * 26 + 34;
  ASSERT_GE(t.out.size(), second + 600 * 26);
  for (int c = 0; c < 600; ++c)
    for (int k = 0; k < 26; ++k) {
      // For every byte the two halves are disjoint and together rebuild the original; the first
      // half takes 0x55 in even columns and 0xAA in odd ones, but keeps bits 6 and 7 of byte 25,
      // the last two of each column's 208 bits, whole (0xD5, 0xEA).
      const uint8_t a = t.out[first + c * 26 + k], b = t.out[second + c * 26 + k];
      EXPECT_EQ(a | b, original[c * 26 + k]);
      EXPECT_EQ(a & b, 0);
      const uint8_t want = k == 25 ? ((c & 1) ? 0xEA : 0xD5) : ((c & 1) ? 0xAA : 0x55);
      ASSERT_EQ(a, want) << "column " << c << " byte " << k;
    }
}

TEST(OutputRoutine, GetsPiecesOfAtMost65535Bytes) {
  TestJob t;
  t.rec.resolution = 6;
  t.rec.cartridges = 1;
  t.rec.pageWidth = 4000;
  ASSERT_EQ(RCStartDoc(t.job()), 1);
  ASSERT_EQ(RCStartPage(t.job()), 1);
  // At 4800 dpi a width of 4000 is 64000 dots, 8000 bytes per row; the varied bytes keep 40 rows
  // from packing small, so the swath exceeds 65535 bytes and must reach the output routine in
  // pieces, the largest exactly 65535.
  const int bpr = 500 * 16;
  std::vector<uint8_t> row(bpr);
  for (int i = 0; i < bpr; ++i) row[i] = static_cast<uint8_t>(i * 97 + 13);
  for (int r = 0; r < 40; ++r) ASSERT_EQ(RCOutputStrip(t.job(), row.data(), r, 0, bpr), 1);
  RCEndDoc(t.job());
  uint32_t largest = 0;
  for (uint32_t n : t.pieces) largest = std::max(largest, n);
  EXPECT_EQ(largest, 65535u);
}

TEST(InkUsage, FoldsTheTwoPlaneModes) {
  struct Case { int mode; std::array<int32_t, 13> counters; std::array<int32_t, 6> want; };
  // Modes 13, 14 and 20 sum the slot pairs 0+1, 2+3 and 4+5 into the first three values and report
  // slot 6 fourth, then slots 4 and 5 (modes 13 and 14) or slots 7 and 8 (mode 20); mode 13 gives
  // 3, 7, 11, 0, 5, 6. Modes 12 and 15 pass the slots through.
  const Case cases[] = {
      {12, {40, 0, 0, 100}, {40, 0, 0, 100, 0, 0}},
      {14, {10, 10, 10, 10, 10, 10, 7}, {20, 20, 20, 7, 10, 10}},
      {13, {1, 2, 3, 4, 5, 6}, {3, 7, 11, 0, 5, 6}},
      {20, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 7, 11, 7, 8, 9}},
      {15, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    qul::render::InkUsage u;
    for (int i = 0; i < 13; ++i) u.add(i, c.counters[i]);
    std::array<int32_t, 6> out{};
    u.report(c.mode, out.data());
    EXPECT_EQ(out, c.want) << c.mode;
  }
}

// A page of mode 12 (or 14) with exact dots in one band.
std::array<int32_t, 6> usageOf(uint8_t quality, const std::vector<std::pair<int, int>>& planeDots, bool twice = false) {
  TestJob t;
  t.rec.resolution = 2;
  t.rec.cartridges = 4;
  t.rec.quality = quality;
  t.rec.pageWidth = 128;
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  EXPECT_EQ(RCStartPage(t.job()), 1);
  // Quality 2 is mode 14 with seven planes, otherwise mode 12 with four; a width of 128 at 600 dpi
  // is 256 dots, 32 bytes per plane row, and bits fill from bit 7 of each byte.
  const int planes = quality == 2 ? 7 : 4, bpr = 32;
  std::vector<uint8_t> row(static_cast<size_t>(planes) * bpr, 0);
  for (auto [plane, dots] : planeDots)
    for (int i = 0; i < dots; ++i) row[static_cast<size_t>(plane) * bpr + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  EXPECT_EQ(RCOutputStrip(t.job(), row.data(), 3, 0, bpr), 1);
  RCEndPage(t.job());
  std::array<int32_t, 6> out{};
  RCGetInkUsage(t.job(), out.data());
  if (twice) RCGetInkUsage(t.job(), out.data());
  RCEndDoc(t.job());
  return out;
}

TEST(RCGetInkUsage, CountsTheDotsSentPerInk) {
  EXPECT_EQ(usageOf(1, {}), (std::array<int32_t, 6>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(usageOf(1, {{0, 40}, {3, 100}}), (std::array<int32_t, 6>{40, 0, 0, 100, 0, 0}));
  // Mode 14 sums planes 0+1, 2+3 and 4+5 to 20 each and reports plane 6 as 7; a second request
  // sums the stored values again: 20+20 = 40, 20+7 = 27, 10+10 = 20, with slot 6 still 7.
  EXPECT_EQ(usageOf(2, {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 7}}),
            (std::array<int32_t, 6>{20, 20, 20, 7, 10, 10}));
  // A second request in the same page folds the folded values again.
  EXPECT_EQ(usageOf(2, {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 7}}, true),
            (std::array<int32_t, 6>{40, 27, 20, 7, 10, 10}));
}

// Runs class 1 mode 11 (skip on, advance 64) with the first dot row given and
// reports the head position after the first slot.
int headAfterFirstSlot(int firstDotRow) {
  // Selector 2 with three cartridges gives mode 11; rows 0 to 63 fill the first 64-row slot, rows
  // before firstDotRow are blank and the rest carry one dot, so a firstDotRow of 70 leaves the
  // whole slot blank.
  TestJob t;
  t.rec.resolution = 2;
  t.rec.cartridges = 3;
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  EXPECT_EQ(RCStartPage(t.job()), 1);
  const size_t afterStart = t.out.size();
  std::vector<uint8_t> row(3 * 16, 0), blank(3 * 16, 0);
  row[5] = 0x10;
  for (int r = 0; r <= 63; ++r)
    EXPECT_EQ(RCOutputStrip(t.job(), r >= firstDotRow ? row.data() : blank.data(), r, 0, 16), 1);
  EXPECT_EQ(t.out.size(), afterStart);  // no swath sent
  // The scheduler is read through the handle before RCEndDoc ends the document that the handle
  // points to.
  auto* doc = qul::render::Document::fromHandle(t.rec.engineHandle);
  const int p = doc->engine.scheduler().headPosition();
  RCEndDoc(t.job());
  return p;
}

TEST(BlankSkip, MovesTheHeadOverEmptyRowsUpToTheNextAdvance) {
  EXPECT_EQ(headAfterFirstSlot(42), -1 + 40);
  EXPECT_EQ(headAfterFirstSlot(70), -1 + 64);
  EXPECT_EQ(headAfterFirstSlot(2), -1 + 64);  // too few empty rows: an ordinary stop
}

std::vector<int> blackDirections(int printDirection) {
  // TempRoot gives this call its own host root for the whole function, so the win.ini written here
  // applies only to this job, and with printDirection 0 no win.ini exists.
  testing_support::TempRoot root;
  if (printDirection) {
    std::FILE* f = std::fopen((qul::hostroot::windowsDir() / "win.ini").c_str(), "w");
    std::fprintf(f, "[quillon_test]\nprintdirection = %d\n", printDirection);
    std::fclose(f);
  }
  TestJob t;
  t.rec.resolution = 2;
  t.rec.cartridges = 1;
  t.rec.finePass = 2;  // advance 68: several swaths
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  EXPECT_EQ(RCStartPage(t.job()), 1);
  std::vector<uint8_t> row(16, 0x81);
  for (int r = 0; r < 400; ++r) EXPECT_EQ(RCOutputStrip(t.job(), row.data(), r, 0, 16), 1);
  RCEndDoc(t.job());
  std::vector<int> dirs;
  // Byte 8 of each swath header is the direction, 1 or 2.
  for (const Bytes& h : swathHeaders(t.out)) dirs.push_back(h[8]);
  return dirs;
}

TEST(PrintDirection, WinIniOverridesTheModeSettings) {
  // Mode 10 at 600 dpi alternates black unless win.ini fixes it.
  for (int override : {0, 3}) {
    const auto alternating = blackDirections(override);
    ASSERT_GE(alternating.size(), 4u);
    EXPECT_EQ(alternating[0], 1);
    for (size_t i = 1; i < alternating.size(); ++i) EXPECT_NE(alternating[i], alternating[i - 1]);
  }
  // Values 1 and 5 fix direction 1, and 2 and 4 fix direction 2, while 0 (no file) and 3 keep the
  // alternation.
  for (int d : blackDirections(1)) EXPECT_EQ(d, 1);
  for (int d : blackDirections(2)) EXPECT_EQ(d, 2);
  for (int d : blackDirections(5)) EXPECT_EQ(d, 1);
  for (int d : blackDirections(4)) EXPECT_EQ(d, 2);
}

TEST(ProfileInt, ReadsIniTextLikeTheProfileServices) {
  const std::string ini = "[Other]\nPrintDirection=9\n[ Quillon_Test ]\n; note\nprintDIRECTION = 4 ; four\n";
  // Section and key names match regardless of case and of surrounding spaces, the [Other]
  // section's key is not taken, and text after ';' is ignored; a missing key gives the default,
  // but a value that is not a number gives 0.
  EXPECT_EQ(qul::render::profileInt(ini, "Quillon_Test", "PrintDirection", 0), 4);
  EXPECT_EQ(qul::render::profileInt(ini, "Quillon_Test", "Missing", 7), 7);
  EXPECT_EQ(qul::render::profileInt("[Quillon_Test]\nPrintDirection=abc\n", "Quillon_Test", "PrintDirection", 5), 0);
}

}  // namespace

namespace {

// Ink usage of one class 0 mode 12 page with the given rows (planes C, M, Y, K
// of 64 pixels each).
std::array<int32_t, 6> class0Mode12(const std::vector<std::pair<int, std::vector<uint8_t>>>& rows) {
  // Selector 0 with four cartridges is mode 12 at 300 dpi; each row holds four planes of 8 bytes,
  // 64 pixels, in the order C, M, Y, K.
  TestJob t;
  t.rec.resolution = 0;
  t.rec.cartridges = 4;
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  EXPECT_EQ(RCStartPage(t.job()), 1);
  for (const auto& [r, planes] : rows) EXPECT_EQ(RCOutputStrip(t.job(), planes.data(), r, 0, 8), 1);
  RCEndPage(t.job());
  std::array<int32_t, 6> out{};
  RCGetInkUsage(t.job(), out.data());
  RCEndDoc(t.job());
  return out;
}

TEST(CompositeBlack, MovesBlackIntoTheColoursOnlyInBandsWithColour) {
  // Bytes 24 and 25 are the start of plane K: 8 + 2 = 10 dots; cyan[0] gives 3 dots.
  std::vector<uint8_t> black(32, 0), cyan(32, 0);
  black[24] = 0xFF;
  black[25] = 0x03;  // 10 black dots
  cyan[0] = 0xE0;    // 3 cyan dots
  // Every 300 dpi row is printed as two position rows.
  EXPECT_EQ(class0Mode12({{5, black}, {6, cyan}}), (std::array<int32_t, 6>{26, 20, 20, 0, 0, 0}));
  // Doubled, the 10 black dots are 20 and the 3 cyan are 6; with cyan in the same band the 20 move
  // into C, M and Y (C is 6 + 20 = 26) and K is 0, while black alone stays K 20.
  EXPECT_EQ(class0Mode12({{5, black}}), (std::array<int32_t, 6>{0, 0, 0, 20, 0, 0}));
  // Colour in the next band leaves this band's black alone.
  EXPECT_EQ(class0Mode12({{5, black}, {40, cyan}}), (std::array<int32_t, 6>{6, 0, 0, 20, 0, 0}));
}

// The nozzles and columns that print one yellow dot at pixel 0 of row 10 in
// the first colour swath (raw data, direction 1).
std::vector<std::pair<int, int>> yellowNozzles(uint8_t selector, uint8_t d4) {
  // Three cartridges give the C, M and Y planes; the one set bit is bit 7 of plane 2's first byte,
  // and a row is 8 bytes per plane at 300 dpi and 16 otherwise.
  TestJob t;
  t.rec.resolution = selector;
  t.rec.cartridges = 3;
  t.rec.headAlignD4 = d4;
  t.rec.pageWidth = 64;
  EXPECT_EQ(RCStartDoc(t.job()), 1);
  EXPECT_EQ(RCStartPage(t.job()), 1);
  const int bpr = selector == 0 ? 8 : 16;
  std::vector<uint8_t> row(3 * bpr, 0);
  row[2 * bpr] = 0x80;
  EXPECT_EQ(RCOutputStrip(t.job(), row.data(), 10, 0, bpr), 1);
  RCEndDoc(t.job());
  std::vector<std::pair<int, int>> hits;
  size_t p = 0;
  while (p + 3 <= t.out.size() && !(t.out[p] == 0x1B && t.out[p + 1] == 0x2A && t.out[p + 2] == 0x24)) ++p;
  if (p + 34 > t.out.size()) return hits;
  // Bytes 13-14 give the column count and bytes 15-16 the start position, both big-endian; byte 12
  // is 0 for raw data, and byte 8 is 2 when the columns run reversed.
  const int cols = (t.out[p + 13] << 8) | t.out[p + 14];
  const int start = (t.out[p + 15] << 8) | t.out[p + 16];
  const int colUnit = selector == 0 ? 8 : 4;
  EXPECT_EQ(t.out[p + 12], 0);  // raw
  const bool reversed = t.out[p + 8] == 2;
  for (int c = 0; c < cols; ++c)
    for (int k = 16; k < 24; ++k)  // the yellow group
      for (int i = 0; i < 8; ++i)
        if (t.out[p + 34 + c * 24 + k] & (1 << i)) hits.push_back({8 * (k - 16) + 1 + i, (start - 90) / colUnit + (reversed ? cols - 1 - c : c)});
  return hits;
}

TEST(HeadAlignment, ShiftsTheColourHeadAndStaggersOddNozzles) {
  using Hits = std::vector<std::pair<int, int>>;
  // 600 dpi: head at 63 prints row 10 with nozzle 11 (odd: 16 columns late).
  EXPECT_EQ(yellowNozzles(2, 8), (Hits{{11, 16}}));
  // Nozzle 14 is even, so there is no stagger and the dot stays in column 0.
  EXPECT_EQ(yellowNozzles(2, 5), (Hits{{14, 0}}));   // colour head 3 rows on
  EXPECT_EQ(yellowNozzles(2, 11), (Hits{{11, 16}}));  // only the second head moves
  // 300 dpi: a row is two position rows, printed by two adjacent nozzles; the
  // stagger is 8 columns, and D4 = 7 rounds its shift of 1 down to 0.
  EXPECT_EQ(yellowNozzles(0, 8), (Hits{{22, 0}, {21, 8}}));
  EXPECT_EQ(yellowNozzles(0, 7), (Hits{{22, 0}, {21, 8}}));
  EXPECT_EQ(yellowNozzles(0, 6), (Hits{{24, 0}, {23, 8}}));
}

}  // namespace

namespace {

// The 600 dpi set-ups, written down from the printer's pass tables rather
// than from the engine: advance cycle start, and the mask codes of the
// colour planes, their second planes, the photo head and black with colour.
TEST(PrintModeSetup600, MaskCodesFollowThePassTables) {
  using namespace qul::render;
  struct Row {
    int mode, o2;
    bool fine;
    int cycle, colour, second, photo, black;
  };
  // Fine passes shorten the cycle: black from 208 to 68, and two-plane colour from 64 to 32 with
  // the colour code going from 0 to 1; o2 selects further cycles such as 16 and 20.
  const std::vector<Row> rows = {
      {kModeBlack, 0, false, 208, 0, 0, 0, 0},
      {kModeBlack, 0, true, 68, 0, 0, 0, 2},
      {kModeColourTwoPlanes, 0, false, 64, 0, 0, 0, 0},
      {kModeColourTwoPlanes, 0, true, 32, 1, 0, 0, 0},
      {kModeColourBlackTwoPlanes, 4, false, 64, 0, 0, 0, 2},
      {kModeColourBlackTwoPlanes, 5, true, 32, 1, 0, 0, 2},
      {kModeColourPhotoTwoPlanes, 0, false, 32, 1, 0, 1, 0},
      {kModeColourPhotoTwoPlanes, 4, false, 32, 1, 0, 1, 0},
      {kModeColourTwoPlanes, 1, false, 16, 3, 1, 0, 0},
      {kModeColourBlackTwoPlanes, 3, false, 16, 3, 1, 0, 2},
      {kModeColourPhotoTwoPlanes, 1, false, 20, 2, 9, 2, 0},
      {kModeColourPhotoTwoPlanes, 2, false, 16, 3, 1, 3, 0},
      {kModeColourBlack, 1, false, 32, 1, -1, 0, 2},   // one plane per colour: no second-plane code
  };
  for (const Row& r : rows) {
    PageParams page;
    page.resolutionClass = 1;
    page.mode = page.selectedMode = r.mode;
    page.o2 = r.o2;
    page.finePass = r.fine;
    std::array<int, 3> dirs{1, 1, 1};
    bool onlyNonOne = false;
    const PrintModeSetup s = buildSetup(page, dirs, onlyNonOne);
    const std::string what = "mode " + std::to_string(r.mode) + " O2 " + std::to_string(r.o2) + (r.fine ? " fine" : "");
    EXPECT_EQ(s.cycle[0], r.cycle) << what;
    EXPECT_EQ(s.colourCode, r.colour) << what;
    // A second value of -1 leaves the second-plane code unchecked.
    if (r.second >= 0) {
      EXPECT_EQ(s.secondPlaneCode, r.second) << what;
    }
    EXPECT_EQ(s.photoCode, r.photo) << what;
    EXPECT_EQ(s.blackCode, r.black) << what;
  }
}

}  // namespace
