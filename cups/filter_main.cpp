// rastertoquillon: the CUPS filter of the network printers. CUPS raster in,
// page by page through the colour pipeline, the halftoner and the engine,
// the printer's command stream out on standard output.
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
    std::vector<uint8_t> lines(static_cast<std::size_t>(format.bytesPerLine) * format.height);
    for (unsigned y = 0; y < format.height && !gCancelled; ++y) {
      if (cupsRasterReadPixels(raster, lines.data() + static_cast<std::size_t>(y) * format.bytesPerLine,
                               format.bytesPerLine) != format.bytesPerLine) {
        std::fprintf(stderr, "ERROR: rastertoquillon: page %d ends after %u of %u lines\n", page, y, format.height);
        rc = 1;
        break;
      }
    }
    if (rc != 0 || gCancelled) break;
    const driver::PrintSettings settings = settingsFor(format);
    std::fprintf(stderr, "INFO: printing page %d (%ux%u at %ux%u dpi, resolution %d, %d cartridges, media %d)\n", page,
                 format.width, format.height, format.xDpi, format.yDpi, settings.resolution, settings.cartridges,
                 settings.media);
    const driver::RgbImage image = pageImage(format, lines);
    driver::PrintReport report;
    std::string error;
    const int printed = driver::printImage(image, settings, writeAll, report, error);
    if (printed != 0) {
      std::fprintf(stderr, "ERROR: rastertoquillon: page %d: %s\n", page, error.c_str());
      rc = 1;
      break;
    }
    std::fprintf(stderr, "PAGE: %d 1\n", page);
  }
  cupsRasterClose(raster);
  if (rc == 0 && !gCancelled && page == 0) std::fprintf(stderr, "INFO: rastertoquillon: the job has no pages\n");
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
