/*
 * Parses a printer command stream into a StreamDoc and rebuilds each page's printed dots per ink,
 * then renders those dots as a PNG preview or as one PBM bitmap per ink. Parser walks the bytes
 * one 1B 2A command at a time, and each handler checks its length and fixed bytes before moving
 * pos_ past the command. A page header opens a PageImage that later commands fill in. Each swath
 * is decoded into position-ordered columns. The page end command runs finishPage, which picks a
 * resolution class, sizes the page and maps every set nozzle bit to a device pixel count.
 * renderPreview and writePlanes read only those counts, so they must run on pages that finishPage
 * has finished.
 */
#include "tools/streamview/stream_view.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "driver/colour/ink_model.h"

namespace qul::streamview {

namespace {

// The fixed third prologue of the 4800 dpi class. The viewer keeps its own
// copy of these bytes on purpose instead of sharing the engine's: it checks
// what the engine writes against the printer's expectation independently, so
// a fault in the engine's table cannot hide itself.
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

// Upper bound on width × height cells for one ink plane, which is 2^28 cells, or 256 MiB of
// uint8_t counts per ink; finishPage rejects larger pages before it allocates anything.
constexpr int64_t kMaxPixelsPerInk = int64_t{1} << 28;

// Byte-order readers: page header fields are little-endian, while swath headers, vertical advances
// and compression masks are big-endian.
int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
int le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Formats the low byte of v as two uppercase hex digits for error messages, so 0x1AC gives "AC".
std::string hex2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// Holds a read-only view of the stream and writes into the caller's StreamDoc and ParseError; run
// must be called once.
class Parser {
 public:
  Parser(const uint8_t* d, size_t n, const ViewOptions& o, StreamDoc& out, ParseError& e)
      : d_(d), n_(n), opt_(o), doc_(out), err_(e) {}
  bool run();

 private:
  // Records the first failure and returns false, so handlers can end with return fail(...); the
  // caller stops at the first false, so only one error is ever stored.
  bool fail(size_t at, std::string what) {
    err_.offset = at;
    err_.expected = std::move(what);
    return false;
  }
  // Checks that k bytes remain from pos_; a short stream reports the end of the data (n_) as the
  // error offset.
  bool need(size_t k, const char* what) { return n_ - pos_ >= k ? true : fail(n_, what); }
  bool expectByte(size_t at, uint8_t v, const std::string& what) {
    return d_[at] == v ? true : fail(at, what + " (" + hex2(v) + ")");
  }
  // Commands that change page state are rejected unless a page header has opened a page.
  bool inPage(const char* what) { return page_ ? true : fail(pos_, std::string("page header before ") + what); }
  bool command6D();
  bool pageHeader();
  bool command07();
  bool swath();
  bool finishPage();
  bool classify(SwathInfo& s);

