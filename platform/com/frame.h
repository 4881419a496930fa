// Frames on a connection between two processes (little-endian):
//
//   offset size
//   0      4    length of what follows (12 + payload), at most kMaxFrameBytes - 4
//   4      4    call id (0 for frames that need no reply)
//   8      1    kind (FrameKind)
//   9      1    reserved, 0
//   10     2    method number (requests)
//   12     4    object id the frame is about
//   16     -    payload
//
// Payloads: Activate: clsid, iid (guid encoding of wire.h). ActivateReply:
// i32 HRESULT, u32 object id. Request: the proxy's marshalled arguments.
// Reply: i32 transport status, then (on success) the stub's output.
// Release: u32 number of references the sender gives back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::com {

enum class FrameKind : std::uint8_t {
  kActivate = 1,
  kActivateReply = 2,
  kRequest = 3,
  kReply = 4,
  kRelease = 5,
};

constexpr std::uint32_t kFrameHeaderBytes = 16;

struct Frame {
  std::uint32_t callId = 0;
  FrameKind kind = FrameKind::kRequest;
  std::uint16_t method = 0;
  std::uint32_t object = 0;
  std::vector<BYTE> payload;
};

enum class ReadStatus { kOk, kClosed, kTruncated, kOversized, kGarbled, kIoError, kTimedOut };

// The wire bytes of a frame.
std::vector<BYTE> encodeFrame(const Frame& frame);
// Parses the 16-byte header; kOversized / kGarbled for a bad one. *payloadBytes
// is what follows the header.
ReadStatus decodeHeader(const BYTE* header, Frame* frame, std::uint32_t* payloadBytes);
// Reads the frames of one socket through a buffer, so that a frame usually
// costs one receive. The wait for a frame's first byte has no limit unless
// `firstByteMs` >= 0 (then kTimedOut, nothing consumed); once a frame has
// begun, the rest must arrive within `midFrameMs` (else kTruncated). One
// thread at a time.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}
  ReadStatus read(Frame* frame, int midFrameMs, int firstByteMs = -1);

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  enum class Fill { kOk, kEof, kTimeout, kError };
  // Receives more bytes into the buffer; `timeoutMs` < 0 waits without limit.
  Fill fill(int timeoutMs);
  std::size_t buffered() const { return end_ - begin_; }
  ReadStatus take(BYTE* out, std::size_t n, int midFrameMs);

  int fd_;
  std::vector<BYTE> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
// Writes all bytes (MSG_NOSIGNAL). False when the peer is gone or the write
// times out.
bool writeAll(int fd, const std::vector<BYTE>& bytes);
const char* readStatusText(ReadStatus status);

}  // namespace qul::com
