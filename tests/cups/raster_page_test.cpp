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
    unsigned dpi, space, integer[3], mediaType;
    int resolution, cartridges, media;
  };
  const Case cases[] = {
      {300, 1, {0, 0, 0}, 0, 0, 4, 0},      // nothing chosen: from the raster
      {600, 1, {0, 0, 0}, 0, 2, 4, 0},
      {1200, 18, {0, 0, 0}, 9, 3, 1, 9},    // grey: the black cartridge; media from cupsMediaType
      {300, 1, {4, 4, 10}, 0, 3, 4, 9},     // the PPD's choices win over the raster
      {300, 0, {1, 1, 1}, 7, 0, 1, 0},      // media code 0 chosen explicitly
      {300, 1, {9, 5, 300}, 400, 0, 4, 0},  // out-of-range values fall back
  };
  for (const Case& c : cases) {
    PageFormat f = rgb(10, 10, c.dpi);
    f.colorSpace = c.space;
    std::copy(std::begin(c.integer), std::end(c.integer), f.integer);
    f.mediaType = c.mediaType;
    const auto s = settingsFor(f);
    EXPECT_EQ(s.resolution, c.resolution) << c.dpi << "/" << c.integer[0];
    EXPECT_EQ(s.cartridges, c.cartridges) << c.space << "/" << c.integer[1];
    EXPECT_EQ(s.media, c.media) << c.mediaType << "/" << c.integer[2];
  }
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
