// Byte-level view of the driver's job record and the values derived from it.
#pragma once

#include <cstdint>
#include <cstring>

#include "render/rc_exports.h"

namespace qul::render {

// Reads and writes the job record by byte offset, so that nothing depends on
// the alignment of the driver's buffer.
class JobRecord {
 public:
  explicit JobRecord(void* job) : p_(static_cast<uint8_t*>(job)) {}

  int32_t i32(int off) const { int32_t v; std::memcpy(&v, p_ + off, 4); return v; }
  uint32_t u32(int off) const { uint32_t v; std::memcpy(&v, p_ + off, 4); return v; }
  uint16_t u16(int off) const { uint16_t v; std::memcpy(&v, p_ + off, 2); return v; }
  uint8_t u8(int off) const { return p_[off]; }
  void setU32(int off, uint32_t v) { std::memcpy(p_ + off, &v, 4); }
  void setU16(int off, uint16_t v) { std::memcpy(p_ + off, &v, 2); }
  void setU8(int off, uint8_t v) { p_[off] = v; }

  int32_t outputValueB() const { return i32(0); }
  uint32_t engineHandle() const { return u32(4); }
  int32_t outputValueA() const { return i32(8); }
  int32_t pageLength() const { return i32(12); }
  uint16_t pageOffsetP3() const { return u16(24); }
  uint16_t pageWidth() const { return u16(28); }
  uint16_t pageTopP4() const { return u16(30); }
  uint8_t endOfJob() const { return u8(32); }
  uint8_t quality() const { return u8(33); }
  uint8_t keepBlack() const { return u8(34); }
  uint8_t colourParam() const { return u8(36); }
  uint8_t cartridges() const { return u8(39); }
  uint8_t compress() const { return u8(40); }
  uint8_t finePass() const { return u8(41); }
  uint8_t mediaType() const { return u8(43); }
  uint8_t pageOptionO1() const { return u8(44); }
  uint8_t pageOptionO2() const { return u8(45); }
  uint8_t resolution() const { return u8(48); }
  RCOutputRoutine output() const { RCOutputRoutine f; std::memcpy(&f, p_ + 56, sizeof f); return f; }
  void* outputContext() const { void* c; std::memcpy(&c, p_ + 64, sizeof c); return c; }

 private:
  uint8_t* p_;
};

// One row of the resolution table.
struct Resolution {
  uint8_t code;
  uint16_t dpi;
  int multiplier;
  int resolutionClass;
};

inline Resolution resolutionFor(uint8_t selector) {
  switch (selector) {
    case 0: case 1: return {1, 300, 1, 0};
    case 3: case 4: return {4, 1200, 4, 2};
    case 5: return {5, 2400, 8, 4};
    case 6: return {5, 4800, 16, 9};
    default: return {2, 600, 2, 1};
  }
}

inline int mediaClassFor(uint8_t media) {
  if (media == 7 || media == 8 || media == 35) return 1;
  if ((media >= 9 && media <= 17) || (media >= 23 && media <= 28) || (media >= 32 && media <= 34) ||
      (media >= 39 && media <= 46) || media == 253)
    return 2;
  if (media == 20 || media == 21 || media == 254) return 3;
  return 0;
}

inline int mapOptionO1(uint8_t o1) {
  switch (o1) {
    case 0: return 0;
    case 3: return 2;
    case 5: return 3;
    default: return 1;
  }
}

inline int mapOptionO2(uint8_t o2) { return (o2 >= 1 && o2 <= 5) ? o2 : 0; }

// The document bytes after clamping.
inline uint8_t clampD1(uint8_t v) { return v > 20 ? 10 : v; }
inline uint8_t clampD2(uint8_t v) { return v > 10 ? 5 : v; }
inline uint8_t clampD3(uint8_t v) { return v > 20 ? 10 : v; }
inline uint8_t clampD4(uint8_t v) { return v > 14 ? 7 : v; }

// Print-mode selection from cartridges, resolution class, quality and O2.
int selectPrintMode(int cartridges, int resolutionClass, int quality, int o2);

// Planes the driver hands in per row for a selected mode.
int suppliedPlanes(int mode);

}  // namespace qul::render
