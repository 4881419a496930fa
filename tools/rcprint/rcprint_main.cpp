// rcprint: the driver's side of printing, as a command-line tool. Reads a PNG
// (or draws a sample page), separates it through the colour pipeline,
// halftones it, hands the rows to the engine through the RC exports and writes
// the printer's command stream.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "driver/colour/colour_pipeline.h"
#include "driver/page/png_io.h"
#include "render/job_record.h"
#include "tools/rcprint/calibrate.h"
#include "tools/rcprint/chart.h"
#include "driver/page/page_printer.h"
#include "driver/page/raster.h"

namespace {

using qul::tools::kExitFailed;
using qul::tools::kExitUsage;

// Printed verbatim to standard output by --help; the option ranges it gives are the ones parseArgs
// checks.
constexpr const char* kUsage =
    "Usage: rcprint [options] INPUT.png OUTPUT\n"
    "       rcprint [options] --sample OUTPUT\n"
    "       rcprint --calibrate CURVES.txt\n"
    "       rcprint --chart DIR\n"
    "Prints a 300 dpi RGB image through the rendering engine and writes the\n"
    "printer's command stream to OUTPUT. The colours go through the colour\n"
    "pipeline (the image's embedded ICC profile, else sRGB, to the inks of the\n"
    "print mode, with black replacing the grey part of each colour and measured\n"
    "tone curves), are halftoned by the engine's error diffusion and handed to\n"
    "the engine row by row.\n"
    "\n"
    "Options:\n"
    "  --sample             print a generated test page (ramps, colour wheel, text)\n"
    "  --sample-size WxH    size of the test page in inches, each 0.1 to 20 wide and\n"
    "                       0.1 to 40 long (default 8.5x11)\n"
    "  --write-sample FILE  also save the test page as a PNG\n"
    "  --resolution N       resolution selector 0..6 (0,1: 300 dpi, 2: 600, 3,4: 1200,\n"
    "                       5: 2400, 6: 4800; default 2)\n"
    "  --cartridges N       1 black, 3 colour, 4 colour + black, 6 colour + photo (default 4)\n"
    "  --quality N          1 normal, 2 high (default 1)\n"
    "  --o1 N, --o2 N       page options O1 and O2, 0..255 (default 1 and 0)\n"
    "  --fine               the finer pass scheme of the 600 dpi modes\n"
    "  --media N            media type code 0..255 (default 0, plain paper)\n"
    "  --keep-black         keep the black cartridge on media of class 2\n"
    "  --align N            head alignment value 0..14 (default 8: no offset)\n"
    "  --raw                send swath data uncompressed (default: compressed)\n"
    "  --threshold          halftone with an ordered dither instead of error diffusion\n"
    "  --calibrate FILE     print ramps of every ink through the halftoner, measure\n"
    "                       the coverage of each step from the planes and write the\n"
    "                       tone curves to FILE (the built-in ones come from\n"
    "                       driver/colour/tone_curves.txt)\n"
    "  --chart DIR          print the colour chart (greys, primaries, secondaries, navy,\n"
    "                       skin tones, dark blue, pastel) through every mode that\n"
    "                       prints colour, print each patch's CIELAB figures and write\n"
    "                       DIR/chart.png and one side-by-side picture per mode\n"
    "                       (document | printed page | difference); DIR is created\n"
    "                       when missing\n"
    "  --quiet              no progress on standard error\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 printed, 1 the input image cannot be read or the engine refused\n"
    "the job or a row, 2 bad arguments or a file that cannot be written.\n";

// input and output come from the positional arguments; a non-empty calibrate or chart path selects
// that mode instead of printing; sampleW and sampleH are inches; print goes to printImage
// unchanged.
struct Options {
  std::string input, output, writeSample, calibrate, chart;
  bool sample = false, quiet = false;
  double sampleW = 8.5, sampleH = 11.0;
  qul::driver::PrintSettings print;
};

// Every error message goes to standard error as one line prefixed with the program name.
void complain(const std::string& message) { std::fprintf(stderr, "rcprint: %s\n", message.c_str()); }

// 0 to go on, -1 after --help, else the exit status.
int parseArgs(int argc, char** argv, Options& o) {
  // Non-option arguments, counted against the chosen mode after the loop.
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Fetches the option's value through takeValue and reports takeValue's own message when that
    // fails.
    auto value = [&](std::string& v) {
      std::string message;
      if (qul::tools::takeValue(argc, argv, i, v, message)) return true;
      complain(message);
      return false;
    };
    // Parses the value as an integer in [lo, hi]; on a bad value the message names the option a
    // and its range.
    auto number = [&](int& out, long lo, long hi) {
      std::string v;
      if (!value(v)) return false;
      if (qul::tools::parseInt(v, lo, hi, out)) return true;
      complain(qul::tools::rangeMessage(a, lo, hi, v));
      return false;
    };
    bool ok = true;
    std::string v;
    // Help returns at once, so later arguments, even bad ones, are never looked at.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (a == "--sample") {
      o.sample = true;
    } else if (a == "--sample-size") {
      ok = value(v);
      // Splits at the first 'x': "8.5x11" gives width "8.5" and length "11"; a value with no 'x'
      // or a part outside its range is rejected. When value() already failed, ok is false and no
      // second message is given.
      const auto x = v.find('x');
      if (ok && (x == std::string::npos || !qul::tools::parseNumber(v.substr(0, x), 0.1, 20, o.sampleW) ||
                 !qul::tools::parseNumber(v.substr(x + 1), 0.1, 40, o.sampleH))) {
        complain("option --sample-size takes WIDTHxLENGTH in inches, 0.1 to 20 wide and 0.1 to 40 long, not '" + v +
                 "'");
        ok = false;
      }
    } else if (a == "--write-sample") {
      ok = value(o.writeSample);
    } else if (a == "--calibrate") {
      ok = value(o.calibrate);
    } else if (a == "--chart") {
      ok = value(o.chart);
    } else if (a == "--resolution") {
      ok = number(o.print.resolution, 0, 6);
    } else if (a == "--cartridges") {
      ok = number(o.print.cartridges, 1, 6);
      // number() allows 1 to 6, so this second check turns away 2 and 5.
      const int c = o.print.cartridges;
      if (ok && c != 1 && c != 3 && c != 4 && c != 6) {
        complain("option --cartridges takes 1, 3, 4 or 6, not '" + std::string(argv[i]) + "'");
        ok = false;
      }
    } else if (a == "--quality") {
      ok = number(o.print.quality, 1, 2);
    } else if (a == "--o1") {
      ok = number(o.print.o1, 0, 255);
    } else if (a == "--o2") {
      ok = number(o.print.o2, 0, 255);
    } else if (a == "--media") {
      ok = number(o.print.media, 0, 255);
    } else if (a == "--align") {
      ok = number(o.print.align, 0, 14);
    } else if (a == "--fine") {
      o.print.fine = true;
    } else if (a == "--keep-black") {
      o.print.keepBlack = true;
    } else if (a == "--raw") {
      o.print.raw = true;
    } else if (a == "--threshold") {
      o.print.threshold = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      complain("unknown option " + a + " (see --help)");
      ok = false;
    } else {
      positional.push_back(a);
    }
    // The first bad option ends parsing with the usage status.
    if (!ok) return kExitUsage;
  }
  // Calibration and the chart take no positional files; returning 0 lets main dispatch them, and
  // print options given with them are ignored.
  if (!o.calibrate.empty() || !o.chart.empty()) {
    if (positional.empty()) return 0;
    complain("--calibrate and --chart take no other files");
    return kExitUsage;
  }
  // With --sample exactly one positional (the output) is needed; without it exactly two (input,
  // then output).
  if (o.sample && positional.size() == 1) {
    o.output = positional[0];
  } else if (!o.sample && positional.size() == 2) {
    o.input = positional[0];
    o.output = positional[1];
  } else {
    complain("give an input image and an output file (or --sample and an output; see --help)");
    return kExitUsage;
  }
  return 0;
}

