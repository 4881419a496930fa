// Runs the imgplanes program on small images and checks what it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"
#include "driver/page/png_io.h"

namespace fs = std::filesystem;
using qul::driver::RgbImage;

namespace {

using ToolRun = testing_support::ProgramRun;
using testing_support::readFile;

// Runs the program with the arguments (no shell) in `dir`.
ToolRun runTool(const fs::path& dir, const std::vector<std::string>& args) {
  // Relative file names in the arguments are resolved inside dir, and that is where the outputs
  // land.
  testing_support::RunOptions options;
  options.directory = dir;
  return testing_support::runProgram(testing_support::binDir() / "imgplanes", args, options);
}

// A small image: a grey ramp across, colour stripes down.
void writeImage(const fs::path& path, int width, int height) {
  // Example for width 48: x 0 gives v 255 and x 47 gives 255 - 47 * 255 / 47 = 0. Rows cycle
  // through red, green and blue ramps, and the blue channel of the other rows sits at v / 2 + 128.
  // The max guards against dividing by zero when the width is 1.
  RgbImage img;
  img.width = width;
  img.height = height;
  img.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const int v = 255 - x * 255 / std::max(1, width - 1);
      p[0] = static_cast<uint8_t>(y % 3 == 0 ? v : 255);
      p[1] = static_cast<uint8_t>(y % 3 == 1 ? v : 255);
      p[2] = static_cast<uint8_t>(y % 3 == 2 ? v : v / 2 + 128);
    }
  }
  std::string error;
  // An ASSERT in a void helper returns only from the helper, so the calling test goes on.
  ASSERT_TRUE(qul::driver::writeRgbPng(path.string(), img, error)) << error;
}

// Dots in a written plane (black pixels).
long dotsIn(const fs::path& png, int& width, int& height) {
  // EXPECT rather than ASSERT, because this helper returns a value; on a failed read the count
  // comes from whatever img holds.
  RgbImage img;
  std::string error;
  EXPECT_TRUE(qul::driver::readPng(png.string(), img, error)) << error;
  width = img.width;
  height = img.height;
  long dots = 0;
  // Steps one pixel (3 bytes) at a time and counts those whose first channel is 0.
  for (std::size_t i = 0; i < img.rgb.size(); i += 3) dots += img.rgb[i] == 0;
  return dots;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted, so the lists can be compared without depending on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

class ImgPlanes : public ::testing::Test {
 protected:
  testing_support::TempRoot root;
  // Initialised after root, because it is declared after it and uses its path.
  fs::path dir = root.path() / "work";
  void SetUp() override { fs::create_directories(dir); }
};

}  // namespace

TEST_F(ImgPlanes, WritesEveryPlaneOfTheVariant) {
  writeImage(dir / "in.png", 48, 12);
  struct Case {
    const char* variant;
    int positionsPerPixel;
    std::vector<std::string> planes;
  };
  const Case cases[] = {
      {"M4", 2, {"black"}},
      {"M5", 4, {"black"}},
      {"F4", 2, {"cyan", "magenta", "yellow", "black"}},
      {"f8", 8, {"cyan", "magenta", "yellow", "black"}},
      {"S4", 2, {"cyan", "magenta", "yellow", "lightcyan", "lightmagenta", "black"}},
      {"S2", 1, {"cyan-half", "cyan-full", "magenta-half", "magenta-full", "yellow-half",
                 "yellow-full", "lightcyan", "lightmagenta", "black"}},
  };
  for (const Case& c : cases) {
    const ToolRun run = runTool(dir, {"--variant", c.variant, "--raw", "in.png", "out"});
    ASSERT_EQ(run.status, 0) << c.variant << ": " << run.err;
    long total = 0;
    for (const std::string& plane : c.planes) {
      int w = 0, h = 0;
      total += dotsIn(dir / ("out-" + plane + ".png"), w, h);
      // Each side grows by the variant's positions per pixel: 48x12 under M5 gives 192x48.
      EXPECT_EQ(w, 48 * c.positionsPerPixel) << c.variant << " " << plane;
      EXPECT_EQ(h, 12 * c.positionsPerPixel) << c.variant << " " << plane;
      const auto raw = fs::file_size(dir / ("out-" + plane + ".raw"));
      // One bit per position, with each row padded to whole bytes: M4 gives 96 by 24, so 12 bytes
      // times 24 rows = 288 bytes.
      EXPECT_EQ(raw, static_cast<std::uintmax_t>(h) * ((w + 7) / 8)) << c.variant << " " << plane;
      // Each plane's files are removed once checked, so the check below proves that no other file
      // was written.
      fs::remove(dir / ("out-" + plane + ".png"));
      fs::remove(dir / ("out-" + plane + ".raw"));
    }
    // At least one dot somewhere, so an all-white result fails.
    EXPECT_GT(total, 0) << c.variant;
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"in.png"}) << c.variant;
  }
}

