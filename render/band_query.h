// What the swath engine of a started page tells the driver that feeds it,
// ahead of the rows: where the next band ends and whether a band prints its
// black as composite black (cyan, magenta and yellow on the black dots'
// spots, at 300 dpi with colour and black in every band that holds colour).
// A driver that separates its greys for what the engine does with them asks
// here instead of reading its own command stream back.
//
// This is the engine's internal C++ side for a driver linked with the
// engine's core; the C interface of the library is unchanged.
#pragma once

#include <cstdint>

#include "render/scheduler.h"

namespace qul::render {

class SwathEngine;

class BandQuery {
 public:
  // The engine of the job record's document; invalid without a started page.
  explicit BandQuery(const void* job);
  bool valid() const { return engine_ != nullptr; }

  // Whether any band of the page may print its black as composite black.
  bool blackMayMove() const;
  // The next band from the next row the engine expects.
  BandAhead nextBand() const;
  // Whether a row of the mode's planes (as RCOutputStrip takes it) gives its
  // band colour.
  bool rowHoldsColour(const uint8_t* planes, int firstByte, int endByte) const;
  // Whether the next band, holding colour or not, prints its black as
  // composite black.
  bool printsCompositeBlack(bool bandHoldsColour) const;

 private:
  const SwathEngine* engine_ = nullptr;
};

}  // namespace qul::render
