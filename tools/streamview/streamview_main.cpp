// streamview: decodes a printer command stream into the dots the printer
// would print, per page and ink, with a PNG preview.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "tools/streamview/stream_view.h"

namespace {

using qul::tools::kExitFailed;
using qul::tools::kExitUsage;

// A stream larger than this is refused (a page of the largest size the engine
// writes is far smaller).
constexpr long long kMaxStreamBytes = 1LL << 31;

// Printed to standard output for --help and to standard error when no stream is named; the exit
// statuses it promises must stay in step with main's returns of kExitFailed and kExitUsage.
constexpr const char* kUsage =
    "Usage: streamview [options] STREAM\n"
    "Reads a printer command stream as the printer would and reports each page:\n"
    "mode, size, swaths and the dots printed per ink.\n"
    "\n"
    "Options:\n"
    "  --png FILE      write a PNG preview of each page (page N > 1 gets -N before .png)\n"
    "  --scale N       preview pixels per N printed pixels across, 1 to 64 (default 1);\n"
    "                  rows are averaged so that the preview's pixels are square\n"
    "  --planes DIR    write every ink of every page as a PBM bitmap into DIR (which\n"
    "                  must exist)\n"
    "  --class N       resolution class of the stream (0, 1, 2, 4, 9); default: worked out\n"
    "  --swaths        list every swath header\n"
    "  --help          this text\n"
    "\n"
    "The preview paints ink on paper: each ink lets through its share of the light\n"
    "where its drops cover the paper (a drop spreads over its footprint along the\n"
    "row: one position up to 600 dpi, two or four above), inks on one spot multiply\n"
    "like filters, two drops of one ink on a spot darken it once more, and each\n"
    "preview pixel mixes its spots as paper does: light spreads sideways in the\n"
    "paper under the dots beside it, so the pixel reflects the mean of its spots'\n"
    "reflectances taken to the power 1/1.6, raised back to the power 1.6. Use\n"
    "--scale 4 at 600 dpi (pixels of about 0.17 mm) for a page to compare with its\n"
    "document. The preview's resolution is printed beside its name.\n"
    "\n"
    "Exit status: 0 for a well-formed stream, 1 for a malformed one (the byte offset\n"
    "and what was expected there are printed), 2 for bad arguments or a file that\n"
    "cannot be read or written.\n";

// Page 1 keeps the name as given. Later pages put -N before the last ".png", or append "-N.png"
// when there is none: "out.png" on page 3 gives "out-3.png", and "preview" on page 2 gives
// "preview-2.png".
std::string pngName(const std::string& base, int page) {
  if (page == 1) return base;
  const size_t dot = base.rfind(".png");
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  return stem + "-" + std::to_string(page) + ".png";
}

// number is the 1-based page number as shown to the user; the swath list is printed only when
// swaths is set.
void printPage(const qul::streamview::PageImage& p, int number, bool swaths) {
  using namespace qul::streamview;
  std::printf("page %d: mode class %d, %d x %d pixels (class %d), %zu swaths, vertical advance %lld\n", number,
              p.modeClass, p.width, p.height, p.resolutionClass, p.swaths.size(),
              static_cast<long long>(p.verticalAdvance));
  // Inks with no dots are left out, so a page lists only the inks it uses.
  for (int ink = 0; ink < kInkCount; ++ink)
    if (p.dots[ink]) std::printf("  %-8s %lld dots\n", inkName(ink), static_cast<long long>(p.dots[ink]));
  if (p.offPageDots) std::printf("  off the page: %lld dots\n", static_cast<long long>(p.offPageDots));
  if (!swaths) return;
  for (const auto& s : p.swaths)
    std::printf("  swath @%zu head %d dir %d res %d cols %d bpc %d %s start %d end %d y %lld next %d\n", s.offset,
                s.head, s.direction, s.resolutionCode, s.columns, s.bytesPerColumn, s.compressed ? "packed" : "raw",
                s.start, s.end, static_cast<long long>(s.y), s.advanceToNext);
}

void complain(const std::string& message) { std::fprintf(stderr, "streamview: %s\n", message.c_str()); }

// Reads the whole stream; false with a message when it is not a readable file.
bool readStream(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
  // stat runs before opening so that folders, devices and streams over kMaxStreamBytes are refused
  // before any byte is read; the size it reports also sizes the buffer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a folder, not a command stream";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  if (st.st_size > kMaxStreamBytes) {
    error = path + " is larger than " + std::to_string(kMaxStreamBytes) + " bytes";
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // A file that shrinks between stat and fread gives a short read and is reported as unreadable.
  data.resize(static_cast<size_t>(st.st_size));
  // An empty regular file skips fread and returns true with no data; main then reports it as an
  // empty stream.
  const size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad || got != data.size()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// A path that cannot be stat'ed counts as not a folder.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Arguments are checked in full, and the --planes folder is checked, before the stream is read.
// Pages are printed in order, and each page's preview and planes are written before the next page
// is printed.
int main(int argc, char** argv) {
  std::string input, png, planes;
  int scale = 1;
  bool listSwaths = false;
  qul::streamview::ViewOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    // Reports takeValue's message and returns false when the option has no usable value.
    auto value = [&]() {
      std::string message;
      if (qul::tools::takeValue(argc, argv, i, v, message)) return true;
      complain(message);
      return false;
    };
    // --help ends the run at once, even when other arguments follow it.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--png") {
      if (!value()) return kExitUsage;
      png = v;
    } else if (a == "--scale") {
      if (!value()) return kExitUsage;
      if (!qul::tools::parseInt(v, 1, 64, scale)) {
        complain(qul::tools::rangeMessage(a, 1, 64, v));
        return kExitUsage;
      }
    } else if (a == "--planes") {
      if (!value()) return kExitUsage;
      planes = v;
    } else if (a == "--class") {
      if (!value()) return kExitUsage;
      int c = -1;
      // The range 0 to 9 is checked first and then narrowed to the five classes: "3" passes
      // parseInt but is refused.
      if (!qul::tools::parseInt(v, 0, 9, c) || (c != 0 && c != 1 && c != 2 && c != 4 && c != 9)) {
        complain("option --class takes 0, 1, 2, 4 or 9, not '" + v + "'");
        return kExitUsage;
      }
      // Without --class, parseStream gets the ViewOptions default.
      options.resolutionClass = c;
    } else if (a == "--swaths") {
      listSwaths = true;
    } else if (!a.empty() && a[0] == '-') {
      complain("unknown option " + a + " (see --help)");
      return kExitUsage;
    } else if (!input.empty()) {
      complain("give one stream (see --help)");
      return kExitUsage;
    } else {
      input = a;
    }
  }
  // No stream named: the full usage goes to standard error.
  if (input.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // The folder is checked before the stream is read, so a missing folder fails before any output.
  if (!planes.empty() && !isFolder(planes)) {
    complain("the folder for --planes, " + planes + ", does not exist");
    return kExitUsage;
  }
  std::vector<uint8_t> data;
  std::string error;
  if (!readStream(input, data, error)) {
    complain(error);
    return kExitUsage;
  }
  // An empty file counts as a malformed stream (kExitFailed), not as an unreadable one.
  if (data.empty()) {
    complain(input + ": the file is empty: it holds no command stream");
    return kExitFailed;
  }
  qul::streamview::StreamDoc doc;
  qul::streamview::ParseError err;
  // err.text() gives the byte offset and what was expected there.
  if (!qul::streamview::parseStream(data.data(), data.size(), options, doc, err)) {
    complain(input + ": " + err.text());
    return kExitFailed;
  }
  // The prologue and job-end notes appear only when the parser saw them.
  std::printf("%s: %zu bytes, %zu pages%s%s\n", input.c_str(), data.size(), doc.pages.size(),
              doc.prologue3 ? ", 4800 dpi prologue" : "", doc.jobEnd ? ", job end" : "");
  for (size_t i = 0; i < doc.pages.size(); ++i) {
    printPage(doc.pages[i], static_cast<int>(i + 1), listSwaths);
    // If a preview cannot be written, the run stops with kExitUsage; lines already printed for
    // earlier pages remain.
    if (!png.empty()) {
      const std::string name = pngName(png, static_cast<int>(i + 1));
      const qul::streamview::Preview preview = qul::streamview::renderPreview(doc.pages[i], scale);
      if (!qul::driver::writeRgbPng(name, preview.image, error)) {
        complain(error);
        return kExitUsage;
      }
      std::printf("  preview: %s (%d x %d pixels, %g x %g dpi)\n", name.c_str(), preview.image.width,
                  preview.image.height, preview.dpiX, preview.dpiY);
    }
    if (!planes.empty()) {
      std::vector<std::string> files;
      // files receives the names written for this page, which are echoed one per line.
      if (!qul::streamview::writePlanes(doc.pages[i], planes, static_cast<int>(i + 1), files, error)) {
        complain(error);
        return kExitUsage;
      }
      for (const auto& f : files) std::printf("  plane: %s\n", f.c_str());
    }
  }
  return 0;
}