// Measures the tone curves, then writes a header comment followed by the formatted curves. A
// measuring failure gives kExitFailed; a file that cannot be created or written gives kExitUsage.
int calibrate(const Options& o) {
  qul::driver::ToneCurves curves;
  std::string error;
  if (!qul::rcprint::measureToneCurves(curves, error, !o.quiet)) {
    complain(error);
    return kExitFailed;
  }
  FILE* f = std::fopen(o.calibrate.c_str(), "w");
  if (!f) {
    complain("cannot create " + o.calibrate + ": " + std::strerror(errno));
    return kExitUsage;
  }
  const std::string text =
      "# Measured tone responses of the inks, per way of feeding the halftoner:\n"
      "# FEED INK STEP and the covered share of paper at amounts 0, STEP, ..., 255.\n"
      "# Regenerate with:  rcprint --calibrate driver/colour/tone_curves.txt\n" +
      curves.format();
  // The fputs result is kept so fclose still runs; either failure gives the same message.
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !ok) {
    complain("writing " + o.calibrate + " failed");
    return kExitUsage;
  }
  if (!o.quiet) std::fprintf(stderr, "rcprint: tone curves written to %s\n", o.calibrate.c_str());
  return 0;
}

// Prints the colour chart through every mode that prints colour and writes
// each mode's side-by-side picture.
int chart(const Options& o) {
  std::string error;
  std::error_code ec;
  // With an error_code this call reports through ec instead of throwing; an existing folder is not
  // an error.
  std::filesystem::create_directories(o.chart, ec);
  if (ec) {
    complain("cannot create the folder " + o.chart + ": " + ec.message());
    return kExitUsage;
  }
  // The reference chart is written before any mode is printed.
  if (!qul::driver::writeRgbPng(o.chart + "/chart.png", qul::rcprint::chartImage(), error)) {
    complain(error);
    return kExitUsage;
  }
  int n = 0;
  // Modes run in order; the first failure stops the run, and pictures already written stay.
  for (const auto& [label, settings] : qul::rcprint::colourModes()) {
    qul::rcprint::ChartRun run;
    if (!qul::rcprint::runChart(label, settings, run, error)) {
      complain(label + ": " + error);
      return kExitFailed;
    }
    // The picture is named from the print mode and dpi, e.g. mode 12 at 600 dpi gives
    // chart-mode12-600dpi.png.
    const std::string picture = o.chart + "/chart-mode" + std::to_string(run.printMode) + "-" +
                                std::to_string(qul::render::resolutionFor(static_cast<uint8_t>(settings.resolution)).dpi) +
                                "dpi.png";
    if (!qul::driver::writeRgbPng(picture, run.page.sideBySide, error)) {
      complain(error);
      return kExitUsage;
    }
    std::printf("%s  side by side: %s\n\n", qul::rcprint::chartTable(run).c_str(), picture.c_str());
    ++n;
  }
  std::printf("%d modes printed; the chart is %s/chart.png\n", n, o.chart.c_str());
  return 0;
}

