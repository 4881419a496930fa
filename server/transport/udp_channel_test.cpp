#include "server/transport/udp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/doubles/test_channels.h"

namespace qul::transport {
namespace {

using doubles::Bytes;
using doubles::RecordingChannel;

// A plain UDP socket playing the adapter on 127.0.0.1 and a free port, which
// becomes the adapter port for the channels of the test.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("QUL_ADAPTER_PORT", std::to_string(port_).c_str(), 1);
  }
  ~Peer() {
    ::close(fd_);
    ::unsetenv("QUL_ADAPTER_PORT");
  }
  Bytes receive(sockaddr_in* from) {
    Bytes b(70000);
    socklen_t len = sizeof *from;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  void sendTo(const sockaddr_in& to, const Bytes& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  WORD port() const { return port_; }

 private:
  int fd_ = -1;
  WORD port_ = 0;
};

TEST(UdpChannel, ExchangesDatagramsWithTheAdapter) {
  Peer peer;
  RecordingChannel top;
  UdpChannel channel("127.0.0.1");
  channel.setUpper(&top);
  EXPECT_EQ(channel.remoteAddress(), 0x7F000001u);
  EXPECT_FALSE(channel.acceptsAnySender());
  Packet out(Bytes{1, 2, 3}.data(), 3);
  out.setSearchNetwork(0x0A010000);
  DWORD written = 0;
  ASSERT_EQ(channel.send(out, &written), ERROR_SUCCESS);
  EXPECT_EQ(written, 3u);
  sockaddr_in host{};
  EXPECT_EQ(peer.receive(&host), (Bytes{1, 2, 3}));

  Bytes big(5000, 0x5A);   // longer than the receive buffer
  peer.sendTo(host, big);
  peer.sendTo(host, {9, 9});
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() == 2; }));
  auto got = top.packets();
  EXPECT_EQ(got[0].bytes.size(), 4096u);
  EXPECT_EQ(got[1].bytes, (Bytes{9, 9}));
  EXPECT_EQ(got[1].peer, 0x7F000001u);
}

TEST(UdpChannel, HearsOnlyItsAdapter) {
  Peer peer;
  RecordingChannel top;
  UdpChannel channel("127.0.0.1");
  channel.setUpper(&top);
  DWORD written = 0;
  ASSERT_EQ(channel.write(Bytes{1}.data(), 1, &written), ERROR_SUCCESS);
  sockaddr_in host{};
  peer.receive(&host);
  // A stranger on another port of the same host is not the adapter.
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  Bytes fake = {6, 6, 6};
  ::sendto(stranger, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&host), sizeof host);
  ::close(stranger);
  peer.sendTo(host, {7});
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 1; }));
  auto got = top.packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{7}));
}

// Whether a channel hears every adapter follows the interface list: the
// broadcast of a narrow subnet does not end in 255, and an address ending in
// 255 may be a host of a wide one.
TEST(UdpChannel, BroadcastChannelHearsEveryAdapter) {
  struct Case {
    const char* interfaces;
    const char* destination;
    bool broadcast;
  } cases[] = {
      {"127.0.0.1/8", "127.255.255.255", true},
      {"127.1.0.1/16", "127.1.255.255", true},
      {"127.1.2.1/24", "127.1.2.255", true},
      {"127.1.2.65/26", "127.1.2.127", true},
      {"127.1.2.65/26", "127.1.2.255", false},   // another subnet's address
      {"127.1.2.5/30", "127.1.2.7", true},
      {"127.1.2.5/30", "127.1.2.6", false},      // a host of that /30
      {"127.1.0.1/23", "127.1.0.255", false},    // a host of the /23
      {"127.1.2.5/30", "255.255.255.255", true},
  };
  Peer peer;
  for (const Case& c : cases) {
    ::setenv("QUL_INTERFACES", c.interfaces, 1);
    UdpChannel channel(c.destination);
    EXPECT_EQ(channel.acceptsAnySender(), c.broadcast) << c.interfaces << " " << c.destination;
  }
  ::unsetenv("QUL_INTERFACES");
  // A broadcast the caller worked out itself (a listed subnet) is taken as one.
  UdpChannel listed("10.1.255.255", true);
  EXPECT_TRUE(listed.acceptsAnySender());
}

TEST(UdpChannel, MalformedDestinationSendsNothing) {
  Peer peer;
  UdpChannel channel("not-an-address");
  DWORD written = 7;
  EXPECT_EQ(channel.write(Bytes{1}.data(), 1, &written), WSAEADDRNOTAVAIL);
  EXPECT_EQ(written, 0u);
}

TEST(UdpChannel, DestroyWhileReceivingEndsQuietly) {
  Peer peer;
  for (int i = 0; i < 20; ++i) {
    RecordingChannel top;
    auto channel = std::make_unique<UdpChannel>("127.0.0.1");
    channel->setUpper(&top);
    channel.reset();   // the receive thread is blocked in its wait
  }
}

TEST(UdpSocket, ClosedSocketRefusesToSend) {
  UdpSocket s;
  s.close();
  s.close();   // twice is harmless
  try {
    s.sendTo(SocketAddress("127.0.0.1", 9), Bytes{1}.data(), 1);
    FAIL() << "no exception";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.code(), WSAENOTSOCK);
  }
  SocketAddress from;
  EXPECT_EQ(s.receiveFrom(&from), nullptr);
}

TEST(UdpSocket, AdapterPortFromEnvironment) {
  struct Case {
    const char* value;
    WORD port;
  } cases[] = {{nullptr, 38184}, {"40000", 40000}, {"0", 38184}, {"70000", 38184}, {"12ab", 38184}, {"", 38184}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("QUL_ADAPTER_PORT", c.value, 1); else ::unsetenv("QUL_ADAPTER_PORT");
    EXPECT_EQ(adapterPort(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUL_ADAPTER_PORT");
}

}  // namespace
}  // namespace qul::transport
