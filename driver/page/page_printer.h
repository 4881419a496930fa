// The page printer: a page's rows in, the printer's command stream out, band
// by band as the rows come. The rows go onto the 300 dpi grid, through the
// colour pipeline and the halftoner (the engine's error diffusion, or an
// ordered dither) into the planes of the print mode, and to the engine
// through its RC interface; the engine's bytes go to the sink as its swaths
// are finished, so a page can be sent while it is still being rasterised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/page/image.h"
#include "driver/page/raster_input.h"

namespace qul::driver {

// How a page is printed: the job record's settings the driver fills in.
struct PrintSettings {
  int resolution = 2;     // resolution selector 0..6 (0, 1: 300 dpi, 2: 600, 3, 4: 1200, 5: 2400, 6: 4800)
  int cartridges = 4;     // 1 black, 3 colour, 4 colour + black, 6 colour + photo
  int quality = 1;        // 1 normal, 2 high
  int o1 = 1, o2 = 0;     // page options O1 and O2
  int media = 0;          // media type code
  int align = 8;          // head alignment value 0..14 (8: no offset)
  bool fine = false;      // the finer pass scheme of the 600 dpi modes
  bool keepBlack = false; // keep the black cartridge on media of class 2
  bool raw = false;       // swath data uncompressed
  bool threshold = false; // an ordered dither instead of error diffusion
};

struct PrintReport {
  int pageWidth = 0;   // 300 dpi pixels
  int printMode = 0;
  int dpi = 0;
  int rows = 0;        // device rows
  bool diffusion = true;
  int compositeBands = 0;  // bands separated for composite black
  int32_t inkUsage[6] = {};
};

// Takes bytes of the command stream as they come; false stops the page.
using StreamSink = std::function<bool(const uint8_t* bytes, std::size_t count)>;
// Called with the device rows done so far and the page's total.
using RowProgress = std::function<void(int done, int total)>;

class PagePrinter {
 public:
  PagePrinter();
  ~PagePrinter();
  PagePrinter(const PagePrinter&) = delete;
  PagePrinter& operator=(const PagePrinter&) = delete;

  // Starts the job and its page: the engine's page-start bytes go to the
  // sink at once. False with a message when the format cannot be printed,
  // the colour pipeline cannot be built or the engine refuses the page.
  bool start(const PrintSettings& settings, const RasterFormat& format, StreamSink sink, std::string& error,
             RowProgress progress = {});
  // Raster rows of the format, one after the other, `stride` bytes apart.
  // False with a message when the engine or the halftoner refused, or the
  // sink failed; the page is then over.
  bool addRows(const uint8_t* rows, int count, std::size_t stride, std::string& error);
  // 300 dpi rows of a document image (with its 16-bit samples), rows y0 ..
  // y0 + count - 1; the format's raster must be the image itself.
  bool addImageRows(const RgbImage& image, int y0, int count, std::string& error);
  // Ends the page and the job (rows the raster did not give print as
  // white) and reports what was printed.
  bool finish(PrintReport& report, std::string& error);

  // What the page prints with (known after start).
  const PrintReport& report() const;
  // 0 while the page goes well; 1 when the engine or the halftoner refused,
  // 2 when the colour pipeline could not be built or the sink failed.
  int failure() const;

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

// The whole image in one call (a 300 dpi image, with its colour profile).
// Returns 0, or 1 when the engine or the halftoner refused, 2 when the colour
// pipeline could not be built or the sink failed; error says why.
int printImage(const RgbImage& image, const PrintSettings& settings, const StreamSink& sink, PrintReport& report,
               std::string& error, const RowProgress& progress = {});

}  // namespace qul::driver
