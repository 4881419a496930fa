/*
 * Tests LocalInterfaces with the list set through QUL_INTERFACES, with registry keys written while
 * a TempRoot is in scope, and with the host's own interface table for the loopback check. The
 * classful helpers are checked on text addresses converted by inetAddr.
 */
#include "server/transport/local_interfaces.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/transport/udp_socket.h"

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace qul::transport {
namespace {

// Sets the list for the LocalInterfaces built in its scope and unsets it on exit, so a later
// construction reads the system list again.
class ScopedInterfaces {
 public:
  explicit ScopedInterfaces(const char* list) { ::setenv("QUL_INTERFACES", list, 1); }
  ~ScopedInterfaces() { ::unsetenv("QUL_INTERFACES"); }
};

TEST(LocalInterfaces, NetworkTextRules) {
  struct Case {
    const char* network;
    const char* broadcast;
    const char* mask;
  } cases[] = {
      {"10.1.0.0", "10.1.255.255", "255.255.0.0"},
      {"192.168.5.0", "192.168.5.255", "255.255.255.0"},
      {"192.168.1.64", "192.168.1.64", "255.255.255.255"},   // 6 zero bits round down to none
      {"172.16.0.0", "172.16.255.255", "255.255.0.0"},
      {"10.0.0.0", "10.255.255.255", "255.0.0.0"},
      {"127.1.0.0", "127.1.255.255", "255.255.0.0"},
      {"224.0.0.0", "224.0.0.0", "255.0.0.0"},                // no class: no host bits to set
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dottedText(LocalInterfaces::directedBroadcast(c.network)), c.broadcast) << c.network;
    EXPECT_EQ(dottedText(LocalInterfaces::networkMask(c.network)), c.mask) << c.network;
  }
}

TEST(LocalInterfaces, ClassMasks) {
  struct Case {
    const char* address;
    DWORD hostBits;
  } cases[] = {{"10.1.2.3", 24}, {"127.0.0.1", 24}, {"172.16.1.1", 16}, {"192.168.1.5", 8}, {"240.0.0.1", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(LocalInterfaces::classHostBits(inetAddr(c.address)), c.hostBits) << c.address;
  }
}

TEST(LocalInterfaces, ListFromEnvironment) {
  ScopedInterfaces env("127.0.0.1/8,192.168.1.5/24,bad/8,10.0.0.1/99");
  LocalInterfaces li;
  ASSERT_EQ(li.count(), 2u);   // malformed entries are left out
  DWORD a = 0, m = 0, n = 0, b = 0;
  ASSERT_TRUE(li.address(1, &a) && li.mask(1, &m) && li.network(1, &n) && li.broadcast(1, &b));
  EXPECT_EQ(dottedText(a), "192.168.1.5");
  EXPECT_EQ(dottedText(m), "255.255.255.0");
  EXPECT_EQ(dottedText(n), "192.168.1.0");
  EXPECT_EQ(dottedText(b), "192.168.1.255");
  EXPECT_FALSE(li.address(2, &a));
  EXPECT_TRUE(li.isLocal(inetAddr("127.0.0.1")));
  EXPECT_FALSE(li.isLocal(inetAddr("127.0.0.2")));
  EXPECT_EQ(li.hostMaskFor(inetAddr("192.168.1.0")), 0xFFu);
  EXPECT_EQ(li.hostMaskFor(inetAddr("192.168.2.0")), 0u);   // another class C network
  EXPECT_EQ(li.hostMaskFor(inetAddr("127.9.0.0")), 0x00FFFFFFu);
}

TEST(LocalInterfaces, SystemListHasNoLoopback) {
  ::unsetenv("QUL_INTERFACES");
  LocalInterfaces li;
  // Checks the top byte of each address. With no interfaces the loop runs zero times and the test
  // passes.
  for (DWORD i = 0; i < li.count(); ++i) {
    DWORD a = 0;
    ASSERT_TRUE(li.address(i, &a));
    EXPECT_NE(a >> 24, 127u);
  }
}

TEST(LocalInterfaces, MaskFromRegistryWhenTheListNamesNone) {
  testing_support::TempRoot root;
  const char* base = "System\\CurrentControlSet\\Services\\Class\\NetTrans";
  struct Key {
    const char* name;
    const char* desc;
    const char* address;
    const char* mask;
  } keys[] = {
      {"0000", "NetBEUI", "10.1.0.7", "255.255.255.255"},   // not TCP/IP: not read
      {"0001", "TCP/IP", "192.168.1.5", "255.255.255.0"},
      {"0002", "TCP/IP", "10.1.0.7", "255.255.240.0"},
  };
  for (const Key& k : keys) {
    std::string path = std::string(base) + "\\" + k.name;
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, path, "DriverDesc", k.desc), ERROR_SUCCESS);
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, path, "IPAddress", k.address), ERROR_SUCCESS);
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, path, "IPMask", k.mask), ERROR_SUCCESS);
  }
  ScopedInterfaces env("10.1.0.7,172.16.4.4,192.168.1.5");
  LocalInterfaces li;
  struct Case {
    DWORD index;
    const char* mask;
  } cases[] = {{0, "255.255.240.0"}, {1, "255.255.0.0"} /* no key: the class mask */, {2, "255.255.255.0"}};
  for (const Case& c : cases) {
    DWORD m = 0;
    ASSERT_TRUE(li.mask(c.index, &m));
    EXPECT_EQ(dottedText(m), c.mask) << c.index;
  }
}

TEST(LocalInterfaces, RegistryFallbackFailsWithoutTheKeys) {
  testing_support::TempRoot root;
  // No NetTrans keys exist under the temporary root, so the open fails, and mask and network both
  // return false.
  ScopedInterfaces env("10.1.0.7");
  LocalInterfaces li;
  DWORD m = 0;
  EXPECT_FALSE(li.mask(0, &m));
  EXPECT_FALSE(li.network(0, &m));
}

}  // namespace
}  // namespace qul::transport
