/*
 * Wraps one IPv4 datagram socket over BSD sockets, turning every failure into a SocketException
 * with a Windows Sockets style code. SocketAddress keeps addresses in host order, and toSockaddr
 * converts them to network order at each system call. Receiving has three forms: receive for a
 * connected socket, receiveFrom that waits until a datagram comes or the socket closes, and
 * receiveWithin that waits up to a time limit. All of them use receiveOnce, which reads into a
 * 4096-byte stack buffer. close only shuts the socket down, so a thread blocked in a receive wakes
 * and returns null, while the descriptor stays valid until destruction.
 */
#include "server/transport/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log/logger.h"
#include "server/transport/tarn_wire.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "UdpSocket";

sockaddr_in toSockaddr(const SocketAddress& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port());
  sa.sin_addr.s_addr = htonl(a.address());
  return sa;
}
}  // namespace

// Linux errno values do not match the Winsock numbering, so known codes are mapped by name;
// ECONNREFUSED becomes 10061. An errno not listed falls back to 10000 plus its value, so an errno
// of 5 gives 10005.
DWORD wsaFromErrno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return 10000 + static_cast<DWORD>(err);
  }
}

SocketException::SocketException(DWORD code)
    : std::runtime_error("socket error " + std::to_string(code)), code_(code) {}

OSException::OSException(DWORD code)
    : std::runtime_error("system error " + std::to_string(code)), code_(code) {}

DWORD inetAddr(const std::string& dotted) {
  in_addr a{};
  // A malformed text yields 0xFFFFFFFF, which is the same value as 255.255.255.255.
  if (::inet_aton(dotted.c_str(), &a) == 0) return 0xFFFFFFFFu;
  return ntohl(a.s_addr);
}

std::string dottedText(DWORD a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", static_cast<int>((a >> 24) & 0xFF),
                static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
                static_cast<int>(a & 0xFF));
  return buf;
}

SocketAddress::SocketAddress(const std::string& dotted, WORD port)
    : address_(inetAddr(dotted)), port_(port) {}

SocketAddress::SocketAddress(DWORD hostOrderAddress, WORD port)
    : address_(hostOrderAddress), port_(port) {}

UdpSocket::UdpSocket() {
  // SOCK_CLOEXEC keeps the descriptor out of processes started with exec.
  handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle_ < 0) throwError(errno);
  // closed_ starts true in SocketBase and turns false only once a descriptor exists, so a failed
  // constructor never leaves an object that claims to be open.
  closed_ = false;
}

UdpSocket::~UdpSocket() {
  // Setting the flag first makes any checkOpen that races with destruction throw WSAENOTSOCK.
  closed_ = true;
  if (handle_ >= 0) ::close(handle_);
}

void UdpSocket::throwError(int err) { throw SocketException(wsaFromErrno(err)); }

void UdpSocket::checkOpen() {
  if (closed_) throw SocketException(WSAENOTSOCK);
}

