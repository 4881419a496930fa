// Column compression of swath data: each column becomes a 32-bit mask and a
// list of bytes, in the zero form or the repeat form, whichever is shorter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qul::render {

constexpr int kMaxColumnBytes = 28;

// Compresses one column of n bytes (n at most 28) into out, which must hold
// 4 + n + 1 bytes. Returns the number of bytes written.
int compressColumn(const uint8_t* column, int n, uint8_t* out);

// Compresses a swath of columns (column-major, n bytes each), from the last
// column backwards when reverse is set. Returns the compressed length, or -1
// when the result would not be shorter than the raw data or not fit in cap.
long compressSwath(const uint8_t* data, int columns, int n, bool reverse, uint8_t* out, size_t cap);

}  // namespace qul::render
