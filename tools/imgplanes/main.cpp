// imgplanes: halftones a PNG image row by row through the halftoner's exports
// and writes every output plane as a PNG (black dots on white), optionally as
// raw bytes and as a colour preview. See --help.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "render/diffuse.h"
#include "tools/common/cli.h"
#include "driver/colour/colour_pipeline.h"
#include "driver/colour/ink_model.h"
#include "driver/page/png_io.h"
#include "tools/common/progress.h"
#include "tools/imgplanes/inks.h"
#include "tools/imgplanes/samples.h"

namespace qul::imgplanes {

namespace {

using tools::kExitFailed;  // the image could not be read or the outputs not written
using tools::kExitUsage;   // bad arguments
using tools::parseInt;
using driver::PngRowWriter;
using tools::Progress;

// Limits of the halftoner's buffers (see render/diffuse.h).
constexpr long kErrorEntries = 38658;
// Bound for qnDiffuse's output: every plane but the last takes a full stride, and the last takes
// only rowBytes (see fits).
constexpr long kOutputBytes = 57984;
// Pages with more output positions than this show a progress bar on a terminal.
constexpr long kProgressPositions = 4L * 1000 * 1000;
// The plane PNGs hold at most this many rows.
constexpr long kMaxOutputRows = 0x7FFFFFFF;

const char* const kUsage =
    "Usage: imgplanes [options] INPUT.png OUTPUT-PREFIX\n"
    "       imgplanes --sample gradient|photo [--size WxH] OUTPUT.png\n"
    "\n"
    "Halftones a PNG image with the printer's error diffusion and writes each\n"
    "output plane as OUTPUT-PREFIX-<plane>.png: one pixel per output position,\n"
    "black where the plane prints a dot.\n"
    "\n"
    "Options:\n"
    "  -v, --variant NAME      halftoning variant (default F4):\n"
    "                            M5   black only, 2400 dpi (4 positions per pixel, two passes)\n"
    "                            M4   black only, 1200 dpi (2 positions per pixel)\n"
    "                            F5a  four inks, 2400 dpi (two passes)\n"
    "                            F5b  four inks, 2400 dpi, black on its own table\n"
    "                            F8   four inks, 8 positions per pixel\n"
    "                            F4   four inks, 1200 dpi\n"
    "                            S5, S4, S1  six inks at 2400, 1200, 300 dpi\n"
    "                            S2   six inks at 600 dpi, cyan, magenta and yellow in\n"
    "                                 half and full dots\n"
    "  -t, --table-set N       ink-split curve set 0-5 of the six-ink variants (default 0)\n"
    "  -r, --rows-per-pixel N  output rows per image row (default: the variant's positions\n"
    "                          per pixel, so that dots come out square)\n"
    "      --raw               also write OUTPUT-PREFIX-<plane>.raw: the plane's rows one after\n"
    "                          another, (positions + 7) / 8 bytes each, first position in the\n"
    "                          highest bit, 1 = dot\n"
    "      --preview FILE      also write an RGB PNG that lays the planes' inks over white,\n"
    "                          each dot widened along the row to the share of paper it\n"
    "                          covers (full ink covers the page)\n"
    "      --progress          always show the progress bar; --no-progress never\n"
    "                          (default: on a terminal, for pages over 4 million positions)\n"
    "      --sample KIND       write a test image instead: gradient (tone ramps) or photo\n"
    "      --size WxH          size of the test image (default 1200x900)\n"
    "  -h, --help              show this text\n"
    "\n"
    "Colour conversion: the tools' colour pipeline (LittleCMS): the image's embedded\n"
    "ICC profile, else sRGB, to the variant's inks with grey-component replacement\n"
    "(black takes over the grey part of each colour, so greys print neutral) and the\n"
    "measured tone curves where there are some for the variant. 8- and 16-bit, grey\n"
    "and palette images are read; transparent pixels are laid over white.\n"
    "\n"
    "Files are written under temporary names and renamed when all are complete;\n"
    "on failure nothing is left under the output names.\n"
    "\n"
    "Exit status: 0 done, 1 the image could not be read or the outputs not written,\n"
    "2 bad arguments.\n";

// Filled by parseArgs. When sample is set, the tool writes a test image instead, and prefix then
// holds that image's output file.
struct Options {
  std::string input;
  std::string prefix;
  const VariantChoice* variant = nullptr;
  int tableSet = 0;
  int rowsPerPixel = 0;  // 0: the variant's positions per pixel
  bool raw = false;
  std::string preview;
  int progress = -1;  // -1 automatic, 0 never, 1 always
  std::string sample;
  int sampleWidth = 1200;
  int sampleHeight = 900;
};

// Only prints; each caller returns the exit status itself.
void fail(const std::string& message) { std::fprintf(stderr, "imgplanes: %s\n", message.c_str()); }

// 0 to go on, else the exit status.
int parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  // The default is set before the loop, so a later -v replaces it.
  o.variant = findVariant("F4");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by advancing i, and fails when the option is the last argument.
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        fail("option " + a + " needs a value (see --help)");
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      // -1 is not an exit status; main turns it into 0. The remaining arguments are not read.
      return -1;
    } else if (a == "-v" || a == "--variant") {
      if (!value(v)) return kExitUsage;
      o.variant = findVariant(v);
      if (o.variant == nullptr) {
        fail("unsupported variant '" + v + "' (choose one of " + variantNames() + ")");
        return kExitUsage;
      }
    } else if (a == "-t" || a == "--table-set") {
      if (!value(v)) return kExitUsage;
      if (!parseInt(v, 0, 5, o.tableSet)) {
        fail("table set must be a number from 0 to 5, not '" + v + "'");
        return kExitUsage;
      }
    } else if (a == "-r" || a == "--rows-per-pixel") {
      if (!value(v)) return kExitUsage;
      if (!parseInt(v, 1, 16, o.rowsPerPixel)) {
        fail("rows per pixel must be a number from 1 to 16, not '" + v + "'");
        return kExitUsage;
      }
    } else if (a == "--raw") {
      o.raw = true;
    } else if (a == "--preview") {
      if (!value(o.preview)) return kExitUsage;
    } else if (a == "--progress") {
      o.progress = 1;
    } else if (a == "--no-progress") {
      o.progress = 0;
    } else if (a == "--sample") {
      if (!value(o.sample)) return kExitUsage;
    } else if (a == "--size") {
      if (!value(v)) return kExitUsage;
      // Splits at the first 'x', so "800x600" gives 800 and 600; a value without an 'x' is
      // refused.
      const auto x = v.find('x');
      if (x == std::string::npos || !parseInt(v.substr(0, x), 1, 20000, o.sampleWidth) ||
          !parseInt(v.substr(x + 1), 1, 20000, o.sampleHeight)) {
        fail("size must be WIDTHxHEIGHT, each 1 to 20000, not '" + v + "'");
        return kExitUsage;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      fail("unknown option '" + a + "' (see --help)");
      return kExitUsage;
    } else {
      positional.push_back(a);
    }
  }
  // Two positional arguments when halftoning and one when writing a sample; options may stand
  // before, between or after them.
  const std::size_t wanted = o.sample.empty() ? 2 : 1;
  if (positional.size() != wanted) {
    fail(o.sample.empty() ? "expected INPUT.png and OUTPUT-PREFIX (see --help)"
                          : "expected the output file of the sample (see --help)");
    return kExitUsage;
  }
  if (o.sample.empty()) {
    o.input = positional[0];
    o.prefix = positional[1];
  } else {
    o.prefix = positional[0];
  }
  return 0;
}

