// The page printer fed row by row: the stream flows while the page is still
// coming, a raster of another resolution prints as the driver's 300 dpi page
// of it, pages it cannot print are refused with a reason, and a raster below
// 300 dpi is spread onto the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/page/page_printer.h"
#include "driver/page/page_rows.h"
#include "driver/page/raster.h"
#include "driver/page/raster_input.h"

namespace {

using namespace qul::driver;

struct Collected {
  std::vector<uint8_t> bytes;
  StreamSink sink() {
    return [this](const uint8_t* b, std::size_t n) {
      bytes.insert(bytes.end(), b, b + n);
      return true;
    };
  }
};

PrintSettings mode(int resolution, int cartridges) {
  PrintSettings s;
  s.resolution = resolution;
  s.cartridges = cartridges;
  return s;
}

TEST(PagePrinter, BytesFlowWhileThePageIsStillComing) {
  const RgbImage page = samplePage(160, 600);
  for (const PrintSettings& s : {mode(0, 4), mode(2, 4)}) {
    SCOPED_TRACE(s.resolution);
    Collected out;
    RasterFormat format;
    format.width = page.width;
    format.height = page.height;
    PagePrinter printer;
    std::string error;
    ASSERT_TRUE(printer.start(s, format, out.sink(), error)) << error;
    std::size_t atHalf = 0;
    for (int y = 0; y < page.height; ++y) {
      ASSERT_TRUE(printer.addRows(page.row(y), 1, page.width * 3, error)) << error;
      if (y == page.height / 2) atHalf = out.bytes.size();
    }
    PrintReport report;
    ASSERT_TRUE(printer.finish(report, error)) << error;
    EXPECT_GT(atHalf, out.bytes.size() / 4) << "the first half of the page was held back";
    // The same stream as the whole image in one call.
    Collected whole;
    PrintReport again;
    ASSERT_EQ(printImage(page, s, whole.sink(), again, error), 0) << error;
    EXPECT_EQ(whole.bytes, out.bytes);
  }
}

TEST(PagePrinter, AGreyRasterAt600DpiPrintsAsIts300DpiPage) {
  // 600 dpi grey rows, 2 x 2 source pixels per page pixel.
  constexpr int kW = 96, kH = 80;
  std::vector<uint8_t> grey(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) grey[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>((x * 5 + y * 3) % 256);
  RasterFormat format;
  format.width = kW;
  format.height = kH;
  format.xDpi = format.yDpi = 600;
  format.pixels = RasterPixels::Grey8;
  Collected rows;
  PagePrinter printer;
  std::string error;
  ASSERT_TRUE(printer.start(mode(2, 1), format, rows.sink(), error)) << error;
  ASSERT_TRUE(printer.addRows(grey.data(), kH, kW, error)) << error;
  PrintReport report;
  ASSERT_TRUE(printer.finish(report, error)) << error;

  RgbImage page = RgbImage::blank(kW / 2, kH / 2);
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      unsigned sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) sum += grey[static_cast<size_t>(2 * y + dy) * kW + 2 * x + dx];
      std::fill_n(page.row(y) + x * 3, 3, static_cast<uint8_t>((sum + 2) / 4));
    }
  Collected whole;
  ASSERT_EQ(printImage(page, mode(2, 1), whole.sink(), report, error), 0) << error;
  EXPECT_EQ(whole.bytes, rows.bytes);
}

TEST(PagePrinter, RefusesPagesItCannotPrint) {
  struct Case {
    const char* what;
    RasterFormat format;
  };
  RasterFormat ok;
  ok.width = ok.height = 32;
  std::vector<Case> cases;
  RasterFormat f = ok;
  f.width = 0;
  cases.push_back({"no pixels", f});
  f = ok;
  f.yDpi = 0;
  cases.push_back({"zero dpi", f});
  f = ok;
  f.height = 1 << 30;
  cases.push_back({"absurd length", f});
  f = ok;
  f.pageWidth = f.pageHeight = 40;
  f.left = 20;
  cases.push_back({"beyond the page", f});
  for (const Case& c : cases) {
    Collected out;
    PagePrinter printer;
    std::string error;
    EXPECT_FALSE(printer.start(mode(2, 4), c.format, out.sink(), error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(out.bytes.empty()) << c.what;
  }
}

}  // namespace

namespace {

TEST(RasterInput, ARasterBelow300DpiSpreadsEachPixelAndFillsThePage) {
  // 150 dpi, 2 x 2 RGB pixels, on a page one pixel taller than the raster.
  RasterFormat f;
  f.width = f.height = 2;
  f.xDpi = f.yDpi = 150;
  f.pageWidth = 4;
  f.pageHeight = 5;
  f.top = 1;
  std::string why;
  ASSERT_TRUE(f.valid(why)) << why;
  const uint8_t raster[2][6] = {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}};
  PageRows rows;
  RasterInput input;
  input.start(f, rows);
  EXPECT_EQ(rows.received(), 1);  // the blank row above the raster
  input.addRow(raster[0]);
  EXPECT_EQ(rows.received(), 3);  // each raster row makes two page rows
  input.addRow(raster[1]);
  input.finish();
  ASSERT_EQ(rows.received(), 5);
  EXPECT_EQ(rows.rgb(0)[0], 255);
  EXPECT_EQ(rows.rgb(2)[3 * 1], 10);   // column 1 still takes the first pixel
  EXPECT_EQ(rows.rgb(2)[3 * 2], 40);
  EXPECT_EQ(rows.rgb(4)[3 * 3 + 2], 120);
}

}  // namespace
