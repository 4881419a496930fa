// The RC exports over the driver's job record.
#include "render/rc_exports.h"

#include "render/document.h"
#include "render/job_record.h"

using qul::render::Document;
using qul::render::JobRecord;

namespace {

// Rows beyond this are refused even without a page limit: no page is that long.
constexpr int32_t kMaxRow = 1 << 22;

// Turns the handle RCStartDoc stored at offset 4 back into the document; a null job gives null, so
// each export below can return early.
Document* documentOf(void* job) {
  if (job == nullptr) return nullptr;
  return Document::fromHandle(JobRecord(job).engineHandle());
}

qul::render::PageParams pageParamsFor(const JobRecord& j, const Document& doc, int selectedMode) {
  using namespace qul::render;
  const Resolution res = resolutionFor(j.resolution());
  PageParams p;
  p.selectedMode = selectedMode;
  p.resolutionClass = res.resolutionClass;
  p.multiplier = res.multiplier;
  p.mediaClass = mediaClassFor(j.mediaType());
  p.mode = effectiveMode(selectedMode, p.mediaClass, j.keepBlack() != 0);
  p.o1 = mapOptionO1(j.pageOptionO1());
  p.o2 = mapOptionO2(j.pageOptionO2());
  p.finePass = j.finePass() == 2;
  p.compress = j.compress() == 1;
  // Bytes per plane row are the 300 dpi width rounded up to whole bytes, times the multiplier: a
  // width of 2401 gives 301 bytes, or 602 at multiplier 2.
  p.bytesPerRow = (j.pageWidth() + 7) / 8 * res.multiplier;
  // Media class 3 or a negative length leaves the page without a limit (0).
  const int32_t p1 = (p.mediaClass == 3 || j.pageLength() < 0) ? 0 : j.pageLength();
  p.pageLimitRows = p1;
  // Data rows per 300 dpi row are 1, 2 or 4 by resolution class, so a length of 3300 allows 6600
  // rows at class 1.
  const int scale = res.resolutionClass == 0 ? 1 : res.resolutionClass == 1 ? 2 : 4;
  p.lastAllowedRow = p1 * scale;
  p.p3 = j.pageOffsetP3();
  p.p4 = j.pageTopP4();
  p.d4 = doc.engine.writer().documentBytes().d4;
  return p;
}

void endPageOf(Document* doc) {
  // Ending a closed page does nothing. A failed engine end latches the error, so RCOutputStrip
  // refuses every later strip of the document. The page counts as closed either way.
  if (!doc->pageOpen) return;
  if (!doc->engine.endPage()) doc->errorLatch = true;
  doc->pageOpen = false;
}

}  // namespace

extern "C" {

uint16_t RCStartDoc(void* job) {
  using namespace qul::render;
  if (job == nullptr) return 0;
  JobRecord j(job);
  if (j.output() == nullptr) return 0;
  Document* doc = Document::create();
  if (doc == nullptr) return 0;
  // Byte 35 gets 0 when the colour parameter is 2, otherwise 240.
  j.setU8(35, j.colourParam() == 2 ? 0 : 240);
  DocumentBytes bytes;
  bytes.d1 = clampD1(j.u8(37));
  bytes.d2 = clampD2(j.u8(42));
  bytes.d3 = clampD3(j.u8(47));
  bytes.d4 = clampD4(j.u8(49));
  bytes.byte38 = j.u8(38);
  bytes.byte46 = j.u8(46);
  // The handle is written only after a successful start, so a failed start leaves nothing for
  // documentOf to find.
  if (!doc->engine.startDoc(j.output(), j.outputContext(), j.outputValueA(), j.outputValueB(), bytes)) {
    Document::destroy(doc);
    return 0;
  }
  j.setU32(4, doc->handle());
  return 1;
}

uint16_t RCStartPage(void* job) {
  using namespace qul::render;
  RCInstallCartridge(job);
  Document* doc = documentOf(job);
  if (doc == nullptr) return 0;
  JobRecord j(job);
  endPageOf(doc);  // a page left open is printed out first
  const Resolution res = resolutionFor(j.resolution());
  // The mode reaches offset 26 before the width check, so the driver sees it even when the page is
  // refused.
  const int mode = selectPrintMode(j.cartridges(), res.resolutionClass, j.quality(), mapOptionO2(j.pageOptionO2()));
  j.setU16(26, static_cast<uint16_t>(mode));
  // The scaled width must be a multiple of 16 pixels: 2400 passes, 2404 does not. A page left open
  // has already been ended by this point.
  if ((j.pageWidth() * res.multiplier) % 16 != 0) return 0;
  const PageParams p = pageParamsFor(j, *doc, mode);
  if (!doc->engine.startPage(p)) return 0;
  doc->bytesPerRow = p.bytesPerRow;
  doc->multiplier = p.multiplier;
  doc->resolutionClass = p.resolutionClass;
  doc->lastAllowedRow = p.lastAllowedRow;
  doc->nextRow = 0;
  doc->pageOpen = true;
  return 1;
}

uint16_t RCOutputStrip(void* job, const uint8_t* planes, int32_t row, int32_t firstByte, int32_t endByte) {
  Document* doc = documentOf(job);
  if (doc == nullptr || doc->errorLatch || !doc->pageOpen || planes == nullptr) return 0;
  // Rows must strictly increase. A repeated or earlier row, or one past kMaxRow or the page limit,
  // is refused with 0.
  if (row < doc->nextRow || row > kMaxRow) return 0;
  if (doc->lastAllowedRow > 0 && row > doc->lastAllowedRow) return 0;
  // Only bytes inside the plane row are ever read.
  if (firstByte < 0) firstByte = 0;
  if (endByte > doc->bytesPerRow) endByte = doc->bytesPerRow;
  if (endByte < firstByte) endByte = firstByte;
  // Skipped rows reach the engine as a gap before this row: with nextRow 10 and row 14, the gap
  // covers four rows starting at 10.
  if (row > doc->nextRow) doc->engine.addGap(doc->nextRow, row - doc->nextRow);
  doc->engine.addRow(row, planes, firstByte, endByte);
  doc->nextRow = row + 1;
  return 1;
}

void RCEndPage(void* job) {
  Document* doc = documentOf(job);
  if (doc == nullptr) return;
  endPageOf(doc);
}

void RCEndDoc(void* job) {
  Document* doc = documentOf(job);
  if (doc == nullptr) return;
  endPageOf(doc);
  doc->engine.endDoc(JobRecord(job).endOfJob() == 1);
  Document::destroy(doc);
}

void RCGetInkUsage(void* job, int32_t* out) {
  if (out == nullptr) return;
  Document* doc = documentOf(job);
  if (doc == nullptr) {
    for (int i = 0; i < 6; ++i) out[i] = 0;
    return;
  }
  doc->engine.inkUsage(out);
}

uint16_t RCGetResolution(void* job, uint8_t* outCode, uint16_t* outDpi) {
  // A null job reads as selector 0, and the call always reports success.
  const uint8_t selector = job ? JobRecord(job).resolution() : 0;
  const qul::render::Resolution r = qul::render::resolutionFor(selector);
  if (outCode) *outCode = r.code;
  if (outDpi) *outDpi = r.dpi;
  return 1;
}

void RCInstallCartridge(void*) {}
void RCProductReturns(void*) {}
void RCSendCartridgeHome(void*) {}

int32_t thk_ThunkConnect32(const char*, const char*, void*, uint32_t) { return 1; }

}  // extern "C"
