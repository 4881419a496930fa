/*
 * Turns page parameters and swaths into the printer command stream, all through the output routine
 * given to startDoc. Calls run startDoc, then per page startPage, then addAdvance and handOver as
 * the scheduler goes, then endPage, and finally endDoc. handOver keeps one swath back, so every
 * swath header written carries the next swath's position, head, direction and paper advance. Dense
 * black swaths are written as two checkerboard halves. Paper moves are sent either inside headers
 * or as separate advance commands, and advances too large for a header are carried to the next
 * swath.
 */
#include "render/command_writer.h"

#include <algorithm>
#include <new>

#include "render/column_compressor.h"
#include "render/ink_usage.h"
#include "render/print_mode.h"

namespace qul::render {

namespace {

constexpr uint8_t kPrologue1[] = {0x1B, 0x2A, 0x6D, 0x00, 0x51};
constexpr uint8_t kPrologue2[] = {0x1B, 0x2A, 0x6D, 0x00, 0x42, 0x00, 0x01};
constexpr uint8_t kPrologue3[207] = {
    0x1B, 0x2A, 0x6D, 0x00, 0x50, 0x00, 0x05, 0x01, 0x00, 0x4F, 0x60, 0x04, 0x65, 0x04, 0x00, 0x00,
    0x18, 0x0C, 0x18, 0x01, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x20, 0x02, 0x00, 0x27, 0xB0, 0x01, 0x4C, 0x03, 0x00, 0x01, 0x18,
    0x0C, 0x18, 0x01, 0x01, 0x04, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x40, 0x03, 0x00, 0x17, 0xD0, 0x02, 0xB6, 0x03, 0x00, 0x01, 0x1F, 0x00,
    0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x40, 0x04, 0x00, 0x27, 0xB0, 0x01, 0x4C, 0x03, 0x00, 0x01, 0x18, 0x0C, 0x18,
    0x01, 0x03, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x60, 0x05, 0x00, 0x13, 0xD8, 0x02, 0xB6, 0x03, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x01,
    0x02, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x40, 0x1C, 0x01, 0x03, 0x18, 0x0C, 0x18, 0x00, 0x20, 0x0B, 0xB8, 0x01, 0x6E, 0x36, 0x00,
    0x02, 0x60, 0x01, 0x09, 0x60, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09, 0x60, 0x00, 0x01, 0x10, 0x00,
    0x00, 0x03, 0x01, 0x13, 0x64, 0x00, 0x32, 0x13, 0x05, 0x10, 0x08, 0x5B, 0x20, 0x0D, 0x00};
constexpr uint8_t kClass0On[] = {0x1B, 0x2A, 0x07, 0x76, 0x01};
constexpr uint8_t kClass0Off[] = {0x1B, 0x2A, 0x07, 0x76, 0x00};
constexpr uint8_t kMediaClass3[] = {0x1B, 0x2A, 0x07, 0x74, 0x01};
constexpr uint8_t kPageStartEnd[] = {0x1B, 0x2A, 0x07, 0x63};
constexpr uint8_t kPageEnd[] = {0x1B, 0x2A, 0x07, 0x65};
constexpr uint8_t kJobEnd[] = {0x1B, 0x2A, 0x82, 0x00, 0x00, 0x00, 0x00, 0xAC};

// Page-header fields are little-endian; swath-header fields use putBe16.
void putLe16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Only the low 16 bits of v are written.
void putBe16(uint8_t* p, int64_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int modeClass(int mode) {
  switch (mode) {
    case kModeColour: return 3;
    case kModeColourBlack: return 4;
    case kModeColourTwoPlanes: case kModeColourPhoto: return 6;
    case kModeColourBlackTwoPlanes: return 7;
    case kModeColourPhotoTwoPlanes: return 9;
    default: return 1;
  }
}

}  // namespace

// The routine, context and the two values a and b are passed unchanged on every write.
// documentFlag_ marks the next page as the document's first. Returns false when the nothrow
// allocation fails.
bool CommandWriter::startDoc(RCOutputRoutine out, void* context, int32_t a, int32_t b,
                             const DocumentBytes& doc) {
  out_ = out;
  context_ = context;
  valueA_ = a;
  valueB_ = b;
  doc_ = doc;
  documentFlag_ = true;
  compressBuffer_.reset(new (std::nothrow) uint8_t[kCompressBufferSize]);
  return compressBuffer_ != nullptr;
}

// The routine takes a 32-bit length, but pieces are capped at kMaxPiece. Example: 140 000 bytes go
// out as 65 535, 65 535 and 8 930. A length of zero writes nothing.
void CommandWriter::write(const uint8_t* bytes, size_t n) {
  while (n > 0) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(n, kMaxPiece));
    out_(context_, valueA_, valueB_, bytes, piece);
    bytes += piece;
    n -= piece;
  }
}

