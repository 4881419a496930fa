// The one place the printer application hands pixels to the driver: a page
// printer that takes the page's rows as they come and writes the command
// stream to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qul::printerapp {

struct PageSettings {
  int resolutionSelector = 2;   // the engine's resolution selector
  int cartridges = 4;           // 4 colour and black, 1 black only
  int quality = 1;              // 1 normal, 2 high
  bool fine = false;            // the finer pass scheme
  int media = 0;                // the engine's media code
};

// Bytes of the command stream; false when they cannot be delivered (the
// page printer then stops).
using StreamSink = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

class PageOutput {
 public:
  explicit PageOutput(StreamSink sink);
  ~PageOutput();
  PageOutput(const PageOutput&) = delete;
  PageOutput& operator=(const PageOutput&) = delete;

  // A page of width x height pixels at dpi; rows of 3 bytes a pixel (sRGB)
  // when colour, else 1 (sGray).
  bool startPage(const PageSettings& settings, int width, int height, int dpi, bool colour, std::string& error);
  // The next row, top to bottom.
  bool addRow(const std::uint8_t* row, std::string& error);
  // Rows not sent count as white. Writes what is left of the page.
  bool endPage(std::string& error);
  // Drops the page: nothing more is written for it.
  void cancel();

 private:
  struct Page;
  StreamSink sink_;
  std::unique_ptr<Page> page_;
};

// Writes the driver's sample page (ramps, a colour wheel, text) of the given
// size in inches as a 300 dpi PNG, for a printer's test page.
bool writeSamplePage(const std::string& path, double widthIn, double lengthIn, std::string& error);

}  // namespace qul::printerapp