// Files written under temporary names in their final folder; renamed together
// by commit(), removed by the destructor if not committed.
class OutputFiles {
 public:
  // Removes every file still under its temporary name. After a successful commit, entries_ is
  // empty and nothing is removed.
  ~OutputFiles() {
    for (const Entry& e : entries_) std::remove(e.temp.c_str());
  }
  // A new temporary file for the final path; null with a message on failure.
  std::FILE* create(const std::string& path, std::string& error) {
    // The temporary name lies in the final file's folder, so the rename in commit stays on one
    // file system.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      error = "cannot create '" + path + "': " + std::strerror(errno);
      return nullptr;
    }
    // mkstemp makes the file private; outputs are ordinary files.
    std::FILE* f = ::fchmod(fd, 0644) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
      error = "cannot create '" + path + "': " + std::strerror(errno);
      ::close(fd);
      std::remove(temp.c_str());
      return nullptr;
    }
    // The returned stream belongs to the caller, who must close it; only the names are kept here.
    entries_.push_back({temp, path});
    return f;
  }
  bool commit(std::string& error) {
    for (const Entry& e : entries_) {
      // entries_ is cleared only after every rename has succeeded, so on a failure the destructor
      // still removes whatever is left under temporary names.
      if (std::rename(e.temp.c_str(), e.path.c_str()) != 0) {
        error = "cannot write '" + e.path + "': " + std::strerror(errno);
        return false;
      }
    }
    entries_.clear();
    return true;
  }

 private:
  struct Entry {
    std::string temp;
    std::string path;
  };
  std::vector<Entry> entries_;
};

