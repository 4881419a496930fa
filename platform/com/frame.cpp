/*
 * Turns frames into a 16-byte little-endian header plus payload and back, and reads them from a
 * socket through FrameReader's 64 KiB buffer. read waits, with an optional limit, for a first
 * byte, then calls take for the header and the payload; take copies from the buffer, calling fill
 * for more or receiving a large remainder straight into the caller's memory. writeAll is the
 * sending half and loops until every byte is out.
 */
#include "platform/com/frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "platform/com/wire.h"

namespace qul::com {

namespace {

void put32(BYTE* p, std::uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

std::uint32_t get32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<BYTE> encodeFrame(const Frame& f) {
  std::vector<BYTE> out(kFrameHeaderBytes + f.payload.size());
  // The length field counts the 12 header bytes after itself plus the payload: a 20-byte payload
  // gives 32, and the frame is 36 bytes on the wire.
  put32(out.data(), static_cast<std::uint32_t>(12 + f.payload.size()));
  put32(out.data() + 4, f.callId);
  out[8] = static_cast<BYTE>(f.kind);
  out[9] = 0;
  out[10] = static_cast<BYTE>(f.method);
  out[11] = static_cast<BYTE>(f.method >> 8);
  put32(out.data() + 12, f.object);
  if (!f.payload.empty()) std::copy(f.payload.begin(), f.payload.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

ReadStatus decodeHeader(const BYTE* h, Frame* f, std::uint32_t* payloadBytes) {
  std::uint32_t length = get32(h);
  if (length < 12) return ReadStatus::kGarbled;
  if (length > kMaxFrameBytes - 4) return ReadStatus::kOversized;
  BYTE kind = h[8];
  // Only kinds kActivate through kRelease (1 to 5) with a zero reserved byte pass; anything else
  // ends the frame as garbled before any payload is read.
  if (kind < static_cast<BYTE>(FrameKind::kActivate) || kind > static_cast<BYTE>(FrameKind::kRelease) ||
      h[9] != 0) {
    return ReadStatus::kGarbled;
  }
  f->callId = get32(h + 4);
  f->kind = static_cast<FrameKind>(kind);
  f->method = static_cast<std::uint16_t>(h[10] | (h[11] << 8));
  f->object = get32(h + 12);
  *payloadBytes = length - 12;
  return ReadStatus::kOk;
}

ReadStatus FrameReader::read(Frame* f, int midFrameMs, int firstByteMs) {
  // Only a frame's first byte waits under firstByteMs, and only when nothing is buffered; bytes
  // already in the buffer start the frame at once.
  if (buffered() == 0) {
    Fill r = fill(firstByteMs);
    if (r == Fill::kEof) return ReadStatus::kClosed;
    if (r == Fill::kTimeout) return ReadStatus::kTimedOut;
    if (r != Fill::kOk) return ReadStatus::kIoError;
  }
  BYTE header[kFrameHeaderBytes];
  ReadStatus s = take(header, kFrameHeaderBytes, midFrameMs);
  if (s != ReadStatus::kOk) return s;
  std::uint32_t payloadBytes = 0;
  s = decodeHeader(header, f, &payloadBytes);
  if (s != ReadStatus::kOk) return s;
  f->payload.resize(payloadBytes);
  return take(f->payload.data(), payloadBytes, midFrameMs);
}

// Copies n bytes out of the buffer, receiving what is missing; a payload
// larger than the buffer goes straight from the socket into `out`.
ReadStatus FrameReader::take(BYTE* out, std::size_t n, int midFrameMs) {
  // One deadline for the whole take, not per receive: a payload that trickles in must be complete
  // within midFrameMs of the call.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(midFrameMs);
  std::size_t got = 0;
  for (;;) {
    std::size_t k = std::min(buffered(), n - got);
    std::copy_n(buffer_.data() + begin_, k, out + got);
    begin_ += k;
    got += k;
    // Moving an emptied buffer back to its start gives fill the whole 64 KiB without a copy.
    if (begin_ == end_) begin_ = end_ = 0;
    if (got == n) return ReadStatus::kOk;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ReadStatus::kTruncated;
    // Reached only after every buffered byte was copied. Example: n = 100000 with 30000 buffered
    // leaves 70000, at least 65536, so the rest is received directly instead of passing through
    // the buffer in pieces.
    if (n - got >= kBufferBytes) {
      // Straight into place: the buffer is empty here.
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ReadStatus::kIoError;
      if (r == 0) return ReadStatus::kTruncated;
      ssize_t m = ::recv(fd_, out + got, n - got, 0);
      if (m == 0) return ReadStatus::kTruncated;
      if (m < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (m < 0) return ReadStatus::kIoError;
      got += static_cast<std::size_t>(m);
      continue;
    }
    // A time-out or end of stream from fill means the frame was cut short.
    Fill r = fill(static_cast<int>(left));
    if (r == Fill::kError) return ReadStatus::kIoError;
    if (r != Fill::kOk) return ReadStatus::kTruncated;
  }
}

FrameReader::Fill FrameReader::fill(int timeoutMs) {
  if (begin_ > 0) {   // keep the unread bytes at the front
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    // A negative time-out skips poll, so recv blocks until data or end of stream.
    if (timeoutMs >= 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fill::kError;
      if (r == 0) return Fill::kTimeout;
    }
    ssize_t k = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (k == 0) return Fill::kEof;
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fill::kError;
    }
    end_ += static_cast<std::size_t>(k);
    return Fill::kOk;
  }
}

bool writeAll(int fd, const std::vector<BYTE>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE signal; a
    // partial send continues from where it stopped.
    ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;   // EPIPE, ECONNRESET, or EAGAIN after the send time-out
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

const char* readStatusText(ReadStatus s) {
  switch (s) {
    case ReadStatus::kOk: return "ok";
    case ReadStatus::kClosed: return "closed by peer";
    case ReadStatus::kTruncated: return "truncated frame";
    case ReadStatus::kOversized: return "oversized frame";
    case ReadStatus::kGarbled: return "garbled frame";
    case ReadStatus::kIoError: return "read error";
    case ReadStatus::kTimedOut: return "nothing arrived in time";
  }
  return "?";
}

}  // namespace qul::com
