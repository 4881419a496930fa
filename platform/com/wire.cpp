/*
 * Encodes and decodes the wire format. Writers append to a growing byte vector, and readers
 * advance a cursor, checking the remaining length before each read and returning false on a short
 * or malformed buffer.
 */
#include "platform/com/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/com/com.h"

namespace qul {

void WireWriter::u32(std::uint32_t v) {
  BYTE b[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
               static_cast<BYTE>(v >> 24)};
  data_.insert(data_.end(), b, b + 4);
}

void WireWriter::guid(REFGUID g) {
  u32(g.Data1);
  // Data2 fills the low half and Data3 the high half, which gives the same bytes as two
  // little-endian 16-bit fields: Data2 0x1234 and Data3 0xABCD go out as 34 12 CD AB.
  u32(static_cast<std::uint32_t>(g.Data2) | (static_cast<std::uint32_t>(g.Data3) << 16));
  data_.insert(data_.end(), g.Data4, g.Data4 + 8);
}

void WireWriter::bytes(const void* data, std::uint32_t size) {
  u32(size);
  const BYTE* p = static_cast<const BYTE*>(data);
  if (size > 0 && p != nullptr) data_.insert(data_.end(), p, p + size);
  else if (size > 0) data_.insert(data_.end(), size, 0);
}

void WireWriter::text(const char* s) {
  if (s == nullptr) {
    u32(0);
    return;
  }
  std::size_t n = std::strlen(s);
  // The tag counts the NUL that is not sent. "ab" goes out as 03 00 00 00 61 62, and an empty text
  // is tag 1 with no bytes, distinct from null's tag 0.
  u32(static_cast<std::uint32_t>(n + 1));
  data_.insert(data_.end(), s, s + n);
}

void WireWriter::outBuffer(const void* buffer, std::uint32_t capacity) {
  u32(buffer != nullptr ? 1 : 0);
  u32(buffer != nullptr ? capacity : 0);
}

bool WireReader::u32(std::uint32_t* v) {
  if (remaining() < 4) return false;
  *v = static_cast<std::uint32_t>(p_[0]) | (static_cast<std::uint32_t>(p_[1]) << 8) |
       (static_cast<std::uint32_t>(p_[2]) << 16) | (static_cast<std::uint32_t>(p_[3]) << 24);
  p_ += 4;
  return true;
}

bool WireReader::i32(std::int32_t* v) {
  std::uint32_t u;
  if (!u32(&u)) return false;
  *v = static_cast<std::int32_t>(u);
  return true;
}

bool WireReader::guid(GUID* g) {
  std::uint32_t a;
  std::uint32_t b;
  if (!u32(&a) || !u32(&b) || remaining() < 8) return false;
  g->Data1 = a;
  g->Data2 = static_cast<std::uint16_t>(b);
  g->Data3 = static_cast<std::uint16_t>(b >> 16);
  std::memcpy(g->Data4, p_, 8);
  p_ += 8;
  return true;
}

bool WireReader::bytes(const BYTE** data, std::uint32_t* size) {
  std::uint32_t n;
  // The length is checked against what remains before the view is handed out, so a claimed size
  // past the end fails.
  if (!u32(&n) || remaining() < n) return false;
  *data = p_;
  *size = n;
  p_ += n;
  return true;
}

bool WireReader::bytes(std::vector<BYTE>* out) {
  const BYTE* p;
  std::uint32_t n;
  if (!bytes(&p, &n)) return false;
  out->assign(p, p + n);
  return true;
}

bool WireReader::text(std::string* s, bool* isNull) {
  std::uint32_t tag;
  if (!u32(&tag)) return false;
  if (tag == 0) {
    s->clear();
    *isNull = true;
    return true;
  }
  // tag - 1 cannot wrap, since tag 0 returned above.
  std::uint32_t n = tag - 1;
  if (remaining() < n) return false;
  // An embedded NUL is refused, so the string always matches what a C string could have held.
  if (std::memchr(p_, 0, n) != nullptr) return false;
  s->assign(reinterpret_cast<const char*>(p_), n);
  *isNull = false;
  p_ += n;
  return true;
}

bool WireReader::taskText(char** out) {
  *out = nullptr;
  std::string s;
  bool isNull = false;
  if (!text(&s, &isNull)) return false;
  if (isNull) return true;
  char* copy = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
  // A failed allocation fails the read just like malformed input.
  if (copy == nullptr) return false;
  std::memcpy(copy, s.c_str(), s.size() + 1);
  *out = copy;
  return true;
}

bool WireReader::outBuffer(bool* present, std::uint32_t* capacity) {
  std::uint32_t flag;
  std::uint32_t cap;
  // Flags other than 0 and 1 are rejected. The capacity is clamped to kMaxOutBufferBytes even when
  // no buffer is present.
  if (!u32(&flag) || !u32(&cap) || flag > 1) return false;
  *present = flag == 1;
  *capacity = std::min(cap, kMaxOutBufferBytes);
  return true;
}

bool WireReader::copyOut(void* buffer, std::uint32_t capacity) {
  const BYTE* p;
  std::uint32_t n;
  if (!bytes(&p, &n)) return false;
  // The reply's bytes are always consumed so later fields stay aligned. At most capacity bytes are
  // copied, and none when the buffer is null.
  if (buffer != nullptr && n > 0) std::memcpy(buffer, p, std::min(n, capacity));
  return true;
}

}  // namespace qul