// Prints the image; the exit status.
int print(const Options& o, const qul::driver::RgbImage& image) {
  // The output is opened in binary mode before printing, so a path that cannot be created fails
  // before any engine work.
  FILE* file = std::fopen(o.output.c_str(), "wb");
  if (!file) {
    complain("cannot create " + o.output + ": " + std::strerror(errno));
    return kExitUsage;
  }
  qul::driver::PrintReport report;
  std::string error;
  bool started = false;
  // The sink reports success only when every byte was written.
  const auto write = [file](const uint8_t* bytes, std::size_t count) {
    return std::fwrite(bytes, 1, count, file) == count;
  };
  // On its first call the progress callback prints a header line, built from the report fields as
  // they stand at that moment.
  const auto progress = [&](int done, int rows) {
    if (o.quiet) return;
    if (!started) {
      started = true;
      std::fprintf(stderr, "rcprint: %d x %d pixels at %d dpi, print mode %d, %d rows, %s\n", report.pageWidth,
                   image.height, report.dpi, report.printMode, rows,
                   report.diffusion ? "error diffusion" : "ordered dither");
      // Warns when diffusion was not used even though --threshold was not asked for.
      if (!report.diffusion && !o.print.threshold)
        complain("the page is too wide for error diffusion; using an ordered dither");
    }
    // A percentage is printed every tenth of the rows, e.g. with 1000 rows at 100, 200, … 1000;
    // under 10 rows none is printed. The 100LL keeps done * 100 from overflowing int.
    if (rows >= 10 && done % (rows / 10) == 0)
      std::fprintf(stderr, "rcprint: %d%%\n", static_cast<int>(done * 100LL / rows));
  };
  int status = qul::driver::printImage(image, o.print, write, report, error, progress);
  if (status != 0) complain(error);
  // Status 2 (pipeline or writing) maps to kExitUsage; 1 passes through as the exit status.
  if (status == 2) status = kExitUsage;
  // The six engine ink counters are printed only when rows were produced.
  if (!o.quiet && report.rows > 0)
    std::fprintf(stderr, "rcprint: ink usage %d %d %d %d %d %d\n", report.inkUsage[0], report.inkUsage[1],
                 report.inkUsage[2], report.inkUsage[3], report.inkUsage[4], report.inkUsage[5]);
  // The file is closed even after a print failure; a failed close overrides the status.
  if (std::fclose(file) != 0) {
    complain("writing " + o.output + " failed");
    return kExitUsage;
  }
  // The output path goes to standard output only on success.
  if (status == 0) std::printf("%s\n", o.output.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parseArgs(argc, argv, o);
  // -1 means the usage text was printed, which counts as success.
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  // Calibration takes precedence when both --calibrate and --chart are given.
  if (!o.calibrate.empty()) return calibrate(o);
  if (!o.chart.empty()) return chart(o);
  qul::driver::RgbImage image;
  std::string error;
  if (o.sample) {
    // Inches to 300 dpi pixels, truncated: 8.5x11 gives 2550x3300, and 0.1 gives 30.
    const int w = static_cast<int>(o.sampleW * 300), h = static_cast<int>(o.sampleH * 300);
    image = qul::driver::samplePage(w, h);
    // The sample PNG is saved before printing; if it cannot be written, nothing is printed.
    if (!o.writeSample.empty() && !qul::driver::writeRgbPng(o.writeSample, image, error)) {
      complain(error);
      return kExitUsage;
    }
  } else {
    qul::driver::PngLimits limits;
    limits.maxWidth = 20000;  // the page width field holds at most 65 535 pixels; the halftoner far fewer
    limits.maxHeight = 40000;
    // An unreadable input exits with kExitFailed, unlike unwritable files, which exit with
    // kExitUsage.
    if (!qul::driver::readPng(o.input, image, error, limits)) {
      complain("not a readable PNG image: " + error);
      return kExitFailed;
    }
  }
  return print(o, image);
}