void UdpSocket::connect(const SocketAddress& address) {
  checkOpen();
  sockaddr_in sa = toSockaddr(address);
  if (::connect(handle_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throwError(errno);
}

DWORD UdpSocket::send(const BYTE* bytes, DWORD length) {
  Logger::log(kLog, LOG_TRACE, "send entry  cbBuf=%u", length);
  checkOpen();
  ssize_t n = ::send(handle_, bytes, length, 0);
  if (n < 0) throwError(errno);
  Logger::log(kLog, LOG_TRACE, "send exit written=%u", static_cast<unsigned>(n));
  return static_cast<DWORD>(n);
}

DWORD UdpSocket::send(const Packet& packet) {
  return send(packet.data(), static_cast<DWORD>(packet.size()));
}

DWORD UdpSocket::sendTo(const SocketAddress& address, const BYTE* bytes, DWORD length) {
  Logger::log(kLog, LOG_TRACE, "sendTo entry  address=%08X cbBuf=%u", address.address(), length);
  checkOpen();
  sockaddr_in sa = toSockaddr(address);
  ssize_t n = ::sendto(handle_, bytes, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) throwError(errno);
  Logger::log(kLog, LOG_TRACE, "sendTo exit written=%u", static_cast<unsigned>(n));
  return static_cast<DWORD>(n);
}

DWORD UdpSocket::sendTo(const SocketAddress& address, const Packet& packet) {
  return sendTo(address, packet.data(), static_cast<DWORD>(packet.size()));
}

void UdpSocket::bind(const SocketAddress& address) {
  checkOpen();
  sockaddr_in sa = toSockaddr(address);
  if (::bind(handle_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throwError(errno);
  // The result is discarded; a getsockname failure right after binding still throws.
  localAddress();
}

SocketAddress UdpSocket::localAddress() {
  checkOpen();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throwError(errno);
  return SocketAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

void UdpSocket::setBroadcast(bool on) {
  checkOpen();
  int value = on ? 1 : 0;
  if (::setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) throwError(errno);
}

void UdpSocket::setReceiveSlice(DWORD ms) {
  checkOpen();
  timeval tv{};
  // 1500 ms becomes tv_sec 1 and tv_usec 500000; receiveWithin reads the stored value to choose
  // its kind of wait.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throwError(errno);
  receiveSliceMs_ = ms;
}

void UdpSocket::close() {
  // Only the first call shuts the socket down; later calls return at once, so closing twice does
  // nothing more.
  if (closed_.exchange(true)) return;
  // Wakes a receiver blocked in recvfrom (it returns at once, now and later);
  // the descriptor stays allocated until destruction.
  ::shutdown(handle_, SHUT_RDWR);
}

std::unique_ptr<Packet> UdpSocket::receive() {
  BYTE buffer[kReceiveBufferSize];
  for (;;) {
    checkOpen();
    ssize_t n = ::recv(handle_, buffer, sizeof buffer, 0);
    // A recv woken by shutdown returns no data, and this second check turns that into WSAENOTSOCK
    // instead of an empty packet.
    checkOpen();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwError(errno);
    return std::make_unique<Packet>(buffer, static_cast<std::size_t>(n));
  }
}

std::unique_ptr<Packet> UdpSocket::receiveOnce(SocketAddress* from, int flags, int* err) {
  BYTE buffer[kReceiveBufferSize];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Bytes beyond the buffer are dropped, so a 5000-byte datagram arrives as 4096 bytes. The
  // sender's address is filled only on success.
  ssize_t n = ::recvfrom(handle_, buffer, sizeof buffer, flags, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) {
    *err = errno;
    return nullptr;
  }
  *from = SocketAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  Logger::log(kLog, LOG_INFO, "receiveFrom bytesReceived=%u address=%08x", static_cast<unsigned>(n),
              from->address());
  return std::make_unique<Packet>(buffer, static_cast<std::size_t>(n));
}

std::unique_ptr<Packet> UdpSocket::receiveFrom(SocketAddress* from) {
  for (;;) {
    if (closed_) return nullptr;
    int err = 0;
    std::unique_ptr<Packet> p = receiveOnce(from, 0, &err);
    // The flag is checked again after the call because close can wake recvfrom with an empty read
    // or an error, and both must end as null.
    if (closed_) return nullptr;
    if (p != nullptr) return p;
    // EAGAIN: the receive slice passed; the wait goes on.
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) throwError(err);
  }
}

std::unique_ptr<Packet> UdpSocket::receiveWithin(SocketAddress* from, DWORD timeoutMs) {
  if (closed_) return nullptr;
  int err = 0;
  std::unique_ptr<Packet> p;
  if (receiveSliceMs_ != 0 && timeoutMs >= receiveSliceMs_) {
    // One blocking call that ends with the datagram or after the slice: the
    // cheapest wait for an answer that is usually microseconds away.
    p = receiveOnce(from, 0, &err);
  } else {
    // A zero timeout skips poll, so the non-blocking read below takes only a datagram that is
    // already queued.
    if (timeoutMs != 0) {
      pollfd pfd{handle_, POLLIN, 0};
      // poll takes an int, so a timeout above 0x7FFFFFFF, such as 0xFFFFFFFF, becomes -1 and waits
      // without limit.
      const int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
      int r = ::poll(&pfd, 1, timeout);
      if (r < 0 && errno != EINTR) throwError(errno);
      // Both a poll timeout (0) and an interrupted poll give null; the caller decides whether to
      // wait again.
      if (r <= 0) return nullptr;
    }
    p = receiveOnce(from, MSG_DONTWAIT, &err);
  }
  if (closed_) return nullptr;
  // EAGAIN or EINTR here means the slice or the wait ended with nothing read, which is the normal
  // null result.
  if (p == nullptr && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) throwError(err);
  return p;
}

WORD adapterPort() {
  const char* text = std::getenv("QUL_ADAPTER_PORT");
  if (text == nullptr || *text == '\0') return tarnwire::kDefaultAdapterPort;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // strtol has to consume the whole text, so "12ab" gives the default; "0" and "70000" fall
  // outside 1 to 65535 and also give the default.
  if (*end != '\0' || value <= 0 || value > 65535) return tarnwire::kDefaultAdapterPort;
  return static_cast<WORD>(value);
}

}  // namespace qul::transport
