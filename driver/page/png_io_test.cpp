// Reading PNGs of every kind the tools accept, and refusing the ones that
// would take memory they do not hold.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/temp_root.h"
#include "driver/page/png_io.h"

namespace {

namespace fs = std::filesystem;
using qul::driver::RgbImage;

// Writes a PNG of any colour type and depth from rows of raw samples.
void writeRaw(const fs::path& path, int w, int h, int depth, int colour, const std::vector<uint8_t>& samples,
              const std::vector<png_color>& palette = {}, const std::vector<uint8_t>& icc = {}) {
  // The file must open, or the assertion returns from this helper before any libpng state exists.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any write error, so the structs and the file are freed and the test
  // is marked failed instead of the process aborting.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng failed";
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!icc.empty()) png_set_iCCP(png, info, "test", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
  png_write_info(png, info);
  // The row width comes from the sample count, so samples must hold exactly h equal rows; for
  // rgb16 with two pixels, 12 bytes over one row gives 2 x 3 channels x 2 bytes.
  const size_t rowBytes = samples.size() / h;
  for (int y = 0; y < h; ++y) png_write_row(png, samples.data() + y * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST(PngIo, ReadsEveryKindAsRgbOverWhite) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  struct Case {
    const char* name;
    int depth, colour;
    std::vector<uint8_t> samples;  // two pixels, one row
    uint8_t want[6];
    bool sixteen;
  };
  // Worked values: half-transparent black (alpha 128) over white gives 255 x (1 - 128/255) = 127;
  // 16-bit 0x1234 becomes 0x12 and 0x8000 becomes 128; palette index 1 picks {0, 0, 255} from the
  // palette passed for every case.
  const Case cases[] = {
      {"rgb8", 8, PNG_COLOR_TYPE_RGB, {10, 20, 30, 200, 100, 0}, {10, 20, 30, 200, 100, 0}, false},
      {"grey8", 8, PNG_COLOR_TYPE_GRAY, {0, 128}, {0, 0, 0, 128, 128, 128}, false},
      {"grey-alpha: transparent is white", 8, PNG_COLOR_TYPE_GRAY_ALPHA, {0, 0, 0, 255},
       {255, 255, 255, 0, 0, 0}, false},
      {"rgba half transparent black", 8, PNG_COLOR_TYPE_RGB_ALPHA, {0, 0, 0, 128, 255, 0, 0, 255},
       {127, 127, 127, 255, 0, 0}, false},
      {"rgb16", 16, PNG_COLOR_TYPE_RGB, {0x12, 0x34, 0, 0, 0xFF, 0xFF, 0x80, 0, 0x80, 0, 0x80, 0},
       {0x12, 0, 255, 128, 128, 128}, true},
      {"palette", 8, PNG_COLOR_TYPE_PALETTE, {1, 0}, {0, 0, 255, 255, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "in.png";
    // Every case writes to the same path, so each read sees only the file written just before it.
    writeRaw(p, 2, 1, c.depth, c.colour, c.samples, {{255, 0, 0}, {0, 0, 255}});
    RgbImage img;
    std::string error;
    ASSERT_TRUE(qul::driver::readPng(p.string(), img, error)) << error;
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 1);
    // A tolerance of one allows for rounding in alpha blending and in the 16-to-8-bit reduction.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(img.rgb[i], c.want[i], 1) << i;
    // The 16-bit samples are expected only for sixteen-bit sources and must be empty otherwise.
    EXPECT_EQ(!img.rgb16.empty(), c.sixteen);
    if (c.sixteen) {
      // The sample bytes 0x12, 0x34 are big-endian in PNG, so the first red sample reads back as
      // 0x1234.
      EXPECT_EQ(img.rgb16[0], 0x1234);
    }
  }
}

TEST(PngIo, KeepsTheEmbeddedProfile) {
  testing_support::TempRoot root;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  // A null buffer makes lcms report only the size, which sizes the vector for the second call.
  ASSERT_TRUE(cmsSaveProfileToMem(srgb, nullptr, &size));
  std::vector<uint8_t> icc(size);
  ASSERT_TRUE(cmsSaveProfileToMem(srgb, icc.data(), &size));
  cmsCloseProfile(srgb);
  const fs::path p = root.path() / "icc.png";
  writeRaw(p, 1, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}, {}, icc);
  RgbImage img;
  std::string error;
  ASSERT_TRUE(qul::driver::readPng(p.string(), img, error)) << error;
  // Equal sizes show the profile came through whole rather than cut short; sRGB is an RGB profile,
  // so greyProfile stays false.
  EXPECT_EQ(img.iccProfile.size(), icc.size());
  EXPECT_FALSE(img.greyProfile);
}

TEST(PngIo, RefusesDeclaredSizesBeforeAllocating) {
  testing_support::TempRoot root;
  const fs::path dir = root.path();
  // A tiny file whose header claims 65536 x 65536 pixels (16 GiB as RGBA).
  writeRaw(dir / "small.png", 4, 4, 8, PNG_COLOR_TYPE_RGB, std::vector<uint8_t>(48, 7));
  std::string data;
  {
    std::ifstream in(dir / "small.png", std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // IHDR data starts after the 8-byte signature, 4-byte length and 4-byte type: width at 16,
  // height at 20, both big-endian as put32 writes them.
  put32(16, 65536);
  put32(20, 65536);
  // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and sits right
  // after them at 29; without it libpng rejects the header before the size checks run.
  put32(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data() + 12), 17)));
  std::ofstream(dir / "huge.png", std::ios::binary) << data;

  RgbImage img;
  std::string error;
  // Within the caller's limits, but far more than 270 bytes can hold.
  qul::driver::PngLimits roomy;
  // 65536 on each side is 2^32 pixels, inside both these limits, so the refusal can only come from
  // comparing the declared size with the file's compressed data.
  roomy.maxWidth = roomy.maxHeight = 1u << 20;
  roomy.maxPixels = uint64_t{1} << 40;
  EXPECT_FALSE(qul::driver::readPng((dir / "huge.png").string(), img, error, roomy));
  EXPECT_NE(error.find("declares 65536 x 65536"), std::string::npos) << error;
  // Beyond the caller's limits.
  qul::driver::PngLimits narrow;
  // Only the width limit is lowered below 65536, so it is the first check to fail and its value
  // appears in the message.
  narrow.maxWidth = 4832;
  EXPECT_FALSE(qul::driver::readPng((dir / "huge.png").string(), img, error, narrow));
  EXPECT_NE(error.find("at most 4832"), std::string::npos) << error;
  int w = 0, h = 0;
  // The size reader takes no limits, so it still reports the declared header values.
  ASSERT_TRUE(qul::driver::readPngSize((dir / "huge.png").string(), w, h, error)) << error;
  EXPECT_EQ(w, 65536);
}

}  // namespace
