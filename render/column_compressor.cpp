#include "render/column_compressor.h"

#include <cstring>

namespace qul::render {

namespace {

void putMask(uint8_t* out, uint32_t mask) {
  out[0] = static_cast<uint8_t>(mask >> 24);
  out[1] = static_cast<uint8_t>(mask >> 16);
  out[2] = static_cast<uint8_t>(mask >> 8);
  out[3] = static_cast<uint8_t>(mask);
}

}  // namespace

int compressColumn(const uint8_t* col, int n, uint8_t* out) {
  uint32_t zeroMask = 0x80000000u;
  int zeroList = 0;
  uint32_t repeatMask = 0x40000000u;
  int repeatList = 1;
  for (int i = 0; i < n; ++i) {
    if (col[i] == 0) zeroMask |= 1u << (n - 1 - i);
    else ++zeroList;
    if (i >= 1) {
      if (col[i] == col[i - 1]) repeatMask |= 1u << (n - 1 - i);
      else ++repeatList;
    }
  }
  if (n == 0) repeatList = 0;
  int zeroPadded = zeroList + (zeroList & 1);
  int repeatPadded = repeatList + (repeatList & 1);
  uint8_t* p = out + 4;
  if (zeroPadded < repeatPadded) {
    putMask(out, zeroMask);
    for (int i = 0; i < n; ++i)
      if (col[i] != 0) *p++ = col[i];
    if (zeroList & 1) *p++ = 0;
  } else {
    putMask(out, repeatMask);
    for (int i = 0; i < n; ++i)
      if (i == 0 || col[i] != col[i - 1]) *p++ = col[i];
    if (repeatList & 1) *p++ = 0;
  }
  return static_cast<int>(p - out);
}

long compressSwath(const uint8_t* data, int columns, int n, bool reverse, uint8_t* out, size_t cap) {
  const size_t raw = static_cast<size_t>(columns) * static_cast<size_t>(n);
  size_t len = 0;
  uint8_t tmp[4 + kMaxColumnBytes + 2];
  for (int c = 0; c < columns; ++c) {
    int src = reverse ? columns - 1 - c : c;
    int w = compressColumn(data + static_cast<size_t>(src) * n, n, tmp);
    if (len + w >= raw || len + w > cap) return -1;
    std::memcpy(out + len, tmp, w);
    len += w;
  }
  return static_cast<long>(len);
}

}  // namespace qul::render
