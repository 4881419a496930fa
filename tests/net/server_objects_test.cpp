// The network pieces of the server object set: the keep-alive ticker it owns
// and the device class it registers for persisted records.
#include <gtest/gtest.h>

#include "server/app/server_objects.h"
#include "server/netdevice/tarn_device.h"
#include "tests/support/temp_root.h"

namespace qul {
namespace {

using netdevice::TarnDevice;
using netdevice::TarnDeviceServices;
using transport::KeepAliveTimer;

TEST(ServerObjectsNet, OwnsTheKeepAliveTicker) {
  testing_support::TempRoot root;
  app::ServerObjects& objects = app::ServerObjects::instance();
  ASSERT_NE(objects.keepAliveTimer(), nullptr);
  EXPECT_EQ(KeepAliveTimer::installed(), objects.keepAliveTimer());
  EXPECT_EQ(&KeepAliveTimer::instance(), objects.keepAliveTimer());
  app::ServerObjects::destroy();
  // Gone with the object set: no ticker is installed any more, so stacks
  // built afterwards get the fallback ticker. (Comparing addresses would
  // depend on the allocator, which may hand the freed one out again.)
  EXPECT_EQ(KeepAliveTimer::installed(), nullptr);
}

TEST(ServerObjectsNet, SavedDevicesComeBackInTheNextRun) {
  testing_support::TempRoot root;
  std::string record;
  {
    app::ServerObjects& first = app::ServerObjects::instance();
    auto device = std::make_shared<TarnDevice>(std::make_shared<TarnDeviceServices>());
    device->setAddressText("127.1.0.5");
    device->setMacText("000401020304");
    device->setNickname("K31-office");
    device->setPortName("K31_020304");
    device->setPortHandle(14660);
    device->setModel(0x04b80001, "K31");
    device->setNetwork(0x7F010000);
    device->setBroadcast(0x7F01FFFF);
    device->setTEOJMode(1000, 60000);
    record = device->recordText();
    first.deviceStore().add(device);
    first.persistence().saveAllDevices();
    app::ServerObjects::destroy();
  }
  app::ServerObjects& second = app::ServerObjects::instance();
  EXPECT_EQ(second.persistence().loadDevices(), 1u);
  auto back = second.deviceStore().get(14660);
  EXPECT_EQ(back->getClassName(), "TarnDevice");
  EXPECT_EQ(back->recordText(), record);
  EXPECT_EQ(back->numericAddress(), 0x7F010005u);
  app::ServerObjects::destroy();
}

}  // namespace
}  // namespace qul
