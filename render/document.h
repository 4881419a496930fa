// The document object: one per job, its address is the engine handle the
// driver keeps in the job record.
#pragma once

#include <cstdint>

#include "render/swath_engine.h"

namespace qul::render {

class Document {
 public:
  // Allocates a document in the low 4 GiB, so that its address fits the
  // record's 32-bit handle field; nullptr when that fails.
  static Document* create();
  static void destroy(Document* doc);
  static Document* fromHandle(uint32_t handle) {
    return reinterpret_cast<Document*>(static_cast<uintptr_t>(handle));
  }
  uint32_t handle() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

  SwathEngine engine;
  int bytesPerRow = 0;
  int multiplier = 1;
  int nextRow = 0;
  int lastAllowedRow = 0;  // 0 = no limit
  int resolutionClass = 0;
  bool errorLatch = false;
  bool pageOpen = false;
};

}  // namespace qul::render
