/*
 * Packs column-major swath data column by column, each column becoming a big-endian 32-bit mask
 * followed by an even-length list of bytes. In the zero form the mask marks zero bytes; in the
 * repeat form it marks bytes equal to their predecessor. The form whose padded list is shorter
 * wins. compressSwath chains the packed columns and gives up with -1 once the output stops being
 * smaller than the raw data.
 */
#include "render/column_compressor.h"

#include <cstring>

namespace qul::render {

namespace {

// Most significant byte first.
void putMask(uint8_t* out, uint32_t mask) {
  out[0] = static_cast<uint8_t>(mask >> 24);
  out[1] = static_cast<uint8_t>(mask >> 16);
  out[2] = static_cast<uint8_t>(mask >> 8);
  out[3] = static_cast<uint8_t>(mask);
}

inline int popcount32(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

inline uint32_t reverse32(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

// Bit i set for every zero byte i of the eight bytes of w (little-endian).
inline uint32_t zeroBytes(uint64_t w) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  // A byte's high bit ends up set exactly when the byte is non-zero: adding 0x7F to its low seven
  // bits carries into bit 7, and OR-ing w covers the high bit itself.
  const uint64_t nonzero = ((w & low7) + low7) | w;
  const uint64_t flags = ~nonzero & 0x8080808080808080ULL;
  return static_cast<uint32_t>(((flags >> 7) * 0x0102040810204080ULL) >> 56);
}

// Packs one column; inlined into the swath loop.
inline int packColumn(const uint8_t* col, int n, uint8_t* out) {
  if (n <= 0) {
    putMask(out, 0x40000000u);
    return 4;
  }
  uint64_t w[4] = {0, 0, 0, 0};
  // Bytes past n stay zero and are masked off by used. The per-byte flags assume a little-endian
  // host.
  std::memcpy(w, col, static_cast<size_t>(n));
  uint32_t zero = 0, same = 0;
  uint8_t prev = 0;
  for (int q = 0; q < 4 && q * 8 < n; ++q) {
    zero |= zeroBytes(w[q]) << (8 * q);
    // Byte 0 of the shifted word is the last byte of the previous word, so runs are seen across
    // the 8-byte boundaries.
    const uint64_t shifted = (w[q] << 8) | prev;  // each byte's predecessor
    same |= zeroBytes(w[q] ^ shifted) << (8 * q);
    prev = static_cast<uint8_t>(w[q] >> 56);
  }
  const uint32_t used = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  zero &= used;
  same &= used & ~1u;  // byte 0 is always listed in the repeat form
  const int zeroList = n - popcount32(zero);
  const int repeatList = n - popcount32(same);
  // Each list is rounded up to even, and ties go to the repeat form. Example {0,5,5,0}: the zero
  // list is 2 bytes, the repeat list is 3, padded to 4, so the zero form wins. The mask is
  // 0x80000009 and the list is 5,5, for 6 bytes in all.
  const bool zeroForm = zeroList + (zeroList & 1) < repeatList + (repeatList & 1);
  const uint32_t flags = zeroForm ? zero : same;
  // Reversing and shifting puts byte 0's flag at bit n-1 and byte n-1's flag at bit 0.
  putMask(out, (zeroForm ? 0x80000000u : 0x40000000u) | (reverse32(flags) >> (32 - n)));
  uint8_t* p = out + 4;
  for (uint32_t listed = ~flags & used; listed; listed &= listed - 1) *p++ = col[__builtin_ctz(listed)];
  if ((zeroForm ? zeroList : repeatList) & 1) *p++ = 0;
  return static_cast<int>(p - out);
}

}  // namespace

int compressColumn(const uint8_t* col, int n, uint8_t* out) { return packColumn(col, n, out); }

long compressSwath(const uint8_t* data, int columns, int n, bool reverse, uint8_t* out, size_t cap) {
  const size_t raw = static_cast<size_t>(columns) * static_cast<size_t>(n);
  size_t len = 0;
  uint8_t tmp[4 + kMaxColumnBytes + 2];
  for (int c = 0; c < columns; ++c) {
    const int src = reverse ? columns - 1 - c : c;
    const int w = packColumn(data + static_cast<size_t>(src) * n, n, tmp);
    // Refused on an equal length too, so a returned length is always below columns*n.
    if (len + w >= raw || len + w > cap) return -1;
    std::memcpy(out + len, tmp, w);
    len += w;
  }
  return static_cast<long>(len);
}

}  // namespace qul::render
