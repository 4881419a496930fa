// Writes test documents for the printer application's tests: a PWG raster
// file (sRGB or sGray, 8 bits) or a PNG of a page-sized test picture (colour
// bands, a grey ramp and a checker field), so that what the printer received
// can be compared with what was sent.
//   make_document pwg MEDIA TYPE DPI PAGES OUTPUT   (TYPE: srgb_8 or sgray_8)
//   make_document png WIDTH HEIGHT OUTPUT
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/page/png_io.h"

namespace {

void pixel(int x, int y, int w, int h, unsigned char rgb[3]) {
  const int band = y * 6 / h;
  if (band < 3) {   // cyan, magenta, yellow bands fading left to right
    const unsigned char v = static_cast<unsigned char>(255 - 200 * x / w);
    rgb[0] = band == 0 ? static_cast<unsigned char>(255 - v) : 255;
    rgb[1] = band == 1 ? static_cast<unsigned char>(255 - v) : 255;
    rgb[2] = band == 2 ? static_cast<unsigned char>(255 - v) : 255;
    return;
  }
  if (band == 3) {  // grey ramp
    rgb[0] = rgb[1] = rgb[2] = static_cast<unsigned char>(255 * x / w);
    return;
  }
  const bool dark = ((x * 16 / w) + (y * 16 / h)) % 2 != 0;
  rgb[0] = rgb[1] = rgb[2] = dark ? 30 : 240;
}

int pwg(const char* mediaName, const char* type, int dpi, int pages, const char* output) {
  pwg_media_t* media = pwgMediaForPWG(mediaName);
  if (media == nullptr) {
    std::fprintf(stderr, "make_document: unknown media %s\n", mediaName);
    return 2;
  }
  const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
  cups_page_header2_t h;
  if (!cupsRasterInitPWGHeader(&h, media, type, dpi, dpi, "one-sided", nullptr)) {
    std::fprintf(stderr, "make_document: %s\n", cupsLastErrorString());
    return 2;
  }
  h.cupsInteger[0] = static_cast<unsigned>(pages);
  const bool grey = std::strcmp(type, "sgray_8") == 0;
  std::vector<unsigned char> line(h.cupsBytesPerLine);
  for (int p = 0; p < pages; ++p) {
    if (!cupsRasterWriteHeader2(r, &h)) return 2;
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
      for (unsigned x = 0; x < h.cupsWidth; ++x) {
        unsigned char rgb[3];
        pixel(static_cast<int>(x), static_cast<int>(y), static_cast<int>(h.cupsWidth), static_cast<int>(h.cupsHeight), rgb);
        if (grey) {
          line[x] = static_cast<unsigned char>((rgb[0] * 30 + rgb[1] * 59 + rgb[2] * 11) / 100);
        } else {
          std::memcpy(&line[x * 3], rgb, 3);
        }
      }
      if (cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine) return 2;
    }
  }
  cupsRasterClose(r);
  return ::close(fd) == 0 ? 0 : 2;
}

int png(int w, int h, const char* output) {
  qul::driver::RgbImage image = qul::driver::RgbImage::blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pixel(x, y, w, h, image.row(y) + x * 3);
  }
  std::string error;
  if (!qul::driver::writeRgbPng(output, image, error)) {
    std::fprintf(stderr, "make_document: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "pwg") == 0) {
    return pwg(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (argc == 5 && std::strcmp(argv[1], "png") == 0) return png(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: make_document pwg MEDIA srgb_8|sgray_8 DPI PAGES OUTPUT | png WIDTH HEIGHT OUTPUT\n");
  return 2;
}
