#include "ui/host/host.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qul;
using namespace qul::host;

TEST(UtilityHost, SubnetListsShowWhatFitsAndSetAsideTheRest) {
  struct Case {
    std::string list;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"10.0.0.255;", {"10.0.0.255"}, {}},
      {"10.0.0.255;192.168.1.255", {"10.0.0.255", "192.168.1.255"}, {}},
      {";;10.1.255.255;;", {"10.1.255.255"}, {}},
      // Texts that are no dotted address are the server's to judge: shown and kept.
      {"300.1.1.1;1.2.3;a.b.c.d;1.2.3.4.5;10.0.0.1;", {"300.1.1.1", "1.2.3", "a.b.c.d", "1.2.3.4.5", "10.0.0.1"}, {}},
      {std::string(15, '9') + ";" + std::string(16, '8') + ";" + std::string(40, '7') + ";",
       {std::string(15, '9')}, {std::string(16, '8'), std::string(40, '7')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> refused;
    EXPECT_EQ(parseSubnets(c.list, &refused), c.kept) << c.list;
    EXPECT_EQ(refused, c.refused) << c.list;
  }
}

TEST(UtilityHost, AdapterRecordsFitTheirFields) {
  tarn::TarnDeviceInfo d;
  d.portName = std::string(40, 'P');
  d.ipAddress = "10.0.0.7";
  d.macAddress = "0004010a0001";
  d.modelName = "Quillon_K31";
  d.portHandle = 7;
  PRINTERPORTINFO r = recordOf(d, {"LPT1:", d.portName});
  EXPECT_EQ(std::string(r.PortName), std::string(31, 'P'));   // cut to the field, still terminated
  EXPECT_STREQ(r.IPAddress, "10.0.0.7");
  EXPECT_EQ(r.PortHandle, 7u);
  EXPECT_EQ(r.Printer_installed, 1);
  EXPECT_EQ(r.Printer_configured, 1);
  for (const char* address : {"0.0.0.0", "", "garbage"}) {
    d.ipAddress = address;
    EXPECT_EQ(recordOf(d, {}).Printer_configured, 0) << address;
  }
  d.portName = "";
  EXPECT_EQ(recordOf(d, {""}).Printer_installed, 0);   // an empty port name names no printer's port
  EXPECT_EQ(addressAnswer(0), 1);
  EXPECT_EQ(addressAnswer(170), 3);
  EXPECT_EQ(addressAnswer(1168), 3);
}

namespace {

// The client library as the host test plays it: one subnet list, and what was sent back.
std::string gServerList;
std::list<std::string> gSent;

DWORD fakeEnumAll(tarn::EnumCallback) { return 0; }
DWORD fakeGetSubnets(char* buffer, DWORD size, DWORD* needed, DWORD* count) {
  *needed = static_cast<DWORD>(gServerList.size() + 1);
  *count = 0;
  if (size < *needed) return 122;
  std::memcpy(buffer, gServerList.c_str(), gServerList.size() + 1);
  return 0;
}
DWORD fakeSetSubnets(const std::list<std::string>& subnets) {
  gSent = subnets;
  return 0;
}

}  // namespace

TEST(UtilityHost, SavingTheSubnetsKeepsWhatThePageCouldNotShow) {
  testing_support::TempRoot root;
  Client client;
  client.enumAll = fakeEnumAll;
  client.getDiscoverySubnetIpList = fakeGetSubnets;
  client.setDiscoverySubnetIpList = fakeSetSubnets;
  const std::string tooLong(20, 'x');
  gServerList = "10.0.0.255;backup-lan;" + tooLong + ";";
  Host host(client);
  const Snapshot shown = host.collect(false);
  ASSERT_EQ(shown.subnets.size(), 2u);
  EXPECT_EQ(shown.refused, std::vector<std::string>{tooLong});
  // The page sends back what it showed, less one the user removed, plus one added.
  char entries[3][16] = {};
  std::strcpy(entries[0], "backup-lan");
  std::strcpy(entries[1], "172.16.0.255");
  ASSERT_EQ(host.setSubnets(&entries[0][0], 2), 0u);
  EXPECT_EQ(gSent, (std::list<std::string>{"backup-lan", "172.16.0.255", tooLong}));
}