TEST_F(ImgPlanes, FullBlackAt1200DpiPrintsHalfADotPerPixelAndWhitePrintsNothing) {
  RgbImage img;
  img.width = 64;
  img.height = 16;
  // All zero bytes: a fully black image.
  img.rgb.assign(64 * 16 * 3, 0);
  std::string error;
  ASSERT_TRUE(qul::driver::writeRgbPng((dir / "black.png").string(), img, error)) << error;
  img.rgb.assign(64 * 16 * 3, 255);
  ASSERT_TRUE(qul::driver::writeRgbPng((dir / "white.png").string(), img, error)) << error;

  ASSERT_EQ(runTool(dir, {"-v", "M4", "-r", "1", "black.png", "b"}).status, 0);
  int w = 0, h = 0;
  const long dots = dotsIn(dir / "b-black.png", w, h);
  // 2 positions x 4 x 255 per pixel against a dot of 4080: half a dot per
  // pixel, a quarter of the positions.
  EXPECT_EQ(w, 128);
  EXPECT_EQ(h, 16);
  // A quarter of the 128 * 16 = 2048 positions is 512 dots; the tolerance of 0.01 allows about 20
  // dots either way.
  EXPECT_NEAR(static_cast<double>(dots) / (w * h), 0.25, 0.01);

  ASSERT_EQ(runTool(dir, {"-v", "F4", "white.png", "w"}).status, 0);
  // A white page must leave every F4 plane empty.
  for (const char* plane : {"cyan", "magenta", "yellow", "black"}) {
    EXPECT_EQ(dotsIn(dir / (std::string("w-") + plane + ".png"), w, h), 0) << plane;
  }
}

TEST_F(ImgPlanes, BadInputIsRejectedClearlyAndNothingIsWritten) {
  writeImage(dir / "good.png", 32, 8);
  const std::string good = readFile(dir / "good.png");
  std::ofstream(dir / "half.png", std::ios::binary) << good.substr(0, good.size() / 2);
  std::ofstream(dir / "text.png") << "not an image\n";
  // 5000 pixels wide, above the 4832-pixel limit that the F8 case expects to be reported.
  writeImage(dir / "wide.png", 5000, 2);
  // 270 bytes whose header claims 65536 x 65536 pixels: refused from the
  // header, before 16 GiB are asked for.
  {
    // The first 33 bytes of a PNG are its signature and IHDR chunk; the big-endian width sits at
    // bytes 16 to 19 and the height at 20 to 23. The bytes 0,1,0,0 set each to 65536.
    std::string huge = good.substr(0, 33);
    for (int i = 0; i < 2; ++i) {
      huge[16 + 4 * i] = 0;
      huge[17 + 4 * i] = 1;
      huge[18 + 4 * i] = 0;
      huge[19 + 4 * i] = 0;
    }
    // Padded with zeros to 270 bytes.
    huge += std::string(270 - huge.size(), '\0');
    std::ofstream(dir / "huge.png", std::ios::binary) << huge;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", {"nosuch.png", "out"}, 1, "cannot open 'nosuch.png'"},
      {"truncated", {"half.png", "out"}, 1, "'half.png' is damaged or truncated"},
      {"not a PNG", {"text.png", "out"}, 1, "'text.png' is not a PNG file"},
      {"unsupported variant", {"-v", "F6", "good.png", "out"}, 2, "unsupported variant 'F6'"},
      {"bad table set", {"-v", "S4", "-t", "9", "good.png", "out"}, 2, "table set must be"},
      {"too wide", {"-v", "F8", "wide.png", "out"}, 1, "takes at most 4832 pixels"},
      {"huge header", {"-v", "F4", "huge.png", "out"}, 1, "is 65536 pixels wide"},
      {"missing output", {"good.png"}, 2, "expected INPUT.png and OUTPUT-PREFIX"},
      {"unknown option", {"--frobnicate", "good.png", "out"}, 2, "unknown option"},
      {"unwritable output", {"good.png", "no/such/dir/out"}, 1, "cannot create"},
  };
  // No rejected run may add or remove a file, not even a partial output.
  const std::vector<std::string> before = filesIn(dir);
  for (const Case& c : cases) {
    const ToolRun run = runTool(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(filesIn(dir), before) << c.name;
  }
}

TEST_F(ImgPlanes, HelpDocumentsTheToolAndSamplesAreImages) {
  const ToolRun help = runTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  // The help goes to standard output.
  for (const char* text : {"--variant", "--raw", "--preview", "--progress", "Exit status", "grey-component replacement"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  for (const char* kind : {"gradient", "photo"}) {
    const std::string file = std::string(kind) + ".png";
    // Each sample must be written at exactly the requested 40x30.
    ASSERT_EQ(runTool(dir, {"--sample", kind, "--size", "40x30", file}).status, 0) << kind;
    RgbImage img;
    std::string error;
    ASSERT_TRUE(qul::driver::readPng((dir / file).string(), img, error)) << error;
    EXPECT_EQ(img.width, 40);
    EXPECT_EQ(img.height, 30);
  }
  const ToolRun preview = runTool(dir, {"-v", "S4", "--preview", "p.png", "photo.png", "s4"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  RgbImage img;
  std::string error;
  ASSERT_TRUE(qul::driver::readPng((dir / "p.png").string(), img, error)) << error;
  // The 40x30 photo previewed under S4 comes out at 80x60, twice each side, which agrees with S4's
  // 2 positions per pixel in the first test.
  EXPECT_EQ(img.width, 80);
  EXPECT_EQ(img.height, 60);
}
