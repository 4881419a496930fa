// The command writer: every byte that leaves the engine is produced here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/print_mode.h"
#include "render/rc_exports.h"

namespace qul::render {

// One swath as the scheduler hands it over: columns of bytesPerColumn bytes,
// column-major, the first column at position start.
struct Swath {
  uint8_t* data = nullptr;
  int columns = 0;
  int bytesPerColumn = 0;
  int start = 0;
  int end = 0;
  int64_t dots[3] = {0, 0, 0};
  HeadKind head = kColourHead;
  int direction = 1;
  int64_t advance = 0;        // paper movement before the swath (1/1200 inch)
  // Look-ahead fields, taken from the following swath.
  int nextStart = 0;
  int nextEnd = 0;
  HeadKind nextHead = kColourHead;
  int nextDirection = 1;
  int64_t advanceToNext = 0;
};

// The six document bytes after clamping.
struct DocumentBytes {
  uint8_t d1 = 0, d2 = 0, d3 = 0, d4 = 7, byte38 = 0, byte46 = 0;
};

class CommandWriter {
 public:
  static constexpr size_t kCompressBufferSize = 140000;
  static constexpr uint32_t kMaxPiece = 65535;

  // Allocates the compression buffer; false when it cannot.
  bool startDoc(RCOutputRoutine out, void* context, int32_t a, int32_t b, const DocumentBytes& doc);
  // Writes the page-start commands; sizes the split buffer for the page.
  bool startPage(const PageParams& page, size_t maxSwathBytes);
  // Paper movement accounted by the scheduler, in 1/1200 inch.
  void addAdvance(int64_t units) { pendingAdvance_ += units; }
  // Takes a swath; its data must stay untouched until the next hand-over or
  // the page end. Writes the swath held back before it.
  void handOver(const Swath& s);
  // Writes the held swath and the page-end command.
  void endPage();
  // Writes the final commands of the job.
  void endDoc(bool omitJobEnd);

  // Raw output, split into pieces of at most 65 535 bytes.
  void write(const uint8_t* bytes, size_t n);
  void sendVerticalAdvance(int64_t units);

  int colourSwaths() const { return colourSwaths_; }
  int otherSwaths() const { return otherSwaths_; }
  const DocumentBytes& documentBytes() const { return doc_; }

 private:
  void emit(Swath s);
  void emitOne(Swath& s, bool split);
  bool needsSplit(const Swath& s) const;
  void splitInto(Swath& first, Swath& second);
  int resolutionCode(HeadKind head, int start) const;
  int position(int v) const { return page_.resolutionClass == 9 ? v / 2 : v; }

  RCOutputRoutine out_ = nullptr;
  void* context_ = nullptr;
  int32_t valueA_ = 0;
  int32_t valueB_ = 0;
  DocumentBytes doc_;
  bool documentFlag_ = false;
  bool pageOpen_ = false;
  bool pageStartOpen_ = false;
  int lastResolutionClass_ = -1;
  PageParams page_;
  int margin_ = 0;
  int64_t pendingAdvance_ = 0;
  int64_t heldOverAdvance_ = 0;
  bool haveHeld_ = false;
  Swath held_;
  std::unique_ptr<uint8_t[]> compressBuffer_;
  std::vector<uint8_t> splitBuffer_;
  int colourSwaths_ = 0;
  int otherSwaths_ = 0;
};

}  // namespace qul::render
