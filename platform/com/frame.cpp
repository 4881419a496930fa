#include "platform/com/frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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

enum class Chunk { kOk, kEof, kTimeout, kError };

// Reads exactly n bytes; `timeoutMs` < 0 waits without limit for the first byte.
Chunk readExact(int fd, BYTE* p, std::size_t n, int firstTimeoutMs, int restTimeoutMs,
                std::size_t* got) {
  *got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(restTimeoutMs);
  while (*got < n) {
    int timeout = firstTimeoutMs;
    if (*got > 0 || firstTimeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Chunk::kTimeout;
      timeout = static_cast<int>(left);
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Chunk::kError;
    }
    if (r == 0) return Chunk::kTimeout;
    ssize_t k = ::recv(fd, p + *got, n - *got, 0);
    if (k == 0) return Chunk::kEof;
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Chunk::kError;
    }
    *got += static_cast<std::size_t>(k);
  }
  return Chunk::kOk;
}

}  // namespace

std::vector<BYTE> encodeFrame(const Frame& f) {
  std::vector<BYTE> out(kFrameHeaderBytes + f.payload.size());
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

ReadStatus readFrame(int fd, Frame* f, int midFrameMs) {
  BYTE header[kFrameHeaderBytes];
  std::size_t got = 0;
  Chunk c = readExact(fd, header, 1, -1, midFrameMs, &got);
  if (c == Chunk::kEof) return ReadStatus::kClosed;
  if (c != Chunk::kOk) return ReadStatus::kIoError;
  c = readExact(fd, header + 1, kFrameHeaderBytes - 1, midFrameMs, midFrameMs, &got);
  if (c == Chunk::kError) return ReadStatus::kIoError;
  if (c != Chunk::kOk) return ReadStatus::kTruncated;
  std::uint32_t payloadBytes = 0;
  ReadStatus s = decodeHeader(header, f, &payloadBytes);
  if (s != ReadStatus::kOk) return s;
  f->payload.resize(payloadBytes);
  if (payloadBytes == 0) return ReadStatus::kOk;
  c = readExact(fd, f->payload.data(), payloadBytes, midFrameMs, midFrameMs, &got);
  if (c == Chunk::kError) return ReadStatus::kIoError;
  if (c != Chunk::kOk) return ReadStatus::kTruncated;
  return ReadStatus::kOk;
}

bool writeAll(int fd, const std::vector<BYTE>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  }
  return "?";
}

}  // namespace qul::com
