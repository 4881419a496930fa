/*
 * Relays one document's page and row calls to the command writer, print mode and scheduler.
 * startPage has to run before any row, because planePointers reads page_ and the scheduler's plane
 * count. addRow and rowMarksColour take a block of planes laid out bytesPerRow apart and turn it
 * into one pointer per engine plane. When the selected mode differs from the page's mode, they
 * also remap planes for the black fallback.
 */
#include "render/swath_engine.h"

namespace qul::render {

// Only media class 2 without keepBlack changes the mode. For example, kModeBlack on class 2
// becomes kModeColour, and on any other class it stays kModeBlack.
int effectiveMode(int selectedMode, int mediaClass, bool keepBlack) {
  if (mediaClass != 2 || keepBlack) return selectedMode;
  switch (selectedMode) {
    case kModeBlack: case kModeColourBlack: return kModeColour;
    case kModeColourBlackTwoPlanes: return kModeColourTwoPlanes;
    default: return selectedMode;
  }
}

bool SwathEngine::startDoc(RCOutputRoutine out, void* context, int32_t a, int32_t b,
                           const DocumentBytes& doc) {
  ink_.reset();
  return writer_.startDoc(out, context, a, b, doc);
}

bool SwathEngine::startPage(const PageParams& page) {
  page_ = page;
  // The mode is set up first, since the scheduler is handed mode_.setup(). The writer comes last,
  // since it needs the scheduler's maxSwathBytes.
  mode_.setUp(page, readPrintDirectionOverride());
  ink_.reset();
  if (!scheduler_.startPage(page, mode_.setup(), &mode_, &writer_, &ink_)) return false;
  return writer_.startPage(page, scheduler_.maxSwathBytes());
}

void SwathEngine::planePointers(const uint8_t* planes, const uint8_t** src, const uint8_t** orSrc) const {
  const size_t bpr = static_cast<size_t>(page_.bytesPerRow);
  const int n = scheduler_.planeCount();
  // The single black plane at the block's start feeds all three colour planes. The other entries
  // stay nullptr, which the scheduler reads as blank.
  if (page_.selectedMode == kModeBlack && page_.mode == kModeColour) {
    for (int p = 0; p < 3; ++p) src[p] = planes;
  } else {
    for (int p = 0; p < n; ++p) src[p] = planes + p * bpr;
    if (page_.selectedMode == kModeColourBlack && page_.mode == kModeColour) {
      // With bytesPerRow 100, planes 0..2 start at offsets 0, 100 and 200, and the black at offset
      // 300 is OR-ed into each of them.
      for (int p = 0; p < 3; ++p) orSrc[p] = planes + 3 * bpr;
    } else if (page_.selectedMode == kModeColourBlackTwoPlanes && page_.mode == kModeColourTwoPlanes) {
      // Plane 6 is OR-ed into the even planes 0, 2 and 4 only.
      for (int p = 0; p < 6; p += 2) orSrc[p] = planes + 6 * bpr;
    }
  }
}

void SwathEngine::addRow(int row, const uint8_t* planes, int firstByte, int endByte) {
  // The zero-initialised arrays leave every unmapped plane as nullptr, meaning blank or no OR.
  const uint8_t* src[9] = {};
  const uint8_t* orSrc[9] = {};
  planePointers(planes, src, orSrc);
  scheduler_.addRow(row, src, orSrc, firstByte, endByte);
}

bool SwathEngine::rowMarksColour(const uint8_t* planes, int firstByte, int endByte) const {
  const uint8_t* src[9] = {};
  const uint8_t* orSrc[9] = {};
  planePointers(planes, src, orSrc);
  return scheduler_.marksColour(src, orSrc, firstByte, endByte);
}

bool SwathEngine::endPage() {
  // The writer's page end runs even when the scheduler fails, and only the scheduler's result is
  // returned.
  const bool ok = scheduler_.endPage();
  writer_.endPage();
  return ok;
}

void SwathEngine::endDoc(bool omitJobEnd) { writer_.endDoc(omitJobEnd); }

}  // namespace qul::render
