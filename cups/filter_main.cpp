// rastertoquillon: the CUPS filter of the network printers. CUPS raster in,
// line by line through the driver (colour pipeline, halftoner, engine), the
// printer's command stream out on standard output as bands are finished.
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cups/raster_page.h"

using namespace qul;
using namespace qul::cupsfilter;

namespace {

std::atomic<bool> gCancelled{false};
void onTerm(int) { gCancelled = true; }

PageFormat formatOf(const cups_page_header2_t& h) {
  PageFormat f;
  f.width = h.cupsWidth;
  f.height = h.cupsHeight;
  f.xDpi = h.HWResolution[0];
  f.yDpi = h.HWResolution[1];
  f.bitsPerColor = h.cupsBitsPerColor;
  f.bitsPerPixel = h.cupsBitsPerPixel;
  f.bytesPerLine = h.cupsBytesPerLine;
  f.colorSpace = h.cupsColorSpace;
  f.colorOrder = h.cupsColorOrder;
  f.mediaType = h.cupsMediaType;
  f.pageWidthPt = h.PageSize[0];
  f.pageLengthPt = h.PageSize[1];
  for (int i = 0; i < 4; ++i) f.imagingBox[i] = h.ImagingBoundingBox[i];
  return f;
}

bool writeAll(const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// One page: its raster lines go to the driver as they are read, and the
// command stream goes to standard output as the driver finishes bands.
int printPage(cups_raster_t* raster, const PageFormat& format, int page) {
  const driver::PrintSettings settings = settingsFor(format);
  std::fprintf(stderr, "INFO: printing page %d (%ux%u at %ux%u dpi, resolution %d, %d cartridges, media %d)\n", page,
               format.width, format.height, format.xDpi, format.yDpi, settings.resolution, settings.cartridges,
               settings.media);
  driver::PagePrinter printer;
  std::string error;
  bool ok = printer.start(settings, rasterFormat(format), writeAll, error);
  std::vector<uint8_t> line(format.bytesPerLine);
  for (unsigned y = 0; ok && y < format.height && !gCancelled; ++y) {
    if (cupsRasterReadPixels(raster, line.data(), format.bytesPerLine) != format.bytesPerLine) {
      std::fprintf(stderr, "ERROR: rastertoquillon: page %d ends after %u of %u lines\n", page, y, format.height);
      driver::PrintReport report;
      std::string ignored;
      printer.finish(report, ignored);
      return 1;
    }
    ok = printer.addRows(line.data(), 1, line.size(), error);
  }
  driver::PrintReport report;
  if (ok && !gCancelled) ok = printer.finish(report, error);
  if (!ok) {
    std::fprintf(stderr, "ERROR: rastertoquillon: page %d: %s\n", page, error.c_str());
    return 1;
  }
  if (!gCancelled) std::fprintf(stderr, "PAGE: %d 1\n", page);
  return 0;
}

int filterPages(int fd) {
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (raster == nullptr) {
    std::fprintf(stderr, "ERROR: rastertoquillon: the input is no CUPS raster\n");
    return 1;
  }
  cups_page_header2_t header;
  int page = 0;
  int rc = 0;
  while (rc == 0 && !gCancelled && cupsRasterReadHeader2(raster, &header)) {
    ++page;
    const PageFormat format = formatOf(header);
    std::string why;
    if (!supported(format, why)) {
      std::fprintf(stderr, "ERROR: rastertoquillon: page %d: %s\n", page, why.c_str());
      rc = 1;
      break;
    }
    rc = printPage(raster, format, page);
  }
  // libcups refuses a page header whose dimensions are zero or absurd, or
  // whose bytes per line do not match its width, as it does the end of the
  // input: its error text tells them apart. Such a job has not printed.
  const char* refused = cupsRasterErrorString();
  if (rc == 0 && !gCancelled && refused != nullptr && *refused != '\0') {
    std::fprintf(stderr, "ERROR: rastertoquillon: page %d: the raster header cannot be read: %s\n", page + 1, refused);
    rc = 1;
  } else if (rc == 0 && !gCancelled && page == 0) {
    std::fprintf(stderr,
                 "ERROR: rastertoquillon: the input holds no page that can be read (a page header with no pixels, "
                 "absurd dimensions or a bytes-per-line that does not match its width is refused)\n");
    rc = 1;
  }
  cupsRasterClose(raster);
  return gCancelled ? 0 : rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  int fd = STDIN_FILENO;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: rastertoquillon: cannot open %s: %s\n", argv[6], std::strerror(errno));
      return 1;
    }
  }
  const int rc = filterPages(fd);
  if (fd != STDIN_FILENO) ::close(fd);
  return rc;
}
