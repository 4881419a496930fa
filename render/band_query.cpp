/*
 * Answers a driver's band questions from the engine of the job's document, but only when that
 * document has a page open and no latched error; otherwise every query returns false or an empty
 * BandAhead.
 */
#include "render/band_query.h"

#include "render/document.h"
#include "render/job_record.h"

namespace qul::render {

BandQuery::BandQuery(const void* job) {
  if (job == nullptr) return;
  const Document* doc = Document::fromHandle(JobRecord(const_cast<void*>(job)).engineHandle());
  if (doc != nullptr && doc->pageOpen && !doc->errorLatch) engine_ = &doc->engine;
}

bool BandQuery::blackMayMove() const { return engine_ != nullptr && engine_->scheduler().blackMayMove(); }

BandAhead BandQuery::nextBand() const { return engine_ ? engine_->scheduler().nextBand() : BandAhead{}; }

// The byte range is clipped to the row width first: -4..200 on 160-byte rows becomes 0..160, and
// an empty range gives false.
bool BandQuery::rowHoldsColour(const uint8_t* planes, int firstByte, int endByte) const {
  if (engine_ == nullptr || planes == nullptr) return false;
  const int bpr = engine_->page().bytesPerRow;
  if (firstByte < 0) firstByte = 0;
  if (endByte > bpr) endByte = bpr;
  return firstByte < endByte && engine_->rowMarksColour(planes, firstByte, endByte);
}

bool BandQuery::printsCompositeBlack(bool bandHoldsColour) const {
  return engine_ != nullptr && engine_->scheduler().compositeBlack(bandHoldsColour);
}

}  // namespace qul::render
