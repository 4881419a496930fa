// pagecompare: compares a printed page (the stream viewer's preview) with
// the document it was printed from and says in figures how close they are.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/common/page_compare.h"
#include "driver/page/png_io.h"

namespace {

using namespace qul::tools;
using qul::driver::readPng;
using qul::driver::writeRgbPng;

// Printed for --help; it also documents the exit status that main returns.
constexpr const char* kUsage =
    "Usage: pagecompare [options] DOCUMENT.png PRINTED.png\n"
    "Compares the page the printer would print (for example streamview's preview)\n"
    "with the document: both are averaged onto one grid, blurred to the scale the\n"
    "eye resolves (a Gaussian of 1 mm at half height), converted to CIELAB through\n"
    "LittleCMS, and compared with CIEDE2000. Prints the mean and the 95th\n"
    "percentile of dE2000 and the worst 10 mm region.\n"
    "\n"
    "Options:\n"
    "  --document-dpi N     resolution of the document (default 300)\n"
    "  --printed-dpi X[xY]  resolution of the printed page across and down\n"
    "                       (default: the document's resolution scaled by the ratio\n"
    "                       of the widths)\n"
    "  --blur MM            blur width in mm, 0 to 20 (default 1)\n"
    "  --picture FILE       write document | printed page | difference map as a PNG\n"
    "                       (difference: white 0, yellow 3, orange 6, red 12 and more)\n"
    "  --max-mean X         fail (exit 1) when the mean dE2000 is above X\n"
    "  --max-p95 X          fail (exit 1) when the 95th percentile is above X\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 compared (and within the limits given), 1 a limit was exceeded or\n"
    "an image could not be read, 2 bad arguments.\n";

// Every error message goes to stderr with the program name in front; figures go to stdout.
void complain(const std::string& m) { std::fprintf(stderr, "pagecompare: %s\n", m.c_str()); }

}  // namespace

// Reads options and exactly two PNG paths, then compares the document with the printed page over
// the document's extent. It prints the summary, optionally writes the side-by-side picture, and
// returns failure when a given limit is exceeded.
int main(int argc, char** argv) {
  std::vector<std::string> files;
  // printedX = 0 means the printed resolution was not given; maxMean and maxP95 = -1 mean that
  // limit is off, since a given limit is parsed from 0 to 1000.
  double docDpi = 300, printedX = 0, printedY = 0, maxMean = -1, maxP95 = -1;
  CompareOptions options;
  std::string picture;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    // Takes the next argument as this option's value and advances i; on failure it prints
    // takeValue's message.
    auto value = [&]() {
      std::string message;
      if (qul::tools::takeValue(argc, argv, i, v, message)) return true;
      complain(message);
      return false;
    };
    // Reads the value and accepts it only as a number from lo to hi; the message repeats the range
    // and the text that was rejected.
    auto number = [&](double& out, double lo, double hi) {
      if (!value()) return false;
      if (parseNumber(v, lo, hi, out)) return true;
      complain("option " + a + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not '" + v + "'");
      return false;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--document-dpi") {
      ok = number(docDpi, 1, 100000);
    } else if (a == "--printed-dpi") {
      // Accepts "N" for both directions or "XxY" split at the first 'x'. For example "600x300"
      // gives printedX = 600 and printedY = 300.
      ok = value();
      const auto x = v.find('x');
      if (ok && !(x == std::string::npos ? parseNumber(v, 1, 100000, printedX)
                                         : parseNumber(v.substr(0, x), 1, 100000, printedX) &&
                                               parseNumber(v.substr(x + 1), 1, 100000, printedY))) {
        complain("option --printed-dpi takes N or XxY, each 1 to 100000, not '" + v + "'");
        ok = false;
      }
      // A single number sets the vertical resolution to the same value.
      if (ok && x == std::string::npos) printedY = printedX;
    } else if (a == "--blur") {
      ok = number(options.blurMm, 0, 20);
    } else if (a == "--picture") {
      ok = value();
      picture = v;
    } else if (a == "--max-mean") {
      ok = number(maxMean, 0, 1000);
    } else if (a == "--max-p95") {
      ok = number(maxP95, 0, 1000);
    } else if (!a.empty() && a[0] == '-') {
      complain("unknown option " + a + " (see --help)");
      ok = false;
    } else {
      files.push_back(a);
    }
    // The first bad option ends the run; nothing is read.
    if (!ok) return kExitUsage;
  }
  if (files.size() != 2) {
    complain("give the document and the printed page (see --help)");
    return kExitUsage;
  }
  RgbImage document, printed;
  std::string error;
  // The short-circuit leaves the printed page unread when the document fails; each readPng message
  // names its own file.
  if (!readPng(files[0], document, error) || !readPng(files[1], printed, error)) {
    complain(error);
    return kExitFailed;
  }
  // Without --printed-dpi, the pages are taken to be the same width. For example, a 2550-pixel
  // document at 300 dpi with a 1275-pixel print gives 300*1275/2550 = 150 dpi in both directions.
  if (printedX <= 0) printedX = printedY = docDpi * printed.width / document.width;
  // Pages of different shapes are compared over the document's extent only;
  // say so, as the figures then leave part of one page out.
  const double docW = document.width / docDpi, docH = document.height / docDpi;
  // Widths and heights in inches, so pages at different resolutions can be set side by side.
  const double prW = printed.width / printedX, prH = printed.height / printedY;
  constexpr double kShapeSlack = 0.02;  // inches: a device row or two
  // This is only a warning; the comparison still runs.
  if (std::fabs(docW - prW) > kShapeSlack || std::fabs(docH - prH) > kShapeSlack)
    std::fprintf(stderr,
                 "pagecompare: warning: the pages differ in shape (document %.2f x %.2f in, printed page %.2f x %.2f "
                 "in); only the document's extent is compared\n",
                 docW, docH, prW, prH);
  CompareResult result;
  // Each page is passed with its image and its horizontal and vertical resolution; a refusal is
  // reported with the usage exit code.
  if (!comparePages({&document, docDpi, docDpi}, {&printed, printedX, printedY}, options, result, error)) {
    complain(error);
    return kExitUsage;
  }
  std::printf("%s\n", result.summary().c_str());
  // The picture is written before the limits are checked, so it also exists for a page that then
  // fails.
  if (!picture.empty()) {
    if (!writeRgbPng(picture, result.sideBySide, error)) {
      complain(error);
      return kExitFailed;
    }
    std::printf("side by side: %s (document | printed page | difference)\n", picture.c_str());
  }
  // A limit counts only when it was given; equal to the limit still passes.
  if ((maxMean >= 0 && result.meanDe > maxMean) || (maxP95 >= 0 && result.p95De > maxP95)) {
    complain("the printed page differs more than allowed");
    return kExitFailed;
  }
  return 0;
}
