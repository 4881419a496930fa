// rcprint: the driver's side of printing, as a command-line tool. Reads a PNG
// (or draws a sample page), separates and halftones it, hands the rows to the
// engine through the RC exports and writes the printer's command stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/job_record.h"
#include "render/rc_exports.h"
#include "tools/rcprint/diffusion.h"
#include "tools/rcprint/raster.h"

namespace {

constexpr const char* kUsage =
    "Usage: rcprint [options] INPUT.png OUTPUT\n"
    "       rcprint [options] --sample OUTPUT\n"
    "Prints a 300 dpi RGB image through the rendering engine and writes the\n"
    "printer's command stream to OUTPUT. The image is separated into C, M, Y, K\n"
    "(and light inks for the photo cartridge), halftoned by the engine's error\n"
    "diffusion and handed to the engine row by row.\n"
    "\n"
    "Options:\n"
    "  --sample             print a generated test page (ramps, colour wheel, text)\n"
    "  --sample-size WxH    size of the test page in inches (default 8.5x11)\n"
    "  --write-sample FILE  also save the test page as a PNG\n"
    "  --resolution N       resolution selector 0..6 (0,1: 300 dpi, 2: 600, 3,4: 1200,\n"
    "                       5: 2400, 6: 4800; default 2)\n"
    "  --cartridges N       1 black, 3 colour, 4 colour + black, 6 colour + photo (default 4)\n"
    "  --quality N          1 normal, 2 high (default 1)\n"
    "  --o1 N, --o2 N       page options O1 and O2 (default 1 and 0)\n"
    "  --fine               the finer pass scheme of the 600 dpi modes\n"
    "  --media N            media type code (default 0, plain paper)\n"
    "  --keep-black         keep the black cartridge on media of class 2\n"
    "  --align N            head alignment value 0..14 (default 8: no offset)\n"
    "  --raw                send swath data uncompressed (default: compressed)\n"
    "  --threshold          halftone with an ordered dither instead of error diffusion\n"
    "  --quiet              no progress on standard error\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 printed, 1 the engine refused the job or a row, 2 usage or file error.\n";

struct Sink {
  FILE* file = nullptr;
  bool failed = false;
};

void writeOut(void* ctx, int32_t, int32_t, const uint8_t* bytes, uint32_t count) {
  auto* sink = static_cast<Sink*>(ctx);
  if (std::fwrite(bytes, 1, count, sink->file) != count) sink->failed = true;
}

struct Options {
  std::string input, output, writeSample;
  bool sample = false, quiet = false;
  double sampleW = 8.5, sampleH = 11.0;
  int resolution = 2, cartridges = 4, quality = 1, o1 = 1, o2 = 0, media = 0, align = 8;
  bool fine = false, keepBlack = false, raw = false, threshold = false;
};

bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto num = [&](int& v) {
      if (i + 1 >= argc) return false;
      v = std::atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--sample") o.sample = true;
    else if (a == "--sample-size") {
      ok = i + 1 < argc && std::sscanf(argv[++i], "%lfx%lf", &o.sampleW, &o.sampleH) == 2 && o.sampleW > 0 &&
           o.sampleH > 0 && o.sampleW <= 20 && o.sampleH <= 40;
    } else if (a == "--write-sample") {
      ok = i + 1 < argc;
      if (ok) o.writeSample = argv[++i];
    } else if (a == "--resolution") ok = num(o.resolution);
    else if (a == "--cartridges") ok = num(o.cartridges);
    else if (a == "--quality") ok = num(o.quality);
    else if (a == "--o1") ok = num(o.o1);
    else if (a == "--o2") ok = num(o.o2);
    else if (a == "--media") ok = num(o.media);
    else if (a == "--align") ok = num(o.align);
    else if (a == "--fine") o.fine = true;
    else if (a == "--keep-black") o.keepBlack = true;
    else if (a == "--raw") o.raw = true;
    else if (a == "--threshold") o.threshold = true;
    else if (a == "--quiet") o.quiet = true;
    else if (!a.empty() && a[0] == '-') ok = false;
    else positional.push_back(a);
    if (!ok) {
      std::fprintf(stderr, "rcprint: bad option %s\n", a.c_str());
      return false;
    }
  }
  if (o.sample && positional.size() == 1) {
    o.output = positional[0];
  } else if (!o.sample && positional.size() == 2) {
    o.input = positional[0];
    o.output = positional[1];
  } else {
    std::fprintf(stderr, "rcprint: give an input image and an output file (or --sample and an output)\n");
    return false;
  }
  if (o.resolution < 0 || o.resolution > 255 || o.media < 0 || o.media > 255 || o.align < 0 || o.align > 255) {
    std::fprintf(stderr, "rcprint: a job record byte is out of range\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  qul::rcprint::Image image;
  std::string error;
  if (o.sample) {
    image = qul::rcprint::samplePage(static_cast<int>(o.sampleW * 300), static_cast<int>(o.sampleH * 300));
    if (!o.writeSample.empty() && !qul::rcprint::writePng(o.writeSample, image, error)) {
      std::fprintf(stderr, "rcprint: %s\n", error.c_str());
      return 2;
    }
  } else if (!qul::rcprint::readPng(o.input, image, error)) {
    std::fprintf(stderr, "rcprint: %s\n", error.c_str());
    return 2;
  }
  Sink sink;
  sink.file = std::fopen(o.output.c_str(), "wb");
  if (!sink.file) {
    std::fprintf(stderr, "rcprint: cannot create %s\n", o.output.c_str());
    return 2;
  }
  RCJobRecord job;
  std::memset(&job, 0, sizeof job);
  job.output = &writeOut;
  job.outputContext = &sink;
  job.pageWidth = static_cast<uint16_t>((image.width + 15) / 16 * 16);
  job.pageLength = image.height;
  job.resolution = static_cast<uint8_t>(o.resolution);
  job.cartridges = static_cast<uint8_t>(o.cartridges);
  job.quality = static_cast<uint8_t>(o.quality);
  job.pageOptionO1 = static_cast<uint8_t>(o.o1);
  job.pageOptionO2 = static_cast<uint8_t>(o.o2);
  job.finePass = o.fine ? 2 : 0;
  job.mediaType = static_cast<uint8_t>(o.media);
  job.keepBlack = o.keepBlack ? 1 : 0;
  job.headAlignD4 = static_cast<uint8_t>(o.align);
  job.compress = o.raw ? 0 : 1;
  int status = 0;
  if (RCStartDoc(&job) != 1 || RCStartPage(&job) != 1) {
    std::fprintf(stderr, "rcprint: the engine refused the page (width %d)\n", job.pageWidth);
    status = 1;
  } else {
    const auto res = qul::render::resolutionFor(job.resolution);
    const int bpr = (job.pageWidth + 7) / 8 * res.multiplier;
    const int rowsPer300 = res.resolutionClass == 0 ? 1 : res.resolutionClass == 1 ? 2 : 4;
    qul::rcprint::Halftoner dither(image, job.printMode, res.multiplier, rowsPer300, bpr);
    qul::rcprint::DiffusionHalftoner diffusion(image, job.printMode, res.multiplier, rowsPer300, bpr);
    const bool useDiffusion = !o.threshold && diffusion.ready();
    if (!o.threshold && !useDiffusion && !o.quiet)
      std::fprintf(stderr, "rcprint: the page is too wide for error diffusion; using an ordered dither\n");
    std::vector<uint8_t> planes(static_cast<size_t>(dither.planes()) * bpr);
    const int rows = dither.deviceRows();
    if (!o.quiet)
      std::fprintf(stderr, "rcprint: %d x %d pixels at %d dpi, print mode %d, %d rows, %s\n", job.pageWidth,
                   image.height, res.dpi, job.printMode, rows, useDiffusion ? "error diffusion" : "ordered dither");
    for (int r = 0; r < rows && status == 0; ++r) {
      if (!useDiffusion) {
        dither.row(r, planes.data());
      } else if (!diffusion.row(r, planes.data())) {
        std::fprintf(stderr, "rcprint: the halftoner refused row %d\n", r);
        status = 1;
        break;
      }
      if (RCOutputStrip(&job, planes.data(), r, 0, bpr) != 1) {
        std::fprintf(stderr, "rcprint: the engine refused row %d\n", r);
        status = 1;
      }
      if (!o.quiet && rows >= 10 && (r + 1) % (rows / 10) == 0)
        std::fprintf(stderr, "rcprint: %d%%\n", static_cast<int>((r + 1) * 100LL / rows));
    }
    RCEndPage(&job);
    int32_t usage[6];
    RCGetInkUsage(&job, usage);
    if (!o.quiet)
      std::fprintf(stderr, "rcprint: ink usage %d %d %d %d %d %d\n", usage[0], usage[1], usage[2], usage[3],
                   usage[4], usage[5]);
  }
  if (job.engineHandle != 0) RCEndDoc(&job);
  if (std::fclose(sink.file) != 0 || sink.failed) {
    std::fprintf(stderr, "rcprint: writing %s failed\n", o.output.c_str());
    return 2;
  }
  if (status == 0) std::printf("%s\n", o.output.c_str());
  return status;
}
