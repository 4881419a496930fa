// The raster filter's reading of a page: which pages it takes, the print
// settings a page header asks for, and the 300 dpi image it builds.
#include <gtest/gtest.h>

#include "cups/raster_page.h"

using namespace qul::cupsfilter;

namespace {
PageFormat rgb(unsigned w, unsigned h, unsigned dpi) {
  PageFormat f;
  f.width = w;
  f.height = h;
  f.xDpi = f.yDpi = dpi;
  f.bytesPerLine = w * 3;
  return f;
}
}  // namespace

TEST(RasterPage, RefusesPagesItCannotRead) {
  struct Case {
    const char* what;
    PageFormat format;
  };
  std::vector<Case> cases;
  PageFormat f = rgb(10, 10, 300);
  f.bitsPerColor = 16;
  f.bitsPerPixel = 48;
  f.bytesPerLine = 60;
  cases.push_back({"16 bits", f});
  f = rgb(10, 10, 300);
  f.colorSpace = 6;  // CMYK
  f.bitsPerPixel = 32;
  cases.push_back({"CMYK", f});
  f = rgb(10, 10, 300);
  f.colorOrder = 2;
  cases.push_back({"planar", f});
  f = rgb(10, 10, 300);
  f.bytesPerLine = 29;
  cases.push_back({"short lines", f});
  cases.push_back({"no pixels", rgb(0, 10, 300)});
  cases.push_back({"zero dpi", rgb(10, 10, 0)});
  cases.push_back({"absurd length", rgb(10, 0x7fffffff, 300)});
  cases.push_back({"absurd width", rgb(0x7fffffff / 3, 10, 300)});
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(supported(c.format, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  std::string why;
  EXPECT_TRUE(supported(rgb(10, 10, 300), why)) << why;
  PageFormat grey = rgb(10, 10, 600);
  grey.colorSpace = 18;
  grey.bitsPerPixel = 8;
  grey.bytesPerLine = 10;
  EXPECT_TRUE(supported(grey, why)) << why;
}

TEST(RasterPage, SettingsFollowTheHeader) {
  struct Case {
    unsigned xDpi, yDpi, space, mediaType;
    int resolution, cartridges, media;
  };
  const Case cases[] = {
      {300, 300, 1, 0, 0, 4, 0},
      {600, 600, 19, 0, 2, 4, 0},
      {1200, 1200, 18, 9, 3, 1, 9},   // grey: the black cartridge only
      {600, 1200, 3, 20, 3, 1, 20},   // the finer of the two directions decides
      {2400, 2400, 1, 7, 5, 4, 7},
      {300, 300, 1, 400, 0, 4, 0},    // no media code beyond 255
  };
  for (const Case& c : cases) {
    PageFormat f = rgb(10, 10, c.xDpi);
    f.yDpi = c.yDpi;
    f.colorSpace = c.space;
    f.mediaType = c.mediaType;
    const auto s = settingsFor(f);
    EXPECT_EQ(s.resolution, c.resolution) << c.xDpi << "x" << c.yDpi;
    EXPECT_EQ(s.cartridges, c.cartridges) << c.space;
    EXPECT_EQ(s.media, c.media) << c.mediaType;
  }
}

TEST(RasterPage, ARasterOfTheImageableAreaKeepsItsPlaceOnThePage) {
  // A 1 x 1 inch page with a 0.5 inch square imageable area 0.25 inch from
  // the left and 0.125 inch from the top; the raster is that area, black.
  PageFormat f = rgb(150, 150, 300);
  f.pageWidthPt = f.pageLengthPt = 72;
  f.imagingBox[0] = 18;
  f.imagingBox[1] = 27;
  f.imagingBox[2] = 54;
  f.imagingBox[3] = 63;
  const auto image = pageImage(f, std::vector<uint8_t>(150 * 150 * 3, 0));
  ASSERT_EQ(image.width, 300);
  ASSERT_EQ(image.height, 300);
  auto dark = [&](int x, int y) { return image.pixel(x, y)[0] == 0; };
  EXPECT_TRUE(dark(75, 38));
  EXPECT_TRUE(dark(224, 187));
  EXPECT_FALSE(dark(74, 38));
  EXPECT_FALSE(dark(75, 37));
  EXPECT_FALSE(dark(225, 187));
  EXPECT_FALSE(dark(224, 188));
  // A raster of the whole page stays as it is.
  PageFormat whole = rgb(300, 300, 300);
  whole.pageWidthPt = whole.pageLengthPt = 72;
  EXPECT_EQ(pageImage(whole, std::vector<uint8_t>(300 * 300 * 3, 7)).rgb[0], 7);
}

TEST(RasterPage, ImageIsResampledTo300DpiAndGreyIsSpread) {
  // 600 dpi, 4x2 pixels of RGB: two output pixels, each the average of a 2x2 block.
  PageFormat f = rgb(4, 2, 600);
  f.bytesPerLine = 4 * 3 + 2;   // padded lines
  std::vector<uint8_t> lines = {
      0, 0, 0, 200, 100, 0, 10, 10, 10, 10, 10, 10, 99, 99,
      0, 0, 0, 200, 100, 0, 10, 10, 10, 10, 10, 10, 99, 99,
  };
  auto image = pageImage(f, lines);
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 1);
  EXPECT_EQ(std::vector<uint8_t>(image.rgb.begin(), image.rgb.end()),
            (std::vector<uint8_t>{100, 50, 0, 10, 10, 10}));

  // 300 dpi black (K): 255 is full ink, so white is 0.
  PageFormat k = rgb(2, 1, 300);
  k.colorSpace = 3;
  k.bitsPerPixel = 8;
  k.bytesPerLine = 2;
  image = pageImage(k, {255, 0});
  EXPECT_EQ(std::vector<uint8_t>(image.rgb.begin(), image.rgb.end()), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
}
