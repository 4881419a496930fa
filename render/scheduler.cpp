/*
 * Buffers each ink plane's rows in a ring of position rows, split into phase sub-rows, and moves a
 * head position P through the mode's advance cycle, printing a swath for the head the mode's
 * sequence names. startPage sets heads, planes and rings from the page and the print-mode setup;
 * addRow and addGap then store rows. Whenever the last stored position reaches the band end B,
 * bandEnd settles the black rows of its window and runs slots until B passes it. printHead masks
 * each covered row with its pass mask byte, rotates eight nozzle rows into column bytes and hands
 * the swath to the writer, and finished rows leave the ring front. endPage feeds blank rows until
 * no row waits.
 */
#include "render/scheduler.h"
#include "render/print_mode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace qul::render {

namespace {

// Bits of the pixels x (0..7, most significant first) with x mod k == j,
// packed most significant first.
constexpr uint8_t extractPhase(uint8_t v, int k, int j) {
  uint8_t out = 0;
  // For example, k = 2, j = 0 and v = 10110000b take pixels 0, 2, 4 and 6, which hold 1, 1, 0, 0,
  // giving 1100b in the low four bits.
  for (int x = j; x < 8; x += k) out = static_cast<uint8_t>((out << 1) | ((v >> (7 - x)) & 1));
  return out;
}

struct PhaseTables {
  uint8_t t[3][8][256];  // k = 2, 4, 8
};

constexpr PhaseTables makePhaseTables() {
  PhaseTables p{};
  const int ks[3] = {2, 4, 8};
  for (int a = 0; a < 3; ++a)
    for (int j = 0; j < ks[a]; ++j)
      for (int v = 0; v < 256; ++v) p.t[a][j][v] = extractPhase(static_cast<uint8_t>(v), ks[a], j);
  return p;
}

// Built at compile time, so storing a row costs one table lookup per phase per byte.
constexpr PhaseTables kPhase = makePhaseTables();

int phaseTableIndex(int k) { return k == 2 ? 0 : k == 4 ? 1 : 2; }

// Swaps bit 8i+j with bit 8j+i: row i in byte i becomes column i in every byte.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

inline int popcount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL) * 0x0101010101010101ULL) >> 56);
}

// ORs src[from..to] & mask into out[from..to]; returns the dots kept and the
// first and last byte that kept any (last < 0 when none).
inline int64_t maskInto(const uint8_t* src, uint8_t* out, int from, int to, uint8_t mask, int& first, int& last) {
  // The mask is copied into all eight bytes of a word, so eight source bytes are masked at once;
  // the tail after the last whole word goes byte by byte.
  const uint64_t m = mask * 0x0101010101010101ULL;
  int64_t dots = 0;
  first = -1;
  last = -1;
  int b = from;
  for (; b + 8 <= to + 1; b += 8) {
    uint64_t w, o;
    std::memcpy(&w, src + b, 8);
    w &= m;
    if (!w) continue;
    std::memcpy(&o, out + b, 8);
    o |= w;
    std::memcpy(out + b, &o, 8);
    dots += popcount64(w);
    // For a little-endian load, the lowest set bit lies in the lowest-addressed byte, so dividing
    // the bit index by 8 gives the byte offset.
    if (first < 0) first = b + __builtin_ctzll(w) / 8;
    last = b + 7 - __builtin_clzll(w) / 8;
  }
  for (; b <= to; ++b) {
    const uint8_t v = src[b] & mask;
    if (!v) continue;
    out[b] |= v;
    dots += popcount64(v);
    if (first < 0) first = b;
    last = b;
  }
  return dots;
}

void spanOf(const uint8_t* p, int from, int to, int16_t& first, int16_t& last) {
  int a = from;
  while (a < to && p[a] == 0) ++a;
  // An all-zero range gives first 1 and last 0, the empty span that callers test with first <=
  // last.
  if (a == to) { first = 1; last = 0; return; }
  int b = to - 1;
  while (p[b] == 0) --b;
  first = static_cast<int16_t>(a);
  last = static_cast<int16_t>(b);
}

}  // namespace

// Rotates eight head rows (row i = nozzle 8k + 1 + i) into column bytes: the
// column of pixel x takes bit 7 - x of each row, row i in bit i.
inline void rotateRows(uint8_t* const rows[8], int b, uint8_t out[8]) {
  uint64_t x = 0;
  // Row i goes into byte i. After the transpose, byte 7 - c holds column c.
  for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(rows[i][b]) << (8 * i);
  x = transpose8(x);
  for (int c = 0; c < 8; ++c) out[c] = static_cast<uint8_t>(x >> (8 * (7 - c)));
}