// Closes a raw plane's file on early returns; at the end, halftone releases the files and closes
// them itself so that fclose's result is checked.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using RawFile = std::unique_ptr<std::FILE, FileCloser>;

// The halftoner's buffer layout for a row of the image.
struct Layout {
  int positions = 0;  // output positions per row
  // Bytes in one plane row: positions rounded up to whole bytes.
  int rowBytes = 0;
  int widthArg = 0;   // qnDiffuse's width: sets the plane stride
  // Distance in bytes between the starts of two planes in qnDiffuse's output.
  long stride = 0;
};

Layout layoutFor(const VariantChoice& v, int pixels) {
  Layout l;
  l.positions = pixels * v.subPositions;
  l.rowBytes = (l.positions + 7) / 8;
  // The smallest width whose plane stride, (width / 16) x 2 x bandRows bytes,
  // holds one row.
  const int perWidth16 = 2 * v.bandRows;
  // Example: F4 with 1000 pixels gives 2000 positions, 250 row bytes, perWidth16 of 2, and a
  // widthArg of 16 x 125 = 2000 with a stride of 250. F8 with 1000 pixels gives 8000 positions,
  // 1000 row bytes, perWidth16 of 32, and a widthArg of 16 x 32 = 512 with a stride of 1024.
  l.widthArg = 16 * ((l.rowBytes + perWidth16 - 1) / perWidth16);
  l.stride = static_cast<long>(l.widthArg / 16) * perWidth16;
  return l;
}

bool fits(const VariantChoice& v, int pixels) {
  const Layout l = layoutFor(v, pixels);
  // Two checks: the positions plus two must fit the error buffer, and all planes must fit the
  // output buffer. F4 at 1000 pixels needs 3 x 250 + 250 = 1000 bytes.
  return l.positions + 2L <= kErrorEntries &&
         static_cast<long>(v.planes.size() - 1) * l.stride + l.rowBytes <= kOutputBytes;
}

int widestImage(const VariantChoice& v) {
  // Counts down from the error buffer's size to the first width that fits; the result is 0 if none
  // does.
  int w = static_cast<int>(kErrorEntries);
  while (w > 0 && !fits(v, w)) --w;
  return w;
}

int makeSampleImage(const Options& o) {
  RgbImage img;
  // An unknown kind is a usage error, reported before any file is created.
  if (!makeSample(o.sample, o.sampleWidth, o.sampleHeight, img)) {
    fail("unknown sample '" + o.sample + "' (choose gradient or photo)");
    return kExitUsage;
  }
  OutputFiles files;
  std::string error;
  std::FILE* f = files.create(o.prefix, error);
  PngRowWriter writer;
  bool ok = f != nullptr && writer.start(f, img.width, img.height, PngRowWriter::Kind::Rgb, error);
  for (int y = 0; ok && y < img.height; ++y) ok = writer.writeRow(img.row(y), error);
  // Each step runs only if the ones before it succeeded. On failure, files' destructor removes the
  // temporary file.
  ok = ok && writer.finish(error) && files.commit(error);
  if (!ok) {
    fail(error);
    return kExitFailed;
  }
  return 0;
}

// Lays the inks of one output row on white paper in the preview, with the
// ink model: each dot covers its footprint along the row, inks on one spot
// multiply (a half dot lets through the square root of a full one).
void previewRow(const VariantChoice& v, const uint8_t* out, long stride, int positions,
                std::vector<uint8_t>& rgb, std::vector<float>& light) {
  // Each position and channel starts at 1, which is white paper in linear light; every dot then
  // multiplies its ink's reflectance into the positions it covers.
  light.assign(static_cast<std::size_t>(positions) * 3, 1.0f);
  for (std::size_t k = 0; k < v.planes.size(); ++k) {
    const driver::Rgb& t = driver::solidReflectance(planeInk(v.planes[k]));
    const bool half = halfDots(v.planes[k]);
    float f[3];
    // A half dot uses the square root of the ink's reflectance, so two half dots on one spot
    // darken it as much as one full dot.
    for (int c = 0; c < 3; ++c) f[c] = static_cast<float>(half ? std::sqrt(t[c]) : t[c]);
    const uint8_t* plane = out + k * stride;
    const int footprint = v.footprint[k];
    for (int p = 0; p < positions; ++p) {
      // The first position is in the highest bit of its byte: position 9 is bit 6 of byte 1.
      if (((plane[p >> 3] >> (7 - (p & 7))) & 1) == 0) continue;
      // The footprint is centred on the dot and clipped at the row's ends. With a footprint of 4,
      // a dot at 10 covers 8 to 11, and a dot at 0 covers 0 to 3.
      const int first = std::max(0, p - footprint / 2);
      const int end = std::min(positions, first + footprint);
      for (int q = first; q < end; ++q)
        for (int c = 0; c < 3; ++c) light[static_cast<std::size_t>(q) * 3 + c] *= f[c];
    }
  }
  rgb.resize(light.size());
  // The light values are linear and are encoded to 8-bit sRGB for the PNG.
  for (std::size_t i = 0; i < light.size(); ++i) rgb[i] = driver::encodeSrgb8(light[i]);
}

