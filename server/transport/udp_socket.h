// One IPv4 datagram socket.
//
// The sockets are called directly (BSD sockets). The run-time binding of a
// socket library by name does not exist on this host: every entry point the
// callers need is always present, so the observable rules are kept without it:
// socket errors arrive as `SocketException` carrying a Windows Sockets style
// code (10000 + the error number, e.g. 10061 for a refused connection), and the
// interface masks come from the interface query, with the registry fallback
// kept in `LocalInterfaces` for hosts whose list names no mask.
//
// A receive blocked in `receiveFrom` ends when the socket is closed from
// another thread: `close` shuts the socket down, which wakes the receiver.
// The descriptor itself is released only when the object is destroyed, so a
// receiver that has just woken never touches a reused descriptor number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/base/win32.h"
#include "server/transport/packet.h"

namespace qul::transport {

// Windows Sockets error codes as the callers see them.
constexpr DWORD WSAEINTR = 10004;
constexpr DWORD WSAEBADF = 10009;
constexpr DWORD WSAEACCES = 10013;
constexpr DWORD WSAEFAULT = 10014;
constexpr DWORD WSAEINVAL = 10022;
constexpr DWORD WSAEMFILE = 10024;
constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAENOTSOCK = 10038;
constexpr DWORD WSAEMSGSIZE = 10040;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAEADDRINUSE = 10048;
constexpr DWORD WSAEADDRNOTAVAIL = 10049;
constexpr DWORD WSAENETDOWN = 10050;
constexpr DWORD WSAENETUNREACH = 10051;
constexpr DWORD WSAENOBUFS = 10055;
constexpr DWORD WSAENOTCONN = 10057;
constexpr DWORD WSAECONNREFUSED = 10061;
constexpr DWORD WSAEHOSTUNREACH = 10065;

// The Windows Sockets code for an errno value.
DWORD wsaFromErrno(int err);

// A socket operation failed; carries the socket error code.
class SocketException : public std::runtime_error {
 public:
  explicit SocketException(DWORD code);
  DWORD code() const { return code_; }

 private:
  DWORD code_;
};

// An operating-system service failed; carries the Win32 error code.
class OSException : public std::runtime_error {
 public:
  explicit OSException(DWORD code);
  DWORD code() const { return code_; }

 private:
  DWORD code_;
};

// An IPv4 socket address.
class SocketAddress {
 public:
  SocketAddress() = default;                                  // any-address, port 0
  SocketAddress(const std::string& dotted, WORD port);        // text as inet_addr reads it
  SocketAddress(DWORD hostOrderAddress, WORD port);
  DWORD address() const { return address_; }                  // host order
  WORD port() const { return port_; }

 private:
  DWORD address_ = 0;
  WORD port_ = 0;
};

// inet_addr: the dotted text in host order; 0xFFFFFFFF (INADDR_NONE) when malformed.
DWORD inetAddr(const std::string& dotted);
// "%d.%d.%d.%d" of a host-order address.
std::string dottedText(DWORD hostOrderAddress);

class SocketBase {
 public:
  SocketBase() = default;
  virtual ~SocketBase() = default;
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

 protected:
  int handle_ = -1;
  std::atomic<bool> closed_{true};
};

class UdpSocket : public SocketBase {
 public:
  static constexpr std::size_t kReceiveBufferSize = 4096;

  UdpSocket();   // throws SocketException
  ~UdpSocket() override;

  virtual void connect(const SocketAddress& address);
  virtual DWORD send(const BYTE* bytes, DWORD length);
  virtual std::unique_ptr<Packet> receive();
  virtual DWORD sendTo(const SocketAddress& address, const BYTE* bytes, DWORD length);
  virtual void bind(const SocketAddress& address);
  virtual SocketAddress localAddress();
  virtual int handle() const { return handle_; }
  virtual void setBroadcast(bool on);
  virtual void close();
  [[noreturn]] virtual void throwError(int err);
  virtual DWORD send(const Packet& packet);
  virtual DWORD sendTo(const SocketAddress& address, const Packet& packet);

  // Waits for one datagram (at most 4096 bytes are kept). Null when the socket
  // has been closed; throws SocketException on any other error.
  std::unique_ptr<Packet> receiveFrom(SocketAddress* from);
  // Waits at most `timeoutMs` for one datagram (0: takes only one already
  // there). Null when none came in time or the socket has been closed;
  // throws SocketException on any other error. With a receive slice set, a
  // wait of at least the slice may end after the slice instead.
  std::unique_ptr<Packet> receiveWithin(SocketAddress* from, DWORD timeoutMs);
  // Blocking receives end after `ms` at the latest (0: never), so that a
  // waiting reader can look at its own deadline between them.
  void setReceiveSlice(DWORD ms);
  bool isClosed() const { return closed_.load(); }

 private:
  void checkOpen();
  // One recvfrom with `flags`; the packet, or null with the errno in *err.
  std::unique_ptr<Packet> receiveOnce(SocketAddress* from, int flags, int* err);

  DWORD receiveSliceMs_ = 0;   // set before the socket is shared
};

// The adapter UDP port: QUL_ADAPTER_PORT when set to a valid port, else 38184.
WORD adapterPort();

}  // namespace qul::transport
