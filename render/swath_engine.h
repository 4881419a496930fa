// The swath engine: print-mode object, scheduler, ink counters and command
// writer of one document.
#pragma once

#include <cstdint>

#include "render/command_writer.h"
#include "render/ink_usage.h"
#include "render/print_mode.h"
#include "render/scheduler.h"

namespace qul::render {

class SwathEngine {
 public:
  bool startDoc(RCOutputRoutine out, void* context, int32_t a, int32_t b, const DocumentBytes& doc);
  // Sets the print mode up, writes the page-start commands; false on allocation failure.
  bool startPage(const PageParams& page);
  // One row of the planes of the selected mode, each bytesPerRow long.
  void addRow(int row, const uint8_t* planes, int firstByte, int endByte);
  void addGap(int first, int count) { scheduler_.addGap(first, count); }
  // Whether a row of planes, as addRow takes it, gives its band colour.
  bool rowMarksColour(const uint8_t* planes, int firstByte, int endByte) const;
  // Prints out the page; false when rows could not be printed.
  bool endPage();
  void endDoc(bool omitJobEnd);
  void inkUsage(int32_t* out) { ink_.report(page_.mode, out); }

  const PageParams& page() const { return page_; }
  const CommandWriter& writer() const { return writer_; }
  const Scheduler& scheduler() const { return scheduler_; }

 private:
  // The scheduler's planes of a row of the selected mode (with the black
  // fallback's remapping).
  void planePointers(const uint8_t* planes, const uint8_t** src, const uint8_t** orSrc) const;

  CommandWriter writer_;
  PrintMode mode_;
  Scheduler scheduler_;
  InkUsage ink_;
  PageParams page_;
};

// The black fallback: the mode printed for a selected mode on a media class.
int effectiveMode(int selectedMode, int mediaClass, bool keepBlack);

}  // namespace qul::render
