// Test support: a job record whose output routine collects the stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "render/rc_exports.h"

namespace qul::render::testing {

// sink appends each output call's bytes to out and its length to pieces. It sets badValues when
// the values it receives differ from the record's outputValueA and outputValueB.
struct TestJob {
  RCJobRecord rec;
  std::vector<uint8_t> out;
  std::vector<uint32_t> pieces;
  bool badValues = false;

  TestJob() {
    // The whole record is zeroed before the few fields the tests use are set.
    std::memset(&rec, 0, sizeof rec);
    rec.output = &TestJob::sink;
    rec.outputContext = this;
    rec.outputValueA = 0x1234;
    rec.outputValueB = -7;
    rec.quality = 1;
    rec.cartridges = 4;
    rec.pageWidth = 64;
    rec.headAlignD4 = 8;
    rec.pageOptionO1 = 1;
  }
  // Copying is deleted because rec.outputContext holds this, so a copy would send output to the
  // original object.
  TestJob(const TestJob&) = delete;
  TestJob& operator=(const TestJob&) = delete;

  static void sink(void* ctx, int32_t a, int32_t b, const uint8_t* bytes, uint32_t n) {
    auto* self = static_cast<TestJob*>(ctx);
    if (a != self->rec.outputValueA || b != self->rec.outputValueB) self->badValues = true;
    self->pieces.push_back(n);
    self->out.insert(self->out.end(), bytes, bytes + n);
  }
  void* job() { return &rec; }
};

}  // namespace qul::render::testing
