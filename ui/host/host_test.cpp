#include "ui/host/host.h"

#include <gtest/gtest.h>

using namespace qul;
using namespace qul::host;

TEST(UtilityHost, SubnetListsKeepOnlyAddresses) {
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
      {"300.1.1.1;1.2.3;a.b.c.d;1.2.3.4.5;10.0.0.1;", {"10.0.0.1"}, {"300.1.1.1", "1.2.3", "a.b.c.d", "1.2.3.4.5"}},
      {std::string(40, '9') + ";", {}, {std::string(40, '9')}},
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
