// The swath scheduler: keeps every row of every ink plane until all its passes
// are printed, moves the head down the page and assembles each head's swath.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "render/command_writer.h"
#include "render/ink_usage.h"
#include "render/print_mode.h"

namespace qul::render {

// One stored row of a plane.
struct StoredRow {
  int32_t position = -1;
  bool empty = true;
  bool printed = false;
  uint8_t maskSel = 0;      // 0 = the plane's mask, 1 = the black-alone mask
  int8_t passesLeft = 0;
  int8_t printsLeft = 0;
  int16_t passIndex = -1;   // -1 until the first print
  std::array<int16_t, 8> first{};  // span of each phase sub-row, first > last when blank
  std::array<int16_t, 8> last{};
};

// The pending rows of one plane, addressed by position row modulo the size.
class PlaneRing {
 public:
  bool allocate(int size, int subRows, int subBytes);
  int size() const { return size_; }
  int subBytes() const { return subBytes_; }
  int front() const { return front_; }
  int next() const { return next_; }
  int pending() const { return pending_; }
  StoredRow* find(int pos);
  uint8_t* subRow(int pos, int j) {
    return data_.data() + (static_cast<size_t>(pos % size_) * subRows_ + j) * subBytes_;
  }
  // Makes room for position pos (which must be next()) and returns its slot.
  StoredRow* append(int pos, bool& dropped);
  void releaseFront(int count);
  void releaseDone();
  int frontEmpty() const;
  void reset(int pos) { front_ = next_ = pos; pending_ = 0; }
  void notePending(int delta) { pending_ += delta; }

  int phaseIndex = 0;

 private:
  int size_ = 0;
  int subRows_ = 1;
  int subBytes_ = 0;
  int front_ = 0;
  int next_ = 0;
  int pending_ = 0;
  std::vector<StoredRow> rows_;
  std::vector<uint8_t> data_;
};

// A head of the current mode and the engine planes it prints.
struct HeadSetup {
  bool on = false;
  HeadKind kind = kColourHead;
  int groups = 0;
  int nozzles = 0;
  std::array<int, 3> offsets{};
  int shift = 0;
  int bytesPerColumn = 0;
  bool twoPlanes = false;
  std::array<int, 6> planes{};   // engine plane per group (and per group's second plane)
  int planeCount = 0;
  PhaseTable phases;
};

struct PlaneSetup {
  int head = 0;       // 0 colour, 1 second head
  int group = 0;
  bool secondOfColour = false;
  MaskSet mask;
  int passes = 1;
  MaskSet aloneMask;
  int alonePasses = 1;
  bool black = false;
  bool colour = false;
};

// The next band as the scheduler will close it, told to the driver ahead of
// the rows (see render/band_query.h). Rows are data rows of the page.
struct BandAhead {
  int firstRow = 0;    // the next row the scheduler expects
  int lastRow = 0;     // the row whose arrival closes the band
  // The rows whose black the decision at that band's end applies to: the
  // band's window of position rows, which need not start at firstRow.
  int windowFirst = 0, windowLast = 0;
};

class Scheduler {
 public:
  // Sets the page up; false when buffers cannot be allocated.
  bool startPage(const PageParams& page, const PrintModeSetup& setup, PrintMode* mode,
                 CommandWriter* writer, InkUsage* ink);
  // One data row: planes[p] points at engine plane p's row (nullptr = blank),
  // orPlanes[p] at a plane OR-ed into it (nullptr = none).
  void addRow(int row, const uint8_t* const* planes, const uint8_t* const* orPlanes, int firstByte,
              int endByte);
  // Rows skipped by the driver, from row first on, count of them.
  void addGap(int first, int count);
  // Prints out everything pending; false when rows could not be printed out.
  bool endPage();

  // Whether a row of these planes sets the colour mark of its band: a
  // colour plane that holds a dot.
  bool marksColour(const uint8_t* const* planes, const uint8_t* const* orPlanes, int firstByte, int endByte) const;
  // Whether a band with (or without) the colour mark prints its black as
  // composite black: the rule the band end applies.
  bool compositeBlack(bool colourMark) const;
  // Whether any band of the page can print its black as composite black.
  bool blackMayMove() const { return compositeBlack(true); }
  BandAhead nextBand() const;

  int planeCount() const { return planeCount_; }
  int64_t droppedRows() const { return dropped_; }
  int headPosition() const { return P_; }
  // Largest swath the page can produce, in bytes.
  size_t maxSwathBytes() const { return static_cast<size_t>(headRowBytes_) * 8 * 26; }

 private:
  void configure(const PageParams& page);
  bool prepareRings();
  void storePosition(int pos, const uint8_t* const* planes, const uint8_t* const* orPlanes, int fb,
                     int eb);
  void storePlaneRow(int p, int pos, const uint8_t* src, const uint8_t* orSrc, int fb, int eb);
  void blankRow();
  void bandEnd(int lastPos);
  void runSlot();
  bool blankSkip();
  int peekAdvance() const;
  int takeAdvance();
  int blackDistance(const HeadSetup& h);
  void printHead(HeadSetup& h, int headIndex);
  int produceNozzleRow(int plane, int u, uint8_t* buf, int stagger, int64_t& dots, int& first);
  void releaseHead(const HeadSetup& h);
  bool anyPending() const;
  void account(int64_t units);
  static int roundUpOdd(int v) { return (v & 1) ? v : v + 1; }

  PageParams page_;
  PrintModeSetup setup_;
  PrintMode* mode_ = nullptr;
  CommandWriter* writer_ = nullptr;
  InkUsage* ink_ = nullptr;

  int cls_ = 0;
  int k_ = 1;            // phase sub-rows per row
  int s_ = 1;            // nozzle pitch in position units
  int f_ = 2;            // paper units (1/1200 inch) per position unit
  int perRow_ = 1;       // position rows per data row
  int stagger_ = 2;      // bytes an odd nozzle's row is delayed by
  int subBytes_ = 0;
  int headRowBytes_ = 0;
  int colUnit_ = 4;
  int phaseStep_ = 0;

  std::array<HeadSetup, 2> heads_{};
  std::array<PlaneSetup, 9> planes_{};
  int planeCount_ = 0;
  std::vector<PlaneRing> rings_;
  int ringMode_ = -1;
  int ringClass_ = -1;

  int P_ = -1;
  int B_ = 0;
  int cycleIndex_ = 0;
  int seqIndex_ = 0;
  int oneOff_ = 0;
  bool colourMark_ = false;
  bool pageEnd_ = false;
  int lastPos_ = -1;
  int nextRow_ = 0;
  int64_t dropped_ = 0;

  std::array<std::vector<uint8_t>, 2> swathBuf_;
  std::array<size_t, 2> dirty_{};
  int curBuf_ = 0;
  std::vector<uint8_t> nozzleBuf_;  // 8 head rows
  std::vector<uint8_t> blank_;
};

}  // namespace qul::render
