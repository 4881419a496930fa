// Discovery, rediscovery by MAC and address configuration against the
// adapter simulator over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process/process.h"
#include "server/netdevice/node_pinger.h"
#include "server/netdevice/tarn_configurer.h"
#include "server/transport/tarn_wire.h"
#include "tests/net/device_fixture.h"

namespace qul::nettest {
namespace {

class DiscoveryTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The host's interface is on 127.1.0.0/16 (127.0.0.1 is where its
    // datagrams come from); 127.3.0.0 is a listed subnet.
    ::setenv("QUL_INTERFACES", "127.0.0.1/32,127.1.0.1/16", 1);
    addAdapter("127.3.0.9", "0004010a0b0c", 16, "", 0x12345678);
    // Still on an address outside the listed subnet it hears.
    addAdapter("127.9.0.9", "000401090909", 16, "127.3.255.255", 0x04b80001);
    subnetList = [](DWORD* count) {
      *count = 1;
      return std::string("127.3.0.0;");
    };
  }
  void addAdapter(const char* address, const char* mac, unsigned prefix, const char* alsoHears, DWORD model) {
    tarnsim::AdapterConfig c;
    c.address = address;
    c.mac = mac;
    c.prefix = prefix;
    c.alsoHears = alsoHears;
    c.nickname = std::string("nick-") + mac;
    c.identification = tarnsim::identificationFor(model);
    std::string error;
    ASSERT_TRUE(sim->addAdapter(c, &error)) << error;
  }
  std::shared_ptr<devices::Device> byMac(const char* mac) {
    BYTE bytes[6];
    EXPECT_TRUE(tarnwire::macFromText(mac, bytes));
    return store.get(portHandleForMac(bytes));
  }
};