// Each command holds 16 bits, so 70 000 units become 65 535 and then 4 465. Zero or negative units
// send nothing.
void CommandWriter::sendVerticalAdvance(int64_t units) {
  while (units > 0) {
    int64_t step = std::min<int64_t>(units, 65535);
    uint8_t cmd[5] = {0x1B, 0x2A, 0x03, 0, 0};
    putBe16(cmd + 3, step);
    write(cmd, sizeof cmd);
    units -= step;
  }
}

bool CommandWriter::startPage(const PageParams& page, size_t maxSwathBytes) {
  page_ = page;
  const int cls = page.resolutionClass;
  // margin_ is added to every swath position in emit. Class 9 uses doubled units that position()
  // halves again. Example p3 = 2: class 0 gives 106, class 9 gives 212, which is written as 106.
  margin_ = cls == 9 ? 16 * page.p3 + 180 : 8 * page.p3 + 90;
  try {
    // Failing here returns before any byte of the page is written. emit splits only swaths that
    // fit this buffer.
    splitBuffer_.assign(maxSwathBytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The prologue, kClass0On and kMediaClass3 go out only on a document's first page; endPage
  // clears the flag.
  const bool first = documentFlag_;
  if (first) {
    write(kPrologue1, sizeof kPrologue1);
    write(kPrologue2, sizeof kPrologue2);
    if (cls == 9) write(kPrologue3, sizeof kPrologue3);
  }
  uint8_t h[28] = {0x1B, 0x2A, 0x81, 0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00};
  putLe16(h + 10, page.bytesPerRow);
  putLe16(h + 12, modeClass(page.mode));
  putLe16(h + 14, 8 * page.bytesPerRow);
  putLe16(h + 16, page.lastAllowedRow & 0xFFFF);
  // The plane count is 2 for the three two-plane modes and 1 otherwise.
  putLe16(h + 18, (page.mode == kModeColourTwoPlanes || page.mode == kModeColourBlackTwoPlanes || page.mode == kModeColourPhotoTwoPlanes) ? 2 : 1);
  putLe16(h + 20, page.p3 * (cls == 9 ? 16 : 8));
  // This starting advance is owed before the first swath. Example: p4 = 10 in black mode at class
  // 2 gives 20 + 68 = 88.
  int initial = 2 * page.p4;
  if (page.mode == kModeBlack) initial += (cls == 2 || cls == 4 || cls == 9) ? 68 : 40;
  putLe16(h + 22, initial);
  putLe16(h + 24, doc_.d4);
  h[26] = 0x08;
  h[27] = 0x00;
  write(h, sizeof h);
  pageStartOpen_ = true;
  if (first && cls == 0) write(kClass0On, sizeof kClass0On);
  uint8_t option[5] = {0x1B, 0x2A, 0x07, 0x73, static_cast<uint8_t>(page.o1 == 1 ? 0x30 : 0x31)};
  write(option, sizeof option);
  if (first && page.mediaClass == 3) write(kMediaClass3, sizeof kMediaClass3);
  uint8_t media[11] = {0x1B, 0x2A, 0x6D, 0x00, 0x14, 0x01, 0xC0, 0x02, 0x00, 0x01, 0xD0};
  if (page.mediaClass == 1) { media[5] = 0x03; media[6] = 0x84; }
  if (page.mediaClass == 2) { media[5] = 0x04; media[6] = 0x80; }
  // Later assignments win, so a mediaClass of 1 or 2 overrides the o2 choice. Example: o2 = 2 with
  // mediaClass 1 writes 0xAC.
  if (page.o2 == 0 || page.o2 == 1 || page.o2 == 3) media[10] = 0xA4;
  if (page.o2 == 2) media[10] = 0xB8;
  if (page.mediaClass == 1) media[10] = 0xAC;
  if (page.mediaClass == 2) media[10] = 0xB1;
  write(media, sizeof media);
  write(kPageStartEnd, sizeof kPageStartEnd);
  pageStartOpen_ = false;
  pageOpen_ = true;
  // endDoc checks this, so only the class of the last started page decides whether kClass0Off is
  // sent.
  lastResolutionClass_ = cls;
  pendingAdvance_ = initial;
  heldOverAdvance_ = 0;
  haveHeld_ = false;
  return true;
}

void CommandWriter::handOver(const Swath& s) {
  // The page's first swath is only stored, and it takes the advance owed so far as its own
  // advance.
  if (!haveHeld_) {
    held_ = s;
    held_.advance = pendingAdvance_;
    pendingAdvance_ = 0;
    haveHeld_ = true;
    return;
  }
  // The new swath's values fill the held swath's look-ahead, and the movement added since the last
  // hand-over becomes advanceToNext. The new swath is then held with advance 0, because that
  // movement already went into the previous header.
  held_.nextStart = s.start;
  held_.nextEnd = s.end;
  held_.nextHead = s.head;
  held_.nextDirection = s.direction;
  held_.advanceToNext = pendingAdvance_;
  pendingAdvance_ = 0;
  emit(held_);
  held_ = s;
  held_.advance = 0;
}

// The last swath has no successor, so its look-ahead repeats its own start, end and head. 3 -
// direction swaps 1 and 2. Advance still pending after the last hand-over is not sent.
void CommandWriter::endPage() {
  if (!pageOpen_) return;
  if (haveHeld_) {
    held_.nextStart = held_.start;
    held_.nextEnd = held_.end;
    held_.nextHead = held_.head;
    held_.nextDirection = 3 - held_.direction;
    held_.advanceToNext = 0;
    emit(held_);
    haveHeld_ = false;
  }
  if (pageStartOpen_) write(kPageStartEnd, sizeof kPageStartEnd);
  write(kPageEnd, sizeof kPageEnd);
  pageOpen_ = false;
  documentFlag_ = false;
  pendingAdvance_ = 0;
  heldOverAdvance_ = 0;
}

void CommandWriter::endDoc(bool omitJobEnd) {
  // lastResolutionClass_ starts at -1, so a document without pages sends no kClass0Off.
  if (lastResolutionClass_ == 0) write(kClass0Off, sizeof kClass0Off);
  if (!omitJobEnd) write(kJobEnd, sizeof kJobEnd);
  compressBuffer_.reset();
  splitBuffer_.clear();
  splitBuffer_.shrink_to_fit();
}

bool CommandWriter::needsSplit(const Swath& s) const {
  // Columns are checked in blocks of 300 at class 0 and 600 otherwise. A last, shorter block is
  // compared against its own width. Example: a full 300-column block splits the swath when it
  // holds more than 208*300*50/100 = 31 200 dots.
  const int block = page_.resolutionClass == 0 ? 300 : 600;
  for (int c0 = 0; c0 < s.columns; c0 += block) {
    int cols = std::min(block, s.columns - c0);
    int64_t dots = countDots(s.data + static_cast<size_t>(c0) * s.bytesPerColumn, cols * s.bytesPerColumn);
    if (dots > static_cast<int64_t>(208) * cols * 50 / 100) return true;
  }
  return false;
}

// Checkerboard split: the first swath keeps even columns of even nozzle rows
// and odd columns of odd rows; the last two rows stay whole in the first.
void CommandWriter::splitInto(Swath& first, Swath& second) {
  const int n = first.bytesPerColumn;
  const int rows = n * 8;
  // Every bit lands in exactly one half: first keeps col & mask and second gets col & ~mask.
  // second's bits go into splitBuffer_, while first is changed in place in the caller's data.
  second = first;
  second.data = splitBuffer_.data();
  for (int c = 0; c < first.columns; ++c) {
    uint8_t* col = first.data + static_cast<size_t>(c) * n;
    uint8_t* dst = second.data + static_cast<size_t>(c) * n;
    const uint8_t keep = (c & 1) ? 0xAA : 0x55;  // bit i is nozzle row 8k + i
    for (int k = 0; k < n; ++k) {
      uint8_t mask = keep;
      // Only the last byte can satisfy 8k + 7 >= rows - 2. Its bits 6 and 7 are rows rows-2 and
      // rows-1.
      if (8 * k + 7 >= rows - 2) mask |= 0xC0;  // rows - 2 and rows - 1
      dst[k] = static_cast<uint8_t>(col[k] & ~mask);
      col[k] = static_cast<uint8_t>(col[k] & mask);
    }
  }
  const size_t bytes = static_cast<size_t>(first.columns) * n;
  // Only dots[0] is recounted; dots[1] and dots[2] are copied unchanged.
  first.dots[0] = countDots(first.data, static_cast<int>(bytes));
  second.dots[0] = countDots(second.data, static_cast<int>(bytes));
}

// start has already been shifted by margin_, so at class 9 the parity comes from the shifted
// value.
int CommandWriter::resolutionCode(HeadKind head, int start) const {
  if (page_.resolutionClass == 0) return 1;
  if (page_.resolutionClass == 9) return (start & 1) ? 3 : 5;
  return head == kColourHead ? 5 : 3;
}

void CommandWriter::emit(Swath s) {
  // The look-ahead positions get the same margin as the swath's own.
  s.start += margin_;
  s.end += margin_;
  s.nextStart += margin_;
  s.nextEnd += margin_;
  if (s.head == kBlackHead && s.columns > 0 &&
      static_cast<size_t>(s.columns) * s.bytesPerColumn <= splitBuffer_.size() && needsSplit(s)) {
    Swath second;
    splitInto(s, second);
    // The first half keeps the original advance and moves the paper by 0 afterwards, so both
    // halves print at the same paper position. The second half then carries the movement to the
    // following swath. The look-ahead fields of both halves name that following swath.
    const int64_t toNext = s.advanceToNext;
    s.advanceToNext = 0;
    emitOne(s, true);
    second.advance = 0;
    second.advanceToNext = toNext;
    emitOne(second, true);
    return;
  }
  emitOne(s, false);
}

void CommandWriter::emitOne(Swath& s, bool /*split*/) {
  const size_t raw = static_cast<size_t>(s.columns) * s.bytesPerColumn;
  const bool reverse = s.direction == 2;
  long packed = -1;
  // compressSwath reads the columns in reverse itself, so the data is reversed in place only when
  // it is sent raw. That rewrites the caller's swath or the split buffer.
  if (page_.compress && s.columns > 0)
    packed = compressSwath(s.data, s.columns, s.bytesPerColumn, reverse, compressBuffer_.get(),
                           kCompressBufferSize);
  const bool compressed = packed >= 0;
  if (!compressed && reverse) {
    for (int a = 0, b = s.columns - 1; a < b; ++a, --b)
      std::swap_ranges(s.data + static_cast<size_t>(a) * s.bytesPerColumn,
                       s.data + static_cast<size_t>(a + 1) * s.bytesPerColumn,
                       s.data + static_cast<size_t>(b) * s.bytesPerColumn);
  }
  if (s.head == kColourHead && s.direction == 1 &&
      (page_.resolutionClass == 1 || page_.resolutionClass == 2) && page_.o2 == 2) {
    s.start += 3;
    s.end += 3;
  }
  // Movement deferred from the previous header is sent first, as separate advance commands.
  sendVerticalAdvance(s.advance + heldOverAdvance_);
  heldOverAdvance_ = 0;
  // An empty swath writes no header; both of its advances go out as commands and no counter grows.
  if (s.columns <= 0 || s.end < s.start) {
    sendVerticalAdvance(s.advanceToNext);
    return;
  }
  // The header carries at most 65 535 units; the rest moves before the next swath.
  int64_t toNext = s.advanceToNext;
  // The whole amount is deferred, not only the excess. Example: 70 000 leaves 0 in this header,
  // and the next swath first sends 65 535 and 4 465.
  if (toNext > 65535) {
    heldOverAdvance_ = toNext;
    toNext = 0;
  }
  const size_t dataLen = compressed ? static_cast<size_t>(packed) : raw;
  uint8_t h[34] = {0x1B, 0x2A, 0x24};
  // The big-endian length counts the 34 header bytes. Example: 1 000 data bytes give 1 034.
  const uint32_t total = static_cast<uint32_t>(34 + dataLen);
  h[3] = static_cast<uint8_t>(total >> 24);
  h[4] = static_cast<uint8_t>(total >> 16);
  h[5] = static_cast<uint8_t>(total >> 8);
  h[6] = static_cast<uint8_t>(total);
  h[7] = static_cast<uint8_t>(resolutionCode(s.head, s.start));
  h[8] = static_cast<uint8_t>(s.direction);
  h[9] = s.head == kColourHead ? 0 : 1;
  h[10] = static_cast<uint8_t>(s.bytesPerColumn);
  int64_t fill;
  // Integer ratio capped at 255. Example: a black swath of 100 columns with 10 400 dots gives 10
  // 400*64/20 800 = 32.
  if (s.head == kBlackHead) fill = s.dots[0] * 64 / (static_cast<int64_t>(s.columns) * 208);
  else fill = (s.dots[0] + s.dots[1] + s.dots[2]) * 64 / (static_cast<int64_t>(s.columns) * 192);
  h[11] = static_cast<uint8_t>(std::min<int64_t>(fill, 255));
  h[12] = compressed ? 1 : 0;
  putBe16(h + 13, s.columns);
  putBe16(h + 15, position(s.start));
  putBe16(h + 17, position(s.end));
  putBe16(h + 19, toNext);
  // Dot counts are written divided by 64. Black swaths send 0 in the two other count fields.
  putBe16(h + 21, s.dots[0] / 64);
  putBe16(h + 23, s.head == kBlackHead ? 0 : s.dots[1] / 64);
  putBe16(h + 25, s.head == kBlackHead ? 0 : s.dots[2] / 64);
  // The look-ahead resolution code is worked out from the next swath's head and margin-shifted
  // start, the same way as for this swath.
  h[27] = static_cast<uint8_t>(resolutionCode(s.nextHead, s.nextStart));
  h[28] = static_cast<uint8_t>(s.nextDirection);
  h[29] = s.nextHead == kColourHead ? 0 : 1;
  putBe16(h + 30, position(s.nextStart));
  putBe16(h + 32, position(s.nextEnd));
  write(h, sizeof h);
  write(compressed ? compressBuffer_.get() : s.data, dataLen);
  if (s.head == kColourHead) ++colourSwaths_;
  else ++otherSwaths_;
}

}  // namespace qul::render