// ---- PlaneRing ----

bool PlaneRing::allocate(int size, int subRows, int subBytes) {
  try {
    rows_.assign(size, StoredRow{});
    data_.assign(static_cast<size_t>(size) * subRows * std::max(subBytes, 1), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_ = size;
  subRows_ = subRows;
  subBytes_ = subBytes;
  phaseIndex = 0;
  reset(0);
  return true;
}

StoredRow* PlaneRing::find(int pos) {
  // A position is found only while it lies between front and next and its slot still carries it; a
  // slot that was reused answers null.
  if (pos < front_ || pos >= next_ || pos < 0) return nullptr;
  StoredRow* r = &rows_[pos % size_];
  return r->position == pos ? r : nullptr;
}

StoredRow* PlaneRing::append(int pos, bool& dropped) {
  // Positions never go back, so an earlier one is stored at next. A jump of a whole ring or more
  // restarts the ring at pos instead of walking through it.
  if (pos < next_) pos = next_;
  if (pos - next_ >= size_) reset(pos);
  for (;;) {
    // A full ring evicts its front row. An evicted row with passes left is lost, and dropped
    // reports it.
    if (next_ - front_ >= size_) {
      StoredRow& old = rows_[front_ % size_];
      if (!old.empty && old.passesLeft > 0) {
        --pending_;
        dropped = true;
      }
      ++front_;
    }
    StoredRow* r = &rows_[next_ % size_];
    // Every position from next up to pos gets an empty slot, so gaps read as blank rows.
    r->position = next_;
    r->empty = true;
    r->printed = false;
    r->passesLeft = 0;
    if (next_++ == pos) return r;
  }
}

void PlaneRing::releaseFront(int count) {
  for (int i = 0; i < count && front_ < next_; ++i) {
    StoredRow& r = rows_[front_ % size_];
    if (!r.empty && r.passesLeft > 0) --pending_;
    ++front_;
  }
}

void PlaneRing::releaseDone() {
  while (front_ < next_) {
    const StoredRow& r = rows_[front_ % size_];
    if (!r.empty && r.passesLeft > 0) break;
    ++front_;
  }
}

int PlaneRing::frontEmpty() const {
  // An empty ring counts as a full ring of blank rows, so it never limits a blank skip.
  if (front_ == next_) return size_;
  int n = 0;
  for (int pos = front_; pos < next_ && rows_[pos % size_].empty; ++pos) ++n;
  return n;
}

// ---- Scheduler ----

void Scheduler::configure(const PageParams& page) {
  page_ = page;
  cls_ = page.resolutionClass;
  // k is 2, 4 or 8 at classes 2, 4 and 9, else 1. Each stored row is split into k sub-rows of one
  // phase each. s_ scales nozzle distances into position rows, and f_ scales a position advance
  // into the units given to the writer.
  k_ = cls_ == 2 ? 2 : cls_ == 4 ? 4 : cls_ == 9 ? 8 : 1;
  s_ = cls_ >= 2 ? 2 : 1;
  f_ = cls_ >= 2 ? 1 : 2;
  // At class 0 each data row becomes two position rows.
  perRow_ = cls_ == 0 ? 2 : 1;
  stagger_ = cls_ == 0 ? 1 : 2;
  subBytes_ = page.bytesPerRow / k_;
  headRowBytes_ = subBytes_ + stagger_;
  colUnit_ = (cls_ == 0 || cls_ == 9) ? 8 : 4;
  phaseStep_ = cls_ == 2 ? 2 : 1;
  const int mode = page.mode;

  HeadSetup& c = heads_[0];
  c = HeadSetup{};
  c.kind = kColourHead;
  c.on = mode != kModeBlack;
  c.groups = 3;
  c.nozzles = 64;
  // Group g sits offsets[g] nozzle steps farther back, so group 0 reads rows 184 steps behind
  // group 2.
  c.offsets = {184, 92, 0};
  c.bytesPerColumn = 24;
  c.twoPlanes = mode == kModeColourTwoPlanes || mode == kModeColourBlackTwoPlanes || mode == kModeColourPhotoTwoPlanes;
  c.planeCount = c.on ? (c.twoPlanes ? 6 : 3) : 0;
  for (int i = 0; i < c.planeCount; ++i) c.planes[i] = i;
  c.phases = phaseTableFor(cls_, kColourHead);

  HeadSetup& h = heads_[1];
  h = HeadSetup{};
  const bool black = mode == kModeBlack || mode == kModeColourBlack || mode == kModeColourBlackTwoPlanes;
  const bool photo = mode == kModeColourPhoto || mode == kModeColourPhotoTwoPlanes;
  h.on = black || photo;
  if (black) {
    h.kind = kBlackHead;
    h.groups = 1;
    bool big = cls_ == 0 || (cls_ == 1 && (mode == kModeBlack || mode == kModeColour || mode == kModeColourTwoPlanes));
    // There are 208 nozzles at class 0 and in mode 10 at class 1, otherwise 192, making
    // bytesPerColumn 26 or 24.
    h.nozzles = big ? 208 : 192;
    h.offsets = {mode == kModeBlack ? 0 : (big ? 20 : 34), 0, 0};
    h.bytesPerColumn = h.nozzles / 8;
    h.planeCount = 1;
  } else if (photo) {
    h.kind = kPhotoHead;
    h.groups = 3;
    h.nozzles = 64;
    h.offsets = {184, 92, 0};
    h.bytesPerColumn = 24;
    h.planeCount = 3;
  }
  // Second-head planes follow the colour planes: black is plane 3 in mode 12 and plane 0 in mode
  // 10.
  for (int i = 0; i < h.planeCount; ++i) h.planes[i] = c.planeCount + i;
  h.phases = phaseTableFor(cls_, h.kind);

  int d4 = page.d4;
  // A d4 below 8 delays the colour head, and one above 8 delays the second head. For example, d4 =
  // 5 with s = 1 shifts the colour head 3 rows, or 2 at class 0, where shifts stay even. A d4 of 8
  // shifts neither.
  int colourShift = d4 <= 7 ? (8 - d4) * s_ : 0;
  int secondShift = d4 >= 9 ? (d4 - 8) * s_ : 0;
  if (cls_ == 0) {
    colourShift &= ~1;
    secondShift &= ~1;
  }
  c.shift = colourShift;
  h.shift = secondShift;

  planeCount_ = c.planeCount + h.planeCount;
  const MaskSet colourMask = maskForCode(setup_.colourCode);
  for (int i = 0; i < c.planeCount; ++i) {
    PlaneSetup& p = planes_[i];
    p = PlaneSetup{};
    p.head = 0;
    p.colour = true;
    p.group = c.twoPlanes ? i / 2 : i;
    p.secondOfColour = c.twoPlanes && (i & 1);
    p.mask = p.secondOfColour ? maskForCode(setup_.secondPlaneCode) : colourMask;
    p.passes = colourMask.passes;
  }
  for (int i = 0; i < h.planeCount; ++i) {
    PlaneSetup& p = planes_[c.planeCount + i];
    p = PlaneSetup{};
    p.head = 1;
    p.group = i;
    p.black = h.kind == kBlackHead;
    p.mask = maskForCode(p.black ? setup_.blackCode : setup_.photoCode);
    p.passes = p.mask.passes;
    // Every second-head plane also carries the black-alone mask that bandEnd can switch a black
    // row to.
    p.aloneMask = maskForCode(setup_.blackAloneCode);
    p.alonePasses = p.aloneMask.passes;
  }
}

bool Scheduler::prepareRings() {
  int maxAdvance = setup_.bandLength;
  for (int i = 0; i < setup_.cycleLength; ++i) maxAdvance = std::max(maxAdvance, setup_.cycle[i]);
  bool recreate = ringMode_ != page_.mode || ringClass_ != cls_ ||
                  static_cast<int>(rings_.size()) != planeCount_;
  std::vector<int> sizes(planeCount_);
  for (int p = 0; p < planeCount_; ++p) {
    const HeadSetup& h = heads_[planes_[p].head];
    int maxOff = *std::max_element(h.offsets.begin(), h.offsets.end());
    int reach = (h.nozzles + maxOff) * s_ + h.shift;
    // The size covers the deepest row a nozzle reaches, four full advance sequences and slack. For
    // the colour head at class 0, with no shift, largest advance 16 and sequence length 2: 248 +
    // 16 + 128 + 64 = 456.
    sizes[p] = reach + 16 + 4 * maxAdvance * setup_.sequenceLength + 64;
    // Rings are kept between pages when mode, class and plane count match and each ring is still
    // large enough.
    if (!recreate && (rings_[p].size() < sizes[p] || rings_[p].subBytes() < subBytes_)) recreate = true;
  }
  if (recreate) {
    rings_.clear();
    rings_.resize(planeCount_);
    for (int p = 0; p < planeCount_; ++p)
      if (!rings_[p].allocate(sizes[p], k_, subBytes_)) return false;
    ringMode_ = page_.mode;
    ringClass_ = cls_;
  }
  for (auto& r : rings_) r.reset(0);
  return true;
}

bool Scheduler::startPage(const PageParams& page, const PrintModeSetup& setup, PrintMode* mode,
                          CommandWriter* writer, InkUsage* ink) {
  setup_ = setup;
  mode_ = mode;
  writer_ = writer;
  ink_ = ink;
  configure(page);
  if (!prepareRings()) return false;
  try {
    // Leaves room for eight columns per head-row byte at 26 bytes per column, the largest
    // bytesPerColumn set in configure.
    const size_t swathBytes = static_cast<size_t>(headRowBytes_) * 8 * 26;
    for (auto& b : swathBuf_) b.assign(swathBytes, 0);
    nozzleBuf_.assign(static_cast<size_t>(headRowBytes_) * 8, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  dirty_ = {0, 0};
  curBuf_ = 0;
  P_ = -1;
  B_ = roundUpOdd(setup_.cycle[0] - 1);
  cycleIndex_ = 0;
  seqIndex_ = 0;
  oneOff_ = 0;
  colourMark_ = false;
  pageEnd_ = false;
  lastPos_ = -1;
  nextRow_ = 0;
  dropped_ = 0;
  return true;
}

void Scheduler::storePlaneRow(int p, int pos, const uint8_t* src, const uint8_t* orSrc, int fb, int eb) {
  PlaneRing& ring = rings_[p];
  bool dropped = false;
  StoredRow* row = ring.append(pos, dropped);
  if (dropped) ++dropped_;
  row->printed = false;
  row->passIndex = -1;
  row->maskSel = 0;
  row->passesLeft = static_cast<int8_t>(planes_[p].passes);
  // A pass counts only after k prints, one per phase sub-row.
  row->printsLeft = static_cast<int8_t>(k_);
  row->empty = true;
  for (int j = 0; j < k_; ++j) {
    row->first[j] = 1;
    row->last[j] = 0;
  }
  if (src == nullptr && orSrc == nullptr) return;
  // Quick test for a blank row before touching the ring's storage.
  bool any = false;
  for (int b = fb; b < eb && !any; ++b) any = ((src ? src[b] : 0) | (orSrc ? orSrc[b] : 0)) != 0;
  if (!any) return;
  // Sub-rows are zeroed before the OR, so bytes outside fb..eb read as blank.
  for (int j = 0; j < k_; ++j) std::memset(ring.subRow(pos, j), 0, subBytes_);
  if (k_ == 1) {
    uint8_t* dst = ring.subRow(pos, 0);
    for (int b = fb; b < eb; ++b) dst[b] = static_cast<uint8_t>((src ? src[b] : 0) | (orSrc ? orSrc[b] : 0));
    spanOf(dst, fb, eb, row->first[0], row->last[0]);
  } else {
    const auto& tab = kPhase.t[phaseTableIndex(k_)];
    const int bits = 8 / k_;
    uint8_t* subs[8];
    for (int j = 0; j < k_; ++j) subs[j] = ring.subRow(pos, j);
    for (int b = fb; b < eb; ++b) {
      uint8_t v = static_cast<uint8_t>((src ? src[b] : 0) | (orSrc ? orSrc[b] : 0));
      if (v == 0) continue;
      // The phase bits of byte b land in sub-byte b / k. At k = 2, byte 4 fills the high nibble of
      // sub-byte 2 and byte 5 its low nibble.
      const int shift = 8 - bits * (b % k_ + 1);
      for (int j = 0; j < k_; ++j) subs[j][b / k_] |= static_cast<uint8_t>(tab[j][v] << shift);
    }
    for (int j = 0; j < k_; ++j) spanOf(subs[j], fb / k_, (eb - 1) / k_ + 1, row->first[j], row->last[j]);
  }
  row->empty = false;
  ring.notePending(1);
}

void Scheduler::storePosition(int pos, const uint8_t* const* planes, const uint8_t* const* orPlanes, int fb,
                              int eb) {
  for (int p = 0; p < planeCount_; ++p) {
    storePlaneRow(p, pos, planes ? planes[p] : nullptr, orPlanes ? orPlanes[p] : nullptr, fb, eb);
    if (planes_[p].colour && !rings_[p].find(pos)->empty) colourMark_ = true;
  }
}

void Scheduler::addRow(int row, const uint8_t* const* planes, const uint8_t* const* orPlanes, int firstByte,
                       int endByte) {
  // At class 0, row 10 stores positions 20 and 21, and lastPos 21 ends the band when B is 21 or
  // less.
  for (int q = 0; q < perRow_; ++q) storePosition(row * perRow_ + q, planes, orPlanes, firstByte, endByte);
  lastPos_ = row * perRow_ + perRow_ - 1;
  nextRow_ = row + 1;
  if (lastPos_ >= B_) bandEnd(lastPos_);
}

void Scheduler::blankRow() { addRow(nextRow_, nullptr, nullptr, 0, 0); }

bool Scheduler::marksColour(const uint8_t* const* planes, const uint8_t* const* orPlanes, int fb, int eb) const {
  for (int p = 0; p < planeCount_; ++p) {
    if (!planes_[p].colour) continue;
    const uint8_t* src = planes ? planes[p] : nullptr;
    const uint8_t* orSrc = orPlanes ? orPlanes[p] : nullptr;
    for (int b = fb; b < eb; ++b)
      if (((src ? src[b] : 0) | (orSrc ? orSrc[b] : 0)) != 0) return true;
  }
  return false;
}

bool Scheduler::compositeBlack(bool colourMark) const {
  const int Lb = oneOff_ ? oneOff_ : setup_.bandLength;
  return cls_ == 0 && page_.mode == kModeColourBlack && colourMark && Lb > 0 && heads_[1].on &&
         heads_[1].kind == kBlackHead;
}

// The colour mark gathers the rows stored since the last band end (the rows
// from firstRow to lastRow below); the band end applies its decision to the
// black rows of the window B - Lb + 1 ... B, which ends with the last of
// those rows but can reach back before the first: by one position row where
// the window's length and B differ in parity, and further after a blank skip
// moved B by less than the band length. Black rows there that the heads have
// not printed yet follow this band's decision.
BandAhead Scheduler::nextBand() const {
  const int Lb = oneOff_ ? oneOff_ : setup_.bandLength;
  BandAhead a;
  a.firstRow = nextRow_;
  // The first row whose last position row reaches B.
  a.lastRow = std::max(nextRow_, B_ / perRow_);
  // With B = 31, Lb = 16 and two positions per row, the window is positions 16..31, which is rows
  // 8..15.
  a.windowFirst = std::max(0, B_ - Lb + 1) / perRow_;
  a.windowLast = B_ / perRow_;
  return a;
}

// The band end decides for the black rows of its window, B - Lb + 1 ... B.
// Consecutive windows can overlap: at 600 dpi with page option O2 = 1, 2 or 3
// in modes 12 and 14 the band is 64 position rows while the head advances by
// 32 (or 16), so every row lies in two or more windows. The scheduler reads
// the rule as written for each band end: every black row of its window that
// no head has printed yet follows this band end. A row's mask is settled by
// the last band end before its first print (a printed row keeps the mask its
// passes began with); a band end without colour gives the rows of its window
// the black-alone mask, and one with colour leaves the rows as they are (it
// does not take a black-alone mask back: nothing says a later band may). At 300 dpi
// the window and the band it ends coincide up to one position row (see
// nextBand).
void Scheduler::bandEnd(int lastPos) {
  const int Lb = oneOff_ ? oneOff_ : setup_.bandLength;
  if (cls_ <= 1 && Lb > 0 && heads_[1].on && heads_[1].kind == kBlackHead) {
    const int bp = heads_[1].planes[0];
    PlaneRing& kr = rings_[bp];
    const bool composite = compositeBlack(colourMark_);
    const bool alone = page_.mode != kModeBlack && !colourMark_;
    for (int pos = B_ - Lb + 1; pos <= B_; ++pos) {
      StoredRow* k = kr.find(pos);
      if (!k || k->printed) continue;
      // For composite black, a black row with data is ORed into the first three colour planes and
      // then emptied, so the colour head prints it. A position whose colour rows are missing or
      // already printed is skipped.
      if (composite && !k->empty) {
        StoredRow* cr[3];
        bool ok = true;
        for (int c = 0; c < 3; ++c) {
          cr[c] = rings_[c].find(pos);
          ok = ok && cr[c] && !cr[c]->printed;
        }
        if (!ok) continue;
        const uint8_t* kd = kr.subRow(pos, 0);
        for (int c = 0; c < 3; ++c) {
          uint8_t* cd = rings_[c].subRow(pos, 0);
          // storePlaneRow never zeroes an empty row's storage, so it is cleared here before the
          // black dots go in, and the row then counts as pending.
          if (cr[c]->empty) std::memset(cd, 0, subBytes_);
          for (int b = k->first[0]; b <= k->last[0]; ++b) cd[b] |= kd[b];
          if (cr[c]->empty) {
            cr[c]->empty = false;
            rings_[c].notePending(1);
            cr[c]->first[0] = k->first[0];
            cr[c]->last[0] = k->last[0];
          } else {
            cr[c]->first[0] = std::min(cr[c]->first[0], k->first[0]);
            cr[c]->last[0] = std::max(cr[c]->last[0], k->last[0]);
          }
        }
        k->empty = true;
        kr.notePending(-1);
      } else if (alone) {
        // maskSel 1 makes produceNozzleRow and blackDistance use aloneMask, and passesLeft
        // restarts at that mask's pass count.
        k->maskSel = 1;
        k->passesLeft = static_cast<int8_t>(planes_[bp].alonePasses);
      }
    }
  }
  colourMark_ = false;
  // Slots run until B passes the last stored position, with at most 100000 slots per band end.
  for (int guard = 0; B_ <= lastPos && guard < 100000; ++guard) runSlot();
}

int Scheduler::peekAdvance() const { return oneOff_ ? oneOff_ : setup_.cycle[cycleIndex_]; }

int Scheduler::takeAdvance() {
  // A one-off advance replaces the cycle entry without stepping the cycle.
  if (oneOff_) return oneOff_;
  int a = setup_.cycle[cycleIndex_];
  cycleIndex_ = (cycleIndex_ + 1) % setup_.cycleLength;
  return a;
}

void Scheduler::account(int64_t units) { writer_->addAdvance(units); }

bool Scheduler::blankSkip() {
  int e = INT_MAX;
  for (int p = 0; p < planeCount_; ++p) e = std::min(e, rings_[p].frontEmpty());
  // A skip needs at least four leading blank rows in every plane. It moves a multiple of four
  // rows, at most the next advance rounded down to even, and never past the page limit: e = 37
  // with a next advance of 16 moves 16 rows.
  if (e < 4) return false;
  int d = e / 4 * 4;
  const int na = peekAdvance();
  if (na < d) d = na & ~1;
  if (setup_.pageLimit > 0 && B_ + d > setup_.pageLimit) d = (setup_.pageLimit - B_) & ~1;
  if (d <= 0) return false;
  for (auto& r : rings_)
    if (r.next() > r.front()) r.releaseFront(e / 4 * 4);
  P_ += d;
  B_ += d;
  account(static_cast<int64_t>(d) * f_);
  return true;
}

int Scheduler::blackDistance(const HeadSetup& h) {
  const int p = h.planes[0];
  PlaneRing& ring = rings_[p];
  const int Nb = h.nozzles;
  if (ring.pending() == 0) return Nb;
  // u1 is the position row under nozzle 1; nozzle n reads P - shift - (Nb - n + offset) * s.
  const int u1 = P_ - h.shift - (Nb - 1 + h.offsets[0]) * s_;
  int D = Nb;
  for (int pos = ring.front(); pos < ring.next(); ++pos) {
    const StoredRow* r = ring.find(pos);
    if (!r || r->empty || r->passesLeft <= 0) continue;
    const int T = r->maskSel ? planes_[p].alonePasses : planes_[p].passes;
    // The distance shrinks as passes are done, and negative results wrap to large 16-bit values
    // that never win. With Nb 208, T 2, two passes left and pos = u1 + 200: 200 - 208 + 104 = 96.
    const int v = ((pos - u1 - Nb) + (Nb / T) * (T - r->passesLeft + 1)) & 0xFFFF;
    D = std::min(D, v);
  }
  return D;
}

void Scheduler::runSlot() {
  if (setup_.skip && !pageEnd_ && blankSkip()) return;
  const int a = takeAdvance();
  P_ += a;
  account(static_cast<int64_t>(a) * f_);
  for (int hi = 0; hi < 2; ++hi) {
    HeadSetup& h = heads_[hi];
    // The sequence index steps inside the loop. A colour-then-black sequence therefore lets both
    // heads print after one advance, while black-then-colour takes two slots.
    if (!h.on || setup_.sequence[seqIndex_] != h.kind) continue;
    bool print = true;
    if (h.kind == kBlackHead && cls_ <= 1) {
      const int D = blackDistance(h);
      oneOff_ = 0;
      if (cls_ == 0) {
        // At class 0, black prints only at distance 0, and a positive distance shorter than the
        // band becomes the next advance. At class 1 it prints within one band.
        print = D == 0;
        if (D > 0 && D < setup_.bandLength) oneOff_ = D;
      } else {
        print = D < setup_.bandLength;
      }
      if (pageEnd_) print = true;
    }
    if (print) printHead(h, hi);
    else releaseHead(h);
    seqIndex_ = (seqIndex_ + 1) % setup_.sequenceLength;
  }
  // The next band end follows from the advance the next slot will take.
  B_ = roundUpOdd(P_ + peekAdvance());
}

void Scheduler::releaseHead(const HeadSetup& h) {
  for (int i = 0; i < h.planeCount; ++i) rings_[h.planes[i]].releaseDone();
}

// Fetches row u of a plane for one print, applies its pass mask and writes the
// kept dots into buf (OR-ed), delayed by stagger bytes. Returns the last byte
// written (head-row coordinates) or -1, with the first in first.
int Scheduler::produceNozzleRow(int plane, int u, uint8_t* buf, int stagger, int64_t& dots, int& first) {
  if (u < 0) return -1;
  PlaneRing& ring = rings_[plane];
  StoredRow* row = ring.find(u);
  if (!row || row->empty || row->passesLeft <= 0) return -1;
  const PlaneSetup& ps = planes_[plane];
  const MaskSet& ms = row->maskSel ? ps.aloneMask : ps.mask;
  // The first pass picks its mask byte by position, so neighbouring rows start on different mask
  // bytes.
  if (row->passIndex < 0) row->passIndex = static_cast<int16_t>(u % ms.count);
  const int phase = heads_[ps.head].phases.phase[ring.phaseIndex % heads_[ps.head].phases.length];
  const uint8_t mask = ms.bytes[row->passIndex % ms.count];
  const int sf = row->first[phase], sl = row->last[phase];
  int result = -1;
  if (sf <= sl) {
    int f, l;
    dots += maskInto(ring.subRow(u, phase), buf + stagger, sf, sl, mask, f, l);
    if (l >= 0) {
      result = l + stagger;
      first = std::min(first, f + stagger);
    }
  }
  row->printed = true;
  // After k prints the row moves to its next mask byte, and after its last pass it stops being
  // pending; a print counts even when the mask kept no dots.
  if (--row->printsLeft <= 0) {
    row->printsLeft = static_cast<int8_t>(k_);
    ++row->passIndex;
    if (--row->passesLeft <= 0) ring.notePending(-1);
  }
  return result;
}

void Scheduler::printHead(HeadSetup& h, int headIndex) {
  std::vector<uint8_t>& buf = swathBuf_[curBuf_];
  // The two buffers alternate, and only the prefix that the last swath from this buffer wrote is
  // cleared, so the swath handed over last is left untouched.
  if (dirty_[curBuf_]) {
    std::memset(buf.data(), 0, std::min(dirty_[curBuf_], buf.size()));
    dirty_[curBuf_] = 0;
  }
  const int bpc = h.bytesPerColumn;
  const int bytesPerGroup = h.nozzles / 8;
  const int phase = h.phases.phase[rings_[h.planes[0]].phaseIndex % h.phases.length];
  int swFirst = INT_MAX, swLast = -1;
  int64_t groupDots[3] = {0, 0, 0};
  int64_t planeDots[6] = {0, 0, 0, 0, 0, 0};
  uint8_t* rows[8];
  for (int i = 0; i < 8; ++i) rows[i] = nozzleBuf_.data() + static_cast<size_t>(i) * headRowBytes_;
  for (int g = 0; g < h.groups; ++g) {
    const int pa = h.twoPlanes ? 2 * g : g;
    const int pb = h.twoPlanes ? 2 * g + 1 : -1;
    for (int kb = 0; kb < bytesPerGroup; ++kb) {
      int minF = INT_MAX, maxL = -1;
      int firsts[8], lasts[8];
      for (int i = 0; i < 8; ++i) {
        const int n = 8 * kb + 1 + i;
        // For the colour head, group 0, P = 300, no shift and s = 1: nozzle 64 reads row 116 and
        // nozzle 1 reads row 53. Odd nozzles are delayed by the stagger in bytes.
        const int u = P_ - h.shift - (h.nozzles - n + h.offsets[g]) * s_;
        const int st = (n & 1) ? stagger_ : 0;
        lasts[i] = -1;
        int f = INT_MAX;
        int l = produceNozzleRow(h.planes[pa], u, rows[i], st, planeDots[pa], f);
        // In the two-plane modes, both planes of a colour OR into the same nozzle row.
        if (pb >= 0) l = std::max(l, produceNozzleRow(h.planes[pb], u, rows[i], st, planeDots[pb], f));
        if (l < 0) continue;
        firsts[i] = f;
        lasts[i] = l;
        minF = std::min(minF, f);
        maxL = std::max(maxL, l);
      }
      if (maxL < 0) continue;
      const int colByte = g * bytesPerGroup + kb;
      uint8_t col[8];
      // Byte colByte of column 8b + c holds nozzles 8kb + 1 through 8kb + 8, with nozzle 8kb + 1 +
      // i in bit i.
      for (int b = minF; b <= maxL; ++b) {
        rotateRows(rows, b, col);
        if ((col[0] | col[1] | col[2] | col[3] | col[4] | col[5] | col[6] | col[7]) == 0) continue;
        uint8_t* dst = buf.data() + static_cast<size_t>(8 * b) * bpc + colByte;
        for (int c = 0; c < 8; ++c) dst[static_cast<size_t>(c) * bpc] = col[c];
      }
      for (int i = 0; i < 8; ++i)
        if (lasts[i] >= 0) std::memset(rows[i] + firsts[i], 0, lasts[i] - firsts[i] + 1);
      swFirst = std::min(swFirst, minF);
      swLast = std::max(swLast, maxL);
    }
  }
  for (int i = 0; i < h.planeCount; ++i) {
    const int p = h.planes[i];
    ink_->add(p, planeDots[i]);
    groupDots[planes_[p].group] += planeDots[i];
    rings_[p].releaseDone();
    // Each plane's phase steps once per swath, whether or not it printed dots.
    rings_[p].phaseIndex = (rings_[p].phaseIndex + 1) % h.phases.length;
  }
  (void)headIndex;
  if (swLast < 0) return;
  Swath s;
  s.data = buf.data() + static_cast<size_t>(8 * swFirst) * bpc;
  s.columns = 8 * (swLast - swFirst + 1);
  s.bytesPerColumn = bpc;
  const int base = phase * phaseStep_;
  // Start and end are in column units from the phase offset: at class 0, phase 0, bytes 2..5 give
  // 32 columns from 128 to 376.
  s.start = base + 8 * swFirst * colUnit_;
  s.end = base + (8 * swLast + 7) * colUnit_;
  for (int g = 0; g < 3; ++g) s.dots[g] = groupDots[g];
  s.head = h.kind;
  s.direction = mode_->nextDirection(h.kind);
  dirty_[curBuf_] = static_cast<size_t>(8 * (swLast + 1)) * bpc;
  curBuf_ ^= 1;
  writer_->handOver(s);
}

bool Scheduler::anyPending() const {
  for (const auto& r : rings_)
    if (r.pending() > 0) return true;
  return false;
}

void Scheduler::addGap(int first, int count) {
  int reach = 0;
  for (const auto& h : heads_) {
    if (!h.on) continue;
    int maxOff = *std::max_element(h.offsets.begin(), h.offsets.end());
    reach = std::max(reach, (h.nozzles + maxOff + h.shift) * s_);
  }
  nextRow_ = first;
  int fed = 0;
  // Only a gap deeper than any head's reach is skipped. Blank rows are fed until no row waits,
  // then the rest, rounded down to four rows, is jumped with the rings restarted past it. With
  // first 100, count 1000 and 30 rows fed at class 0, 968 rows are skipped, P becomes 2195, and 2
  // blank rows follow.
  if (static_cast<int64_t>(count) * perRow_ > reach) {
    while (fed < count && anyPending()) {
      blankRow();
      ++fed;
    }
    const int skipRows = (count - fed) / 4 * 4;
    if (skipRows > 0) {
      const int after = first + fed + skipRows;
      const int newP = after * perRow_ - 1;
      if (newP > P_) {
        account(static_cast<int64_t>(newP - P_) * f_);
        P_ = newP;
      }
      for (auto& r : rings_) r.reset(after * perRow_);
      B_ = roundUpOdd(P_ + peekAdvance());
      fed += skipRows;
      nextRow_ = after;
      lastPos_ = after * perRow_ - 1;
    }
  }
  for (; fed < count; ++fed) blankRow();
}

bool Scheduler::endPage() {
  pageEnd_ = true;
  int maxRing = 0;
  for (const auto& r : rings_) maxRing = std::max(maxRing, r.size());
  const int limit = 4 * maxRing + 4096;
  for (int fed = 0; fed < limit && anyPending(); ++fed) blankRow();
  // The page fails when rows still wait after the capped feed or any row was dropped; the rings
  // restart at 0 either way.
  const bool ok = !anyPending() && dropped_ == 0;
  for (auto& r : rings_) r.reset(0);
  return ok;
}

}  // namespace qul::render