TEST_F(DiscoveryTest, PortHandleFollowsTheMac) {
  const BYTE mac[6] = {0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(portHandleForMac(mac), 14660u);
}

TEST_F(DiscoveryTest, LocalAndListedSubnetsBecomeDevicesInAboutTwoSeconds) {
  TarnDiscoverer d(store, services, subnetList);
  auto start = std::chrono::steady_clock::now();
  d.discover();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
  std::vector<DWORD> handles;
  store.listHandles(&handles);
  // mac[2] * 4096 + mac[3] * 256 + mac[4] * 16 + mac[5] + 10000, in store order.
  EXPECT_EQ(handles, (std::vector<DWORD>{14660, 14661, 14662, 16553, 16844}));
  auto office = byMac(kAdapterMac);
  EXPECT_EQ(office->getClassName(), "TarnDevice");
  EXPECT_EQ(office->addressText(), kAdapter);
  EXPECT_EQ(office->portName(), "Quillon_020304");   // no model table in this root
  EXPECT_EQ(office->network(), hostOrder("127.1.0.0"));
  EXPECT_EQ(office->broadcast(), hostOrder("127.1.255.255"));
  EXPECT_EQ(office->modelNumber(), 0x04b80001u);
  EXPECT_EQ(office->macText(), kAdapterMac);

  auto listed = byMac("0004010a0b0c");
  EXPECT_EQ(listed->addressText(), "127.3.0.9");
  EXPECT_EQ(listed->portName(), "Quillon_0a0b0c");
  EXPECT_EQ(listed->network(), hostOrder("127.3.0.0"));
  EXPECT_EQ(listed->broadcast(), hostOrder("127.3.255.255"));
  EXPECT_EQ(listed->modelNumber(), 0x12345678u);
  EXPECT_EQ(listed->modelName(), "Quillon");

  auto outside = byMac("000401090909");
  EXPECT_EQ(outside->addressText(), "127.9.0.9");
  EXPECT_EQ(outside->portName(), "");
  EXPECT_EQ(outside->network(), hostOrder("127.3.0.0"));
}

TEST_F(DiscoveryTest, AnOpenDeviceIsNotReplaced) {
  auto open = device();
  ASSERT_EQ(open->openPort(), ERROR_SUCCESS);
  auto closed = std::make_shared<TarnDevice>(services);
  closed->setPortHandle(14661);
  store.add(closed);
  TarnDiscoverer d(store, services, subnetList);
  d.discover();
  EXPECT_EQ(store.get(kHandle).get(), open.get());
  EXPECT_NE(store.get(14661).get(), closed.get());
  EXPECT_EQ(store.get(14661)->addressText(), kSibling);
  open->closePort();
}

TEST_F(DiscoveryTest, StrayAndMalformedRepliesAreIgnored) {
  TarnDiscoverer d(store, services, subnetList, 10);
  d.discover();   // builds the search list; the simulator's answers are taken
  std::vector<DWORD> before;
  store.listHandles(&before);
  for (DWORD h : before) store.remove(h);

  // A status payload that came back through a broadcast nobody searched.
  Packet stray(tarnsim::identificationFor(0x04b80001).data(), 19);
  stray.setStatusPayload(true);
  const BYTE mac[6] = {0x00, 0x04, 0x0f, 0x0f, 0x0f, 0x0f};
  stray.setMac(mac);
  stray.setChannelDestination(hostOrder("127.200.255.255"));
  stray.setPeer(hostOrder("127.200.0.1"), 38184);
  d.acceptData(stray);
  // Data that is no status reply, through a searched broadcast.
  Packet data(Bytes{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}.data(), 6);
  data.setChannelDestination(hostOrder("127.1.255.255"));
  d.acceptData(data);
  // A status payload with a truncated triplet block: the device is made, without a model.
  Packet truncated(tarnsim::identificationFor(0x04b80001).data(), 16);
  truncated.setStatusPayload(true);
  truncated.setMac(mac);
  truncated.setChannelDestination(hostOrder("127.1.255.255"));
  truncated.setSearchNetwork(hostOrder("127.1.0.0"));
  truncated.setPeer(hostOrder("127.1.0.44"), 38184);
  d.acceptData(truncated);
  d.processDiscoveredDevices();
  std::vector<DWORD> after;
  store.listHandles(&after);
  ASSERT_EQ(after, (std::vector<DWORD>{portHandleForMac(mac)}));
  EXPECT_EQ(store.get(after[0])->modelNumber(), 0u);
  EXPECT_EQ(store.get(after[0])->portName(), "Quillon_0f0f0f");
}

TEST_F(DiscoveryTest, ListedItemsThatAreNoAddressesAreNotSearched) {
  // Such an item must not become the limited broadcast 255.255.255.255: every
  // adapter on the wire would answer through it as well.
  TarnDiscoverer d(store, services,
                   [](DWORD* count) {
                     *count = 3;
                     return std::string("not-an-address;127.3.0.0;;10.1.2.x;");
                   },
                   10);
  d.discover();
  std::vector<DWORD> broadcasts;
  for (const SearchEntry& e : d.searchList()) broadcasts.push_back(e.broadcast);
  EXPECT_EQ(broadcasts, (std::vector<DWORD>{hostOrder("127.0.0.1"), hostOrder("127.1.255.255"),
                                            hostOrder("127.3.255.255")}));
}

// An adapter that answers through two searched broadcasts, its own subnet's and
// one whose network it lies outside of, gets its port named whichever answer
// came first.
TEST_F(DiscoveryTest, TheAnswerThroughTheAdaptersOwnSubnetNamesItsPort) {
  TarnDiscoverer d(store, services, subnetList, 10);
  const BYTE mac[6] = {0x00, 0x04, 0x0f, 0x0f, 0x0f, 0x0f};
  const auto answer = [&](const char* broadcast, const char* network) {
    Packet p(tarnsim::identificationFor(0x04b80001).data(), 19);
    p.setStatusPayload(true);
    p.setMac(mac);
    p.setChannelDestination(hostOrder(broadcast));
    p.setSearchNetwork(hostOrder(network));
    p.setPeer(hostOrder("127.1.0.44"), 38184);
    d.acceptData(p);
  };
  for (const bool ownFirst : {true, false}) {
    d.discover();   // builds the search list; the simulator's answers are taken
    std::vector<DWORD> found;
    store.listHandles(&found);
    for (DWORD h : found) store.remove(h);
    if (ownFirst) answer("127.1.255.255", "127.1.0.0");
    answer("127.3.255.255", "127.3.0.0");
    if (!ownFirst) answer("127.1.255.255", "127.1.0.0");
    d.processDiscoveredDevices();
    const auto device = store.get(portHandleForMac(mac));
    EXPECT_EQ(device->portName(), "Quillon_0f0f0f") << "own subnet first: " << ownFirst;
    EXPECT_EQ(device->network(), hostOrder("127.1.0.0")) << "own subnet first: " << ownFirst;
    EXPECT_EQ(device->broadcast(), hostOrder("127.1.255.255")) << "own subnet first: " << ownFirst;
  }
}

TEST_F(DiscoveryTest, SpecificDeviceIsFoundByItsExactMacText) {
  TarnDiscoverer d(store, services, subnetList, 300);
  DWORD address = 0;
  EXPECT_TRUE(d.discoverSpecificDevice("0004010a0b0c", hostOrder("127.3.0.0"), &address));
  EXPECT_EQ(address, hostOrder("127.3.0.9"));
  EXPECT_FALSE(d.discoverSpecificDevice("0004010A0B0C", hostOrder("127.3.0.0"), &address));
  EXPECT_FALSE(d.discoverSpecificDevice("0004010a0b0c", hostOrder("127.1.0.0"), &address));
  // Nothing of these searches turns into devices.
  d.processDiscoveredDevices();
  std::vector<DWORD> handles;
  store.listHandles(&handles);
  EXPECT_TRUE(handles.empty());
}

// ---- address configuration ---------------------------------------------------

// A ping program that answers at once (exit 0) for the addresses listed in
// a file and never (sleeps) for the others; or a missing one.
class ConfigurerTest : public DiscoveryTest {
 protected:
  std::string fakePing(const std::vector<std::string>& busy) {
    const auto dir = root.path() / "ping";
    std::filesystem::create_directories(dir);
    const auto list = dir / "busy.txt";
    std::ofstream(list) << [&] {
      std::string all;
      for (const auto& b : busy) all += b + "\n";
      return all;
    }();
    const auto script = dir / "fakeping";
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do last=\"$a\"; done\n"
                             "echo \"$last\" >> '" << (dir / "asked.txt").string() << "'\n"
                             "grep -qx \"$last\" '" << list.string() << "' && exit 0\n"
                             "exec sleep 8\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  std::vector<std::string> asked() {
    std::ifstream in(root.path() / "ping" / "asked.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ConfigurerTest, PrivateNetworks) {
  struct Case {
    const char* address;
    bool isPrivate;
  } cases[] = {{"169.254.0.0", true}, {"169.254.200.1", true}, {"192.168.1.0", true}, {"192.169.0.0", false},
               {"10.0.0.0", false},   {"172.16.0.0", false},   {"169.253.0.0", false}};
  for (const Case& c : cases) EXPECT_EQ(TarnConfigurer::isPrivateNetwork(hostOrder(c.address)), c.isPrivate) << c.address;
}

TEST_F(ConfigurerTest, FirstFreeCandidateOfTheUpperHalfSkippingKnownDevices) {
  ::setenv("QUL_INTERFACES", "192.168.1.5/24,169.254.7.7/16", 1);
  NodePinger pinger(fakePing({"192.168.1.129"}), 10, 500);
  TarnConfigurer configurer(store, pinger);
  // A device in the store holds .128: it is skipped without pinging.
  auto known = std::make_shared<TarnDevice>(services);
  known->setPortHandle(20000);
  known->setAddressText("192.168.1.128");
  store.add(known);
  DWORD address = 0;
  ASSERT_TRUE(configurer.makeIPAddress(hostOrder("192.168.1.0"), &address));
  EXPECT_EQ(address, hostOrder("192.168.1.130"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"192.168.1.129", "192.168.1.130"}));
  store.remove(20000);
  ASSERT_TRUE(configurer.makeIPAddress(hostOrder("169.254.0.0"), &address));
  EXPECT_EQ(address, hostOrder("169.254.128.0"));
}

TEST_F(ConfigurerTest, MissingPingProgramLeavesEveryCandidateFree) {
  ::setenv("QUL_INTERFACES", "192.168.1.5/24", 1);
  NodePinger pinger((root.path() / "no-such-ping").string(), 10, 500);
  TarnConfigurer configurer(store, pinger);
  DWORD address = 0;
  ASSERT_TRUE(configurer.makeIPAddress(hostOrder("192.168.1.0"), &address));
  EXPECT_EQ(address, hostOrder("192.168.1.128"));
}

TEST_F(ConfigurerTest, OnlyUnnamedDevicesOfPrivateNetworksAreMoved) {
  // 127/8 is not private: nothing is configured, nothing is pinged.
  NodePinger pinger(fakePing({}), 10, 500);
  TarnConfigurer configurer(store, pinger);
  TarnDiscoverer d(store, services, subnetList, 300);
  d.discover();
  EXPECT_EQ(configurer.configureDevices(), 0u);
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(byMac("000401090909")->addressText(), "127.9.0.9");
}

}  // namespace
}  // namespace qul::nettest