int halftone(const Options& o) {
  const VariantChoice& v = *o.variant;
  RgbImage img;
  std::string error;
  // The declared size is checked before anything is allocated for the pixels.
  int declaredWidth = 0, declaredHeight = 0;
  // Only the header is read here, so an image that is too wide or too high is refused before its
  // pixels are allocated.
  if (!driver::readPngSize(o.input, declaredWidth, declaredHeight, error)) {
    fail(error);
    return kExitFailed;
  }
  // The default equals the positions per pixel so that dots come out square: F4 writes two output
  // rows for each image row.
  const int rowsPerPixel = o.rowsPerPixel > 0 ? o.rowsPerPixel : v.subPositions;
  if (!fits(v, declaredWidth)) {
    fail("'" + o.input + "' is " + std::to_string(declaredWidth) + " pixels wide; variant " + v.name +
         " takes at most " + std::to_string(widestImage(v)) + " pixels per row");
    return kExitFailed;
  }
  driver::PngLimits limits;
  limits.maxWidth = static_cast<uint32_t>(widestImage(v));
  // Keeps outRows within an int for the writers' height. For example, 4 rows per pixel allows at
  // most 2147483647 / 4 = 536870911 image rows.
  limits.maxHeight = static_cast<uint32_t>(kMaxOutputRows / rowsPerPixel);
  if (declaredHeight > static_cast<long>(limits.maxHeight)) {
    fail("'" + o.input + "' is " + std::to_string(declaredHeight) + " pixels high; with " +
         std::to_string(rowsPerPixel) + " rows per pixel at most " + std::to_string(limits.maxHeight) +
         " are taken");
    return kExitFailed;
  }
  // The limits reach readPng too, so the same bounds apply to the file it actually reads.
  if (!driver::readPng(o.input, img, error, limits)) {
    fail(error);
    return kExitFailed;
  }
  driver::ColourPipeline pipeline;
  if (!pipeline.build(modeInksFor(v), img, error)) {
    fail(error);
    return kExitFailed;
  }
  const Layout l = layoutFor(v, img.width);
  const long outRows = static_cast<long>(img.height) * rowsPerPixel;
  // The table set from the command line applies only to six-ink variants; the others use their
  // own, which is 1 for F5b.
  const int tableSet = v.inkCount == 6 ? o.tableSet : v.tableSet;

  // files is declared before the writers and raw files, so it is destroyed after them: the streams
  // are closed before the temporary names are removed on an early return.
  OutputFiles files;
  std::vector<std::unique_ptr<PngRowWriter>> planes;
  std::vector<RawFile> raws;
  // Plane k is created in the halftoner's plane order, so its writer matches the output at k x
  // stride.
  for (const std::string& name : v.planes) {
    const std::string base = o.prefix + "-" + name;
    std::FILE* f = files.create(base + ".png", error);
    planes.push_back(std::make_unique<PngRowWriter>());
    if (f == nullptr ||
        !planes.back()->start(f, l.positions, static_cast<int>(outRows), PngRowWriter::Kind::Dots, error)) {
      fail(error);
      return kExitFailed;
    }
    if (o.raw) {
      // The stream is wrapped at once, so it is closed on any later return; a null from create is
      // stored and checked just below.
      raws.emplace_back(files.create(base + ".raw", error));
      if (!raws.back()) {
        fail(error);
        return kExitFailed;
      }
    }
  }
  PngRowWriter preview;
  if (!o.preview.empty()) {
    std::FILE* f = files.create(o.preview, error);
    if (f == nullptr ||
        !preview.start(f, l.positions, static_cast<int>(outRows), PngRowWriter::Kind::Rgb, error)) {
      fail(error);
      return kExitFailed;
    }
  }

  // The context is released with qnDiffuseEndDoc on every return after this point.
  std::unique_ptr<DiffusionContext, int32_t (*)(DiffusionContext*)> ctx(qnDiffuseStartDoc(),
                                                                         &qnDiffuseEndDoc);
  if (!ctx) {
    fail("out of memory");
    return kExitFailed;
  }
  // Anything but 1 is taken as a failure to load the curves.
  if (qnDiffuseStartPage(ctx.get(), v.inkCount, tableSet, v.resolutionCode, v.bandRows) != 1) {
    fail("the ink-split curves of the rendering engine could not be loaded");
    return kExitFailed;
  }
  // Holds one converted image row: one byte per pixel for black alone, four bytes otherwise.
  const int bytesPerPixel = v.inkCount == 1 ? 1 : 4;
  std::vector<uint8_t> input(static_cast<std::size_t>(img.width) * bytesPerPixel);
  std::vector<uint8_t> previewPixels;
  std::vector<float> previewLight;
  // Without an explicit choice, the bar is shown only when standard error is a terminal and the
  // page exceeds 4 million positions. F4 with a 1000 x 1000 image gives 2000 x 2000 = 4000000
  // positions, which shows no bar.
  const bool showProgress =
      o.progress == 1 || (o.progress == -1 && ::isatty(STDERR_FILENO) &&
                          outRows * static_cast<long>(l.positions) > kProgressPositions);
  Progress progress(outRows, showProgress);
  int convertedRow = -1;
  for (long r = 0; r < outRows; ++r) {
    const int y = static_cast<int>(r / rowsPerPixel);
    // Each image row is converted once and reused for all of its rowsPerPixel output rows.
    if (y != convertedRow) {
      pipeline.convertRow(img, y, 0, img.width, input.data());
      convertedRow = y;
    }
    // r is the output row, not the image row; widthArg sets the plane stride that l.stride
    // assumes.
    const uint8_t* out = qnDiffuse(static_cast<int32_t>(r), 0, static_cast<int32_t>(input.size()),
                                   input.data(), 0, l.widthArg, ctx.get());
    if (out == nullptr) {
      fail("the halftoner refused row " + std::to_string(r));
      return kExitFailed;
    }
    for (std::size_t k = 0; k < planes.size(); ++k) {
      const uint8_t* row = out + k * l.stride;
      if (!planes[k]->writeRow(row, error)) {
        fail("writing plane " + v.planes[k] + ": " + error);
        return kExitFailed;
      }
      // The raw file gets only rowBytes of each plane row, not the whole stride.
      if (o.raw && std::fwrite(row, 1, l.rowBytes, raws[k].get()) != static_cast<std::size_t>(l.rowBytes)) {
        fail("writing plane " + v.planes[k] + ": " + std::strerror(errno));
        return kExitFailed;
      }
    }
    if (!o.preview.empty()) {
      previewRow(v, out, l.stride, l.positions, previewPixels, previewLight);
      if (!preview.writeRow(previewPixels.data(), error)) {
        fail("writing the preview: " + error);
        return kExitFailed;
      }
    }
    // r + 1 is passed so that the last row reaches 100 %.
    progress.update(r + 1);
  }
  progress.finish();
  qnDiffuseEndPage(ctx.get());

  for (std::size_t k = 0; k < planes.size(); ++k) {
    if (!planes[k]->finish(error)) {
      fail("writing plane " + v.planes[k] + ": " + error);
      return kExitFailed;
    }
  }
  for (RawFile& raw : raws) {
    // The stream is released from its RawFile before fclose, so it is not closed a second time and
    // fclose's result can be checked.
    if (std::fclose(raw.release()) != 0) {
      fail(std::string("writing a raw plane: ") + std::strerror(errno));
      return kExitFailed;
    }
  }
  if (!o.preview.empty() && !preview.finish(error)) {
    fail("writing the preview: " + error);
    return kExitFailed;
  }
  // Commit comes only after every writer has finished and every raw file has closed; any earlier
  // return leaves the temporary files for the destructor.
  if (!files.commit(error)) {
    fail(error);
    return kExitFailed;
  }
  std::printf("%s: %d x %d pixels -> %zu planes of %d x %ld positions (%s, %d dpi across)\n",
              o.input.c_str(), img.width, img.height, v.planes.size(), l.positions, outRows,
              v.name, v.dpi);
  return 0;
}

}  // namespace

}  // namespace qul::imgplanes

int main(int argc, char** argv) {
  using namespace qul::imgplanes;
  Options o;
  const int status = parseArgs(argc, argv, o);
  if (status == -1) return 0;  // --help
  if (status != 0) return status;
  // Giving --sample switches to writing the test image; otherwise the input is halftoned.
  return o.sample.empty() ? halftone(o) : makeSampleImage(o);
}
