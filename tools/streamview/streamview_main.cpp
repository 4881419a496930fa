// streamview: decodes a printer command stream into the dots the printer
// would print, per page and ink, with a PNG preview.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/streamview/stream_view.h"

namespace {

constexpr const char* kUsage =
    "Usage: streamview [options] STREAM\n"
    "Reads a printer command stream as the printer would and reports each page:\n"
    "mode, size, swaths and the dots printed per ink.\n"
    "\n"
    "Options:\n"
    "  --png FILE      write a PNG preview of each page (page N > 1 gets -N before .png)\n"
    "  --scale N       preview pixels per N x N printed pixels (default 1)\n"
    "  --planes DIR    write every ink of every page as a PBM bitmap into DIR\n"
    "  --class N       resolution class of the stream (0, 1, 2, 4, 9); default: worked out\n"
    "  --swaths        list every swath header\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 for a well-formed stream, 1 for a malformed one (the byte offset\n"
    "and what was expected there are printed), 2 for a usage or file error.\n";

std::string pngName(const std::string& base, int page) {
  if (page == 1) return base;
  const size_t dot = base.rfind(".png");
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  return stem + "-" + std::to_string(page) + ".png";
}

void printPage(const qul::streamview::PageImage& p, int number, bool swaths) {
  using namespace qul::streamview;
  std::printf("page %d: mode class %d, %d x %d pixels (class %d), %zu swaths, vertical advance %lld\n", number,
              p.modeClass, p.width, p.height, p.resolutionClass, p.swaths.size(),
              static_cast<long long>(p.verticalAdvance));
  for (int ink = 0; ink < kInkCount; ++ink)
    if (p.dots[ink]) std::printf("  %-8s %lld dots\n", inkName(ink), static_cast<long long>(p.dots[ink]));
  if (p.offPageDots) std::printf("  off the page: %lld dots\n", static_cast<long long>(p.offPageDots));
  if (!swaths) return;
  for (const auto& s : p.swaths)
    std::printf("  swath @%zu head %d dir %d res %d cols %d bpc %d %s start %d end %d y %lld next %d\n", s.offset,
                s.head, s.direction, s.resolutionCode, s.columns, s.bytesPerColumn, s.compressed ? "packed" : "raw",
                s.start, s.end, static_cast<long long>(s.y), s.advanceToNext);
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, png, planes;
  int scale = 1;
  bool listSwaths = false;
  qul::streamview::ViewOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "streamview: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--png") {
      png = value("--png");
    } else if (a == "--scale") {
      scale = std::atoi(value("--scale"));
    } else if (a == "--planes") {
      planes = value("--planes");
    } else if (a == "--class") {
      options.resolutionClass = std::atoi(value("--class"));
    } else if (a == "--swaths") {
      listSwaths = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "streamview: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      input = a;
    }
  }
  if (input.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "streamview: cannot open %s\n", input.c_str());
    return 2;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qul::streamview::StreamDoc doc;
  qul::streamview::ParseError err;
  if (!qul::streamview::parseStream(data.data(), data.size(), options, doc, err)) {
    std::fprintf(stderr, "streamview: %s: %s\n", input.c_str(), err.text().c_str());
    return 1;
  }
  std::printf("%s: %zu bytes, %zu pages%s%s\n", input.c_str(), data.size(), doc.pages.size(),
              doc.prologue3 ? ", 4800 dpi prologue" : "", doc.jobEnd ? ", job end" : "");
  for (size_t i = 0; i < doc.pages.size(); ++i) {
    printPage(doc.pages[i], static_cast<int>(i + 1), listSwaths);
    if (!png.empty()) {
      std::string e;
      const std::string name = pngName(png, static_cast<int>(i + 1));
      if (!qul::streamview::writePng(doc.pages[i], name, scale, e)) {
        std::fprintf(stderr, "streamview: %s\n", e.c_str());
        return 2;
      }
      std::printf("  preview: %s\n", name.c_str());
    }
    if (!planes.empty())
      for (const auto& f : qul::streamview::writePlanes(doc.pages[i], planes, static_cast<int>(i + 1)))
        std::printf("  plane: %s\n", f.c_str());
  }
  return 0;
}
