// The marshalling toolkit: little-endian buffers that proxies write and stubs
// read, with strict bounds. Every reader operation returns false instead of
// reading past the end, so a garbled request fails its call and nothing more.
//
// Encodings:
//   u32 / i32     4 bytes little-endian
//   guid          16 bytes: Data1, Data2, Data3 little-endian, then Data4
//   bytes         u32 length, then the bytes
//   text          u32 tag (0: null pointer, else length + 1), then length bytes
//                 without the NUL; a text never contains a NUL byte
//   out buffer    request: u32 present (0/1), u32 capacity; reply: bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win32.h"
#include "platform/com/guid.h"

namespace qul {

// Largest frame accepted on a connection (header included).
constexpr std::uint32_t kMaxFrameBytes = 8u * 1024u * 1024u;
// Largest output buffer a stub allocates for a caller; larger capacities are
// cut to this size (the callee then reports the size it needs).
constexpr std::uint32_t kMaxOutBufferBytes = kMaxFrameBytes - 4096u;

class WireWriter {
 public:
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void guid(REFGUID g);
  void bytes(const void* data, std::uint32_t size);
  void text(const char* s);
  // Request side of a caller's output buffer.
  void outBuffer(const void* buffer, std::uint32_t capacity);

  std::vector<BYTE>& data() { return data_; }
  std::vector<BYTE> take() { return std::move(data_); }

 private:
  std::vector<BYTE> data_;
};

class WireReader {
 public:
  WireReader(const BYTE* data, std::size_t size) : p_(data), end_(data + size) {}
  explicit WireReader(const std::vector<BYTE>& v) : WireReader(v.data(), v.size()) {}

  bool u32(std::uint32_t* v);
  bool i32(std::int32_t* v);
  bool guid(GUID* g);
  // A view into the buffer (valid while the buffer lives).
  bool bytes(const BYTE** data, std::uint32_t* size);
  bool bytes(std::vector<BYTE>* out);
  // A text; *isNull tells a null pointer from an empty text.
  bool text(std::string* s, bool* isNull);
  // A text copied into task memory (null stays null). The caller owns *out.
  bool taskText(char** out);
  // Stub side of an output buffer request: whether the caller has one and
  // its capacity (cut to kMaxOutBufferBytes).
  bool outBuffer(bool* present, std::uint32_t* capacity);
  // Copies a returned buffer into the caller's buffer of `capacity` bytes.
  bool copyOut(void* buffer, std::uint32_t capacity);

  bool atEnd() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  const BYTE* p_;
  const BYTE* end_;
};

}  // namespace qul