  const uint8_t* d_;
  size_t n_;
  const ViewOptions& opt_;
  StreamDoc& doc_;
  ParseError& err_;
  // Offset of the next command; each handler advances it only after the whole command has been
  // checked.
  size_t pos_ = 0;
  // Points into doc_.pages.back(). pageHeader refuses a new header while a page is open, so the
  // vector never grows, and this pointer never dangles, while a page is open.
  PageImage* page_ = nullptr;
  // Paper position inside the open page. It is reset by each page header and moved by 1B 2A 03 and
  // by each swath's advanceToNext.
  int64_t y_ = 0;
};

// Dispatches on the third byte of each command; any byte other than the six handled ones ends the
// parse with its offset.
bool Parser::run() {
  while (pos_ < n_) {
    if (!need(3, "command introducer 1B 2A")) return false;
    if (d_[pos_] != 0x1B || d_[pos_ + 1] != 0x2A) return fail(pos_, "command introducer 1B 2A");
    bool ok;
    switch (d_[pos_ + 2]) {
      case 0x6D: ok = command6D(); break;
      case 0x81: ok = pageHeader(); break;
      case 0x07: ok = command07(); break;
      // Vertical advance: 1B 2A 03 followed by a big-endian 16-bit count that moves the paper
      // without printing.
      case 0x03:
        ok = need(5, "vertical advance count") && inPage("vertical advance");
        if (ok) {
          y_ += be16(d_ + pos_ + 3);
          page_->verticalAdvance += be16(d_ + pos_ + 3);
          pos_ += 5;
        }
        break;
      case 0x24: ok = swath(); break;
      // Job end is exactly 1B 2A 82 00 00 00 00 AC and is only accepted when no page is open.
      case 0x82:
        ok = need(8, "job end 1B 2A 82 00 00 00 00 AC");
        if (ok && page_) ok = fail(pos_, "page end before job end");
        for (int i = 3; ok && i < 7; ++i) ok = expectByte(pos_ + i, 0x00, "job end byte");
        if (ok) ok = expectByte(pos_ + 7, 0xAC, "job end byte");
        if (ok) {
          doc_.jobEnd = true;
          pos_ += 8;
        }
        break;
      default:
        return fail(pos_ + 2, "command byte 03, 07, 24, 6D, 81 or 82");
    }
    if (!ok) return false;
  }
  // A stream that ends inside a page is malformed even if every command was well formed.
  if (page_) return fail(n_, "page end 1B 2A 07 65");
  return true;
}

// 1B 2A 6D 00 carries four sub-commands of fixed length; only 14 needs an open page.
bool Parser::command6D() {
  if (!need(5, "1B 2A 6D 00 and a sub-command")) return false;
  if (!expectByte(pos_ + 3, 0x00, "byte after 1B 2A 6D")) return false;
  switch (d_[pos_ + 4]) {
    case 0x51:
      pos_ += 5;
      return true;
    case 0x42:
      if (!need(7, "job prologue 2 (7 bytes)")) return false;
      if (!expectByte(pos_ + 5, 0x00, "job prologue 2 byte") || !expectByte(pos_ + 6, 0x01, "job prologue 2 byte"))
        return false;
      ++doc_.prologues;
      pos_ += 7;
      return true;
    case 0x50:
      if (!need(sizeof kPrologue3, "job prologue 3 (207 bytes)")) return false;
      // Starts at 5 because bytes 0 to 4 of the command were already checked by run and the switch
      // above; the rest must match the table exactly.
      for (size_t i = 5; i < sizeof kPrologue3; ++i)
        if (!expectByte(pos_ + i, kPrologue3[i], "job prologue 3 byte")) return false;
      doc_.prologue3 = true;
      pos_ += sizeof kPrologue3;
      return true;
    // Media parameters: 11 bytes with fixed bytes at 7 and 8 and two big-endian values at 5 and 9;
    // mediaT2 later affects inferClass.
    case 0x14:
      if (!need(11, "media parameters (11 bytes)") || !inPage("media parameters")) return false;
      if (!expectByte(pos_ + 7, 0x02, "media parameter byte") || !expectByte(pos_ + 8, 0x00, "media parameter byte"))
        return false;
      page_->mediaT1 = be16(d_ + pos_ + 5);
      page_->mediaT2 = be16(d_ + pos_ + 9);
      pos_ += 11;
      return true;
    default:
      return fail(pos_ + 4, "51, 42, 50 or 14 after 1B 2A 6D 00");
  }
}

// Page header: 28 bytes with fixed bytes at 3 to 9 and 26 to 27, and eight little-endian 16-bit
// fields at 10 to 24.
bool Parser::pageHeader() {
  if (!need(28, "page header (28 bytes)")) return false;
  if (page_) return fail(pos_, "page end before the next page header");
  static constexpr uint8_t fixed[] = {0x00, 0x1C, 0x51, 0x55, 0x00, 0x01, 0x00};
  for (int i = 0; i < 7; ++i)
    if (!expectByte(pos_ + 3 + i, fixed[i], "page header byte")) return false;
  if (!expectByte(pos_ + 26, 0x08, "page header byte") || !expectByte(pos_ + 27, 0x00, "page header byte"))
    return false;
  doc_.pages.emplace_back();
  page_ = &doc_.pages.back();
  const uint8_t* h = d_ + pos_;
  page_->bytesPerRow = le16(h + 10);
  page_->modeClass = le16(h + 12);
  page_->widthPixels = le16(h + 14);
  page_->lastRow = le16(h + 16);
  page_->planeDepth = le16(h + 18);
  page_->offsetP3 = le16(h + 20);
  page_->initialOffset = le16(h + 22);
  page_->alignD4 = le16(h + 24);
  y_ = 0;
  pos_ += 28;
  return true;
}

// 1B 2A 07 has four-byte forms (63, 65) and five-byte forms carrying one value byte (76, 73, 74).
bool Parser::command07() {
  if (!need(4, "1B 2A 07 and a sub-command")) return false;
  const uint8_t sub = d_[pos_ + 3];
  if (sub == 0x63) {
    if (!inPage("page start end")) return false;
    pos_ += 4;
    return true;
  }
  // Page end closes the page and builds its dot image; an error from finishPage ends the parse.
  if (sub == 0x65) {
    if (!inPage("page end")) return false;
    pos_ += 4;
    return finishPage();
  }
  if (sub != 0x76 && sub != 0x73 && sub != 0x74) return fail(pos_ + 3, "76, 73, 74, 63 or 65 after 1B 2A 07");
  if (!need(5, "switch value")) return false;
  const uint8_t v = d_[pos_ + 4];
  // Sets class0On or class0Off by the value; a stream can set both.
  if (sub == 0x76) {
    if (v > 1) return fail(pos_ + 4, "00 or 01 after 1B 2A 07 76");
    (v ? doc_.class0On : doc_.class0Off) = true;
  } else if (sub == 0x73) {
    if (!inPage("page option")) return false;
    if (v != 0x30 && v != 0x31) return fail(pos_ + 4, "30 or 31 after 1B 2A 07 73");
    page_->pageOption = v;
  } else {
    if (v != 0x01) return fail(pos_ + 4, "01 after 1B 2A 07 74");
    doc_.mediaClass3 = true;
  }
  pos_ += 5;
  return true;
}

// Resolves head byte 1 to the black head (2) at mode classes 1, 4 and 7, or the photo head (3) at
// 6 and 9, and checks bytesPerColumn for that head; other mode classes cannot take a second-head
// swath.
bool Parser::classify(SwathInfo& s) {
  if (s.head == 1) return s.bytesPerColumn == 24 ? true : fail(s.offset + 10, "24 bytes per column for the colour head");
  const int mc = page_->modeClass;
  if (mc == 1 || mc == 4 || mc == 7) {
    s.head = 2;
    if (s.bytesPerColumn != 24 && s.bytesPerColumn != 26) return fail(s.offset + 10, "24 or 26 bytes per column");
    return true;
  }
  if (mc == 6 || mc == 9) {
    s.head = 3;
    return s.bytesPerColumn == 24 ? true : fail(s.offset + 10, "24 bytes per column for the photo head");
  }
  return fail(s.offset + 9, "a colour-head swath (the page's mode has no second head)");
}

// Swath: a 34-byte header, then total − 34 bytes of column data, which is raw or compressed.
bool Parser::swath() {
  if (!need(34, "swath header (34 bytes)") || !inPage("swath")) return false;
  const uint8_t* h = d_ + pos_;
  const uint32_t total = be32(h + 3);
  // need(34) guarantees n_ − pos_ ≥ 34, so neither side can wrap; for example, 100 bytes left and
  // total 120 gives 86 > 66 and fails.
  if (total < 34 || total - 34 > n_ - pos_ - 34) return fail(pos_ + 3, "swath length within the stream");
  SwathInfo s;
  s.offset = pos_;
  s.resolutionCode = h[7];
  if (s.resolutionCode != 1 && s.resolutionCode != 3 && s.resolutionCode != 4 && s.resolutionCode != 5)
    return fail(pos_ + 7, "resolution code 1, 3, 4 or 5");
  s.direction = h[8];
  if (s.direction != 1 && s.direction != 2) return fail(pos_ + 8, "print direction 1 or 2");
  if (h[9] > 1) return fail(pos_ + 9, "head byte 0 or 1");
  s.head = h[9] == 0 ? 1 : 2;
  s.bytesPerColumn = h[10];
  if (!classify(s)) return false;
  s.fill = h[11];
  if (h[12] > 1) return fail(pos_ + 12, "compression byte 0 or 1");
  s.compressed = h[12] == 1;
  s.columns = be16(h + 13);
  if (s.columns == 0) return fail(pos_ + 13, "a column count above 0");
  s.start = be16(h + 15);
  s.end = be16(h + 17);
  s.advanceToNext = be16(h + 19);
  s.dots = {be16(h + 21), be16(h + 23), be16(h + 25)};
  s.nextResolutionCode = h[27];
  s.nextDirection = h[28];
  s.nextIsSecondHead = h[29];
  s.nextStart = be16(h + 30);
  s.nextEnd = be16(h + 32);
  const size_t len = total - 34;
  const size_t raw = static_cast<size_t>(s.columns) * s.bytesPerColumn;
  const uint8_t* data = h + 34;
  if (!s.compressed) {
    if (len != raw) return fail(pos_ + 3, "swath length 34 + columns x bytes per column");
    s.data.assign(data, data + raw);
  } else {
    size_t used = 0;
    if (!decompressColumns(data, len, s.columns, s.bytesPerColumn, s.data, used))
      return fail(pos_ + 34 + used, "a well-formed compressed column");
    if (used != len) return fail(pos_ + 34 + used, "the end of the compressed swath data");
  }
  // Direction 2 columns arrive in reverse order, so swapping whole bytesPerColumn-byte columns end
  // for end puts data in position order.
  if (s.direction == 2) {
    const int n = s.bytesPerColumn;
    for (int a = 0, b = s.columns - 1; a < b; ++a, --b)
      std::swap_ranges(s.data.begin() + static_cast<size_t>(a) * n, s.data.begin() + static_cast<size_t>(a + 1) * n,
                       s.data.begin() + static_cast<size_t>(b) * n);
  }
  // A swath prints at the paper position before its own advance is added.
  s.y = y_;
  y_ += s.advanceToNext;
  page_->verticalAdvance += s.advanceToNext;
  page_->swaths.push_back(std::move(s));
  pos_ += total;
  return true;
}

// Guesses the class from the stream: 9 if prologue 3 was seen, 0 if any swath uses resolution code
// 1, else from each start's remainder mod 4 against the margin.
int inferClass(const StreamDoc& doc, const PageImage& page) {
  if (doc.prologue3) return 9;
  bool odd = false, two = false, oddY = false;
  const int margin = page.offsetP3 + 90;
  for (const auto& s : page.swaths) {
    if (s.resolutionCode == 1) return 0;
    const bool corrected = s.head == 1 && s.direction == 1 && page.mediaT2 == 0x01B8;
    // Double modulo keeps the remainder in 0..3 for negative distances: −3 % 4 is −3, +4 gives 1,
    // %4 gives 1.
    const int r = (((s.start - margin) % 4) + 4) % 4;
    if (!corrected && (r & 1)) odd = true;
    if (!corrected && r == 2) two = true;
    // An odd paper position relative to initialOffset also gives class 2 unless some start already
    // gave 4.
    if ((s.y - page.initialOffset) & 1) oddY = true;
  }
  if (odd) return 4;
  if (two || oddY) return 2;
  return 1;
}

// Per-class constants used by finishPage: f divides paper positions into rows, s scales the
// alignD4 shift, devPitch divides positions into pixels, colUnit is the position step per column,
// and stagger is the column delay of odd nozzles.
struct Geometry {
  int cls, f, s, devPitch, colUnit, margin, stagger;
};

struct HeadShape {
  int groups, nozzles;
  int offsets[3];
  int shiftPhys;
  int inks[3];
};

// Describes the nozzle groups of the swath's head, where each group has its vertical offset and
// ink, plus the head's vertical shift in position units.
HeadShape shapeFor(const SwathInfo& sw, const PageImage& page, const Geometry& g) {
  HeadShape h{};
  const int d4 = page.alignD4;
  // alignD4 below 8 shifts the colour head and above 8 the second head; for example, d4 = 6 with s
  // = 2 gives colourShift 4, and class 0 rounds shifts down to even.
  int colourShift = d4 <= 7 ? (8 - d4) * g.s : 0;
  int secondShift = d4 >= 9 ? (d4 - 8) * g.s : 0;
  if (g.cls == 0) {
    colourShift &= ~1;
    secondShift &= ~1;
  }
  // The black head is one group of bytesPerColumn × 8 nozzles, so 24 bytes give 192 and 26 give
  // 208.
  if (sw.head == 2) {
    h.groups = 1;
    h.nozzles = sw.bytesPerColumn * 8;
    h.offsets[0] = page.modeClass == 1 ? 0 : (h.nozzles == 208 ? 20 : 34);
    h.shiftPhys = secondShift * g.f;
    h.inks[0] = kBlack;
  } else {
    // Colour and photo heads have three 64-nozzle groups whose inks follow the Ink enum in order
    // from kCyan or kPhoto1.
    h.groups = 3;
    h.nozzles = 64;
    h.offsets[0] = 184;
    h.offsets[1] = 92;
    h.offsets[2] = 0;
    h.shiftPhys = (sw.head == 1 ? colourShift : secondShift) * g.f;
    for (int i = 0; i < 3; ++i) h.inks[i] = (sw.head == 1 ? kCyan : kPhoto1) + i;
  }
  return h;
}

// Division rounding toward minus infinity: floorDiv(−3, 2) is −2, where plain / would give −1; b
// must be positive.
int floorDiv(int64_t a, int b) { return static_cast<int>(a >= 0 ? a / b : -((-a + b - 1) / b)); }

// Runs in two passes: the first pass sizes the page from every swath, and the second counts each
// set nozzle bit into its ink plane.
bool Parser::finishPage() {
  PageImage& page = *page_;
  // Cleared first so the page counts as closed even if the size check fails.
  page_ = nullptr;
  Geometry g{};
  g.cls = opt_.resolutionClass >= 0 ? opt_.resolutionClass : inferClass(doc_, page);
  page.resolutionClass = g.cls;
  // Classes 2 and up use one row per position unit and double the D4 shift; classes 0 and 1 use
  // two units per row.
  g.f = g.cls >= 2 ? 1 : 2;
  g.s = g.cls >= 2 ? 2 : 1;
  g.devPitch = g.cls == 0 ? 8 : g.cls == 1 ? 4 : g.cls == 2 ? 2 : 1;
  g.colUnit = (g.cls == 0 || g.cls == 9) ? 8 : 4;
  g.margin = page.offsetP3 + (g.cls == 9 ? 180 : 90);
  g.stagger = g.cls == 0 ? 8 : 16;
  // Extent of the page: the header's width and every swath's reach.
  int64_t width = page.widthPixels, height = 0;
  for (const auto& sw : page.swaths) {
    const HeadShape h = shapeFor(sw, page, g);
    // Class 9 doubles start positions and puts resolution code 3 swaths on the odd half step.
    const int64_t startPos = g.cls == 9 ? 2 * sw.start + (sw.resolutionCode == 3 ? 1 : 0) : sw.start;
    width = std::max<int64_t>(width, floorDiv(startPos - g.margin + int64_t(sw.columns) * g.colUnit, g.devPitch) + 1);
    height = std::max<int64_t>(height, (sw.y - page.initialOffset - h.shiftPhys) / g.f);
  }
  // For example, class 1 with margin 90, start 100 and 10 columns reaches floorDiv(50, 4) + 1 = 13
  // pixels; heights of 0 count as 1 here.
  if (width * std::max<int64_t>(height, 1) > kMaxPixelsPerInk) return fail(pos_, "a page of at most 2^28 pixels");
  page.width = static_cast<int>(width);
  page.height = static_cast<int>(height);
  const size_t cells = static_cast<size_t>(page.width) * page.height;
  for (const auto& sw : page.swaths) {
    const HeadShape h = shapeFor(sw, page, g);
    int64_t startPos = g.cls == 9 ? 2 * sw.start + (sw.resolutionCode == 3 ? 1 : 0) : sw.start;
    // Only colour swaths printed in direction 1 take the option's registration offset.
    if (sw.head == 1 && sw.direction == 1) startPos -= opt_.colourForwardOffset;
    const int bpg = h.nozzles / 8;
    for (int grp = 0; grp < h.groups; ++grp) {
      auto& plane = page.counts[h.inks[grp]];
      for (int kb = 0; kb < bpg; ++kb) {
        const int byteIndex = grp * bpg + kb;
        for (int c = 0; c < sw.columns; ++c) {
          const uint8_t v = sw.data[static_cast<size_t>(c) * sw.bytesPerColumn + byteIndex];
          if (v == 0) continue;
          for (int i = 0; i < 8; ++i) {
            if (!(v & (1 << i))) continue;
            // Bit i of byte kb is nozzle 8 × kb + 1 + i (1-based); odd nozzles sit stagger columns
            // back.
            const int n = 8 * kb + 1 + i;
            const int col = c - ((n & 1) ? g.stagger : 0);
            const int64_t xPhys = startPos - g.margin + int64_t(col) * g.colUnit;
            const int x = floorDiv(xPhys, g.devPitch);
            // A nozzle lies (nozzles − n + group offset) × 2 units above the head's reference;
            // cyan nozzle 64 is (0 + 184) × 2 = 368 units up.
            const int64_t yPhys = sw.y - page.initialOffset - h.shiftPhys - int64_t(h.nozzles - n + h.offsets[grp]) * 2;
            const int64_t y = yPhys / g.f - 1;
            ++page.dots[h.inks[grp]];
            // Every print is counted in dots, but prints outside the page or between rows (yPhys
            // not a multiple of f) only increase offPageDots.
            if (x < 0 || y < 0 || x >= page.width || y >= page.height || (yPhys % g.f) != 0) {
              ++page.offPageDots;
              continue;
            }
            // Planes are allocated on the first on-page print, so an empty plane means the ink
            // printed nothing on the page; counts saturate at 255.
            if (plane.empty()) plane.assign(cells, 0);
            uint8_t& cell = plane[static_cast<size_t>(y) * page.width + x];
            if (cell < 255) ++cell;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace

// Names in Ink enum order; indexes outside the enum give "?".
const char* inkName(int ink) {
  static const char* names[kInkCount] = {"cyan", "magenta", "yellow", "black", "photo1", "photo2", "photo3"};
  return ink >= 0 && ink < kInkCount ? names[ink] : "?";
}

std::string ParseError::text() const {
  return "malformed stream at byte " + std::to_string(offset) + ": expected " + expected;
}

// Expands columns of n bytes. Each column record is a 4-byte big-endian mask, then its listed
// bytes, then one pad byte when the count is odd, so each record has even length. On failure, used
// is the offset of the bad record or of the point where the data ran out.
bool decompressColumns(const uint8_t* data, size_t size, int columns, int n, std::vector<uint8_t>& out,
                       size_t& used) {
  out.assign(static_cast<size_t>(columns) * n, 0);
  size_t p = 0;
  used = 0;
  if (n < 1 || n > 28) return false;
  for (int c = 0; c < columns; ++c) {
    if (size - p < 4) { used = p; return false; }
    const uint32_t mask = be32(data + p);
    // The top two bits choose the kind; the low 30 bits flag bytes, most significant first, and no
    // flag may lie above bit n − 1.
    const uint32_t kind = mask & 0xC0000000u;
    const uint32_t bits = mask & 0x3FFFFFFFu;
    if ((kind != 0x80000000u && kind != 0x40000000u) || (bits >> n) != 0) { used = p; return false; }
    if (kind == 0x40000000u && (bits >> (n - 1)) != 0) { used = p; return false; }
    p += 4;
    uint8_t* col = out.data() + static_cast<size_t>(c) * n;
    int listed = 0;
    for (int i = 0; i < n; ++i) {
      const bool flagged = (bits >> (n - 1 - i)) & 1;
      // Kind 8: a flagged byte is zero. Kind 4: a flagged byte repeats the previous one, so byte 0
      // may not be flagged. For example, n = 24 with 21 flagged reads 3 bytes plus 1 pad byte.
      if (kind == 0x80000000u && flagged) { col[i] = 0; continue; }
      if (kind == 0x40000000u && i > 0 && flagged) { col[i] = col[i - 1]; continue; }
      if (p >= size) { used = p; return false; }
      col[i] = data[p++];
      ++listed;
    }
    if (listed & 1) {
      if (p >= size) { used = p; return false; }
      ++p;
    }
  }
  used = p;
  return true;
}

// Resets out, so after a failure it still holds the pages parsed before the error.
bool parseStream(const uint8_t* data, size_t size, const ViewOptions& options, StreamDoc& out, ParseError& error) {
  out = StreamDoc{};
  Parser p(data, size, options, out, error);
  return p.run();
}

// Classes not listed, such as 1, fall to 600 dpi across; down is 600 up to class 1 and 1200 above.
double deviceDpiX(int resolutionClass) {
  switch (resolutionClass) {
    case 0: return 300;
    case 2: return 1200;
    case 4: return 2400;
    case 9: return 4800;
    default: return 600;
  }
}

double deviceDpiY(int resolutionClass) { return resolutionClass <= 1 ? 600 : 1200; }

// Returns a 1×1 white image for an empty page, because pixels with no source rows are painted 255.
Preview renderPreview(const PageImage& page, int scale) {
  static_assert(static_cast<int>(kInkCount) == static_cast<int>(driver::kPrintInks));
  if (scale < 1) scale = 1;
  Preview out;
  const double dx = deviceDpiX(page.resolutionClass), dy = deviceDpiY(page.resolutionClass);
  const int bx = scale;
  // Rows per preview pixel keep pixels square; for example, class 0 at scale 4 gives by = lround(4
  // × 600 / 300) = 8 and 75 dpi both ways.
  const int by = std::max(1, static_cast<int>(std::lround(scale * dy / dx)));
  const int w = std::max(1, (page.width + bx - 1) / bx);
  const int h = std::max(1, (page.height + by - 1) / by);
  out.dpiX = dx / bx;
  out.dpiY = dy / by;
  out.image = driver::RgbImage::blank(w, h);
  // Light let through by 0, 1 and 2 drops of each ink, in the space in which
  // the spots of one preview pixel mix (the paper spreads light between them).
  float layers[kInkCount][driver::kMaxDropsPerSpot + 1][3];
  // Light passed by n drops of one ink is its solid reflectance to the power n, converted into
  // spot-mix space once per ink and drop count.
  for (int ink = 0; ink < kInkCount; ++ink)
    for (int n = 0; n <= driver::kMaxDropsPerSpot; ++n)
      for (int c = 0; c < 3; ++c)
        layers[ink][n][c] = static_cast<float>(driver::toSpotMix(std::pow(driver::solidReflectance(ink)[c], n)));
  std::vector<float> light(static_cast<size_t>(page.width) * 3);
  std::vector<double> acc(static_cast<size_t>(w) * 3);
  std::vector<int> count(w);
  std::vector<uint8_t> cover(page.width);
  for (int oy = 0; oy < h; ++oy) {
    std::fill(acc.begin(), acc.end(), 0.0);
    std::fill(count.begin(), count.end(), 0);
    for (int y = oy * by; y < std::min(page.height, (oy + 1) * by); ++y) {
      std::fill(light.begin(), light.end(), 1.0f);
      for (int ink = 0; ink < kInkCount; ++ink) {
        if (page.counts[ink].empty()) continue;
        const uint8_t* row = page.counts[ink].data() + static_cast<size_t>(y) * page.width;
        const int fp = driver::dropFootprint(page.resolutionClass, ink);
        std::fill(cover.begin(), cover.end(), 0);
        bool any = false;
        for (int x = 0; x < page.width; ++x) {
          if (!row[x]) continue;
          any = true;
          // Each pixel's count spreads over fp pixels starting fp/2 to its left, clipped to the
          // row; overlaps add, capped at 255, then at kMaxDropsPerSpot when looking up layers.
          const int first = std::max(0, x - fp / 2);
          for (int q = first; q < std::min(page.width, first + fp); ++q)
            cover[q] = static_cast<uint8_t>(std::min(255, cover[q] + row[x]));
        }
        if (!any) continue;
        for (int x = 0; x < page.width; ++x) {
          if (!cover[x]) continue;
          const float* f = layers[ink][std::min<int>(cover[x], driver::kMaxDropsPerSpot)];
          for (int c = 0; c < 3; ++c) light[static_cast<size_t>(x) * 3 + c] *= f[c];
        }
      }
      // Sums bx pixels across and by rows down in mix space, then averages and converts to 8-bit
      // sRGB.
      for (int x = 0; x < page.width; ++x) {
        const int ox = x / bx;
        for (int c = 0; c < 3; ++c) acc[static_cast<size_t>(ox) * 3 + c] += light[static_cast<size_t>(x) * 3 + c];
        ++count[ox];
      }
    }
    uint8_t* dst = out.image.row(oy);
    for (int ox = 0; ox < w; ++ox)
      for (int c = 0; c < 3; ++c)
        dst[ox * 3 + c] =
            count[ox] ? driver::encodeSrgb8(driver::fromSpotMix(acc[static_cast<size_t>(ox) * 3 + c] / count[ox])) : 255;
  }
  return out;
}

bool writePng(const PageImage& page, const std::string& path, int scale, std::string& error) {
  const Preview p = renderPreview(page, scale);
  return driver::writeRgbPng(path, p.image, error);
}

// Writes binary P4 PBM files named dir/pageN-ink.pbm, only for inks with on-page prints. It stops
// at the first error, keeping in files the paths already written.
bool writePlanes(const PageImage& page, const std::string& dir, int pageNumber, std::vector<std::string>& files,
                 std::string& error) {
  for (int ink = 0; ink < kInkCount; ++ink) {
    if (page.counts[ink].empty()) continue;
    const std::string path = dir + "/page" + std::to_string(pageNumber) + "-" + inkName(ink) + ".pbm";
    std::ofstream out(path, std::ios::binary);
    if (!out) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    // PBM rows are packed eight pixels per byte, most significant bit first, with unused low bits
    // of each row's last byte left 0; a set bit marks a pixel printed at least once.
    out << "P4\n" << page.width << " " << page.height << "\n";
    std::vector<uint8_t> row((page.width + 7) / 8);
    for (int y = 0; y < page.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      // The stream state is checked again after close so that failed writes are reported too.
      for (int x = 0; x < page.width; ++x)
        if (page.count(ink, x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    out.close();
    if (!out) {
      error = "writing " + path + " failed";
      return false;
    }
    files.push_back(path);
  }
  return true;
}

}  // namespace qul::streamview
