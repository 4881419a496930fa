// The client library against the real server program and the adapter
// simulator on loopback: discovery through fullRefresh, the listing, a job
// from an application that the simulated printer records, and the events of
// the job.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "common/tarnps/tarnps.h"
#include "tests/client/client_fixture.h"
#include "tests/com/installation.h"
#include "tools/tarnsim/simulator.h"

namespace qul::clienttest {
namespace {

constexpr const char* kAdapter = "127.1.0.5";
constexpr const char* kAdapterMac = "000401020304";

std::vector<tarn::TarnDeviceInfo> gDevices;
void keepDevice(tarn::TarnDeviceInfo* d) {
  if (d != nullptr) gDevices.push_back(*d);
}

class ClientDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host has an interface on the adapters' subnet, so that discovery's
    // directed broadcast reaches them and the adapters' owner is this host.
    ::setenv("QUL_INTERFACES", "127.0.0.1/8,127.1.0.1/16", 1);
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, root_.path().string()});
    tarnsim::AdapterConfig c;
    c.address = kAdapter;
    c.mac = kAdapterMac;
    c.nickname = "K31-office";
    c.identification = tarnsim::identificationFor(comtest::kModel);
    std::string error;
    ASSERT_TRUE(sim_->addAdapter(c, &error)) << error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    ::setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);
    comtest::install((testing_support::binDir() / "qnmotarnsrv").string(), {});
    tarnps::registerInterfaces((testing_support::binDir() / "qnmotarnps.so").string(), comtest::kServerIid,
                               comtest::kSinkIid);
    ASSERT_TRUE(lib_.load(testing_support::binDir() / "qnmotarnclient.so")) << lastLoadError();
  }
  void TearDown() override {
    if (bound_) lib_.Uninitialize();
    sim_->stop();
    ::unsetenv("QUL_ADAPTER_PORT");
    ::unsetenv("QUL_INTERFACES");
  }

  testing_support::TempRoot root_;
  std::unique_ptr<tarnsim::Simulator> sim_;
  ClientLibrary lib_;
  bool bound_ = false;
};

TEST_F(ClientDevice, FindsTheAdapterPrintsToItAndReportsTheJob) {
  ASSERT_TRUE(bound_ = lib_.Initialize());
  const std::vector<int> servers = serverProcesses("qnmotarnsrv");
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_TRUE(lib_.fullRefresh(0)) << GetLastError();
  gDevices.clear();
  ASSERT_EQ(lib_.enumAll(&keepDevice), 0u);
  ASSERT_EQ(gDevices.size(), 1u);
  tarn::TarnDeviceInfo adapter = gDevices[0];
  EXPECT_EQ(adapter.getIpAddress(), kAdapter);
  EXPECT_EQ(adapter.getMacAddress(), kAdapterMac);
  EXPECT_EQ(adapter.getClassName(), "TarnDevice");
  EXPECT_EQ(static_cast<DWORD>(*adapter.getModelNumber()), comtest::kModel);
  EXPECT_FALSE(adapter.getPortName().empty());
  const DWORD handle = static_cast<DWORD>(adapter.getPortHandle());

  // The same adapter by its port name, any case.
  gDevices.clear();
  std::string lower = adapter.getPortName();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_EQ(lib_.tarnEnumSpecificPort(lower, 0, &keepDevice), 0u);
  ASSERT_EQ(gDevices.size(), 1u);
  EXPECT_EQ(gDevices[0].getPortHandle(), static_cast<std::int32_t>(handle));

  DWORD notifications = 1, alerts = 14, port = handle;
  ASSERT_EQ(lib_.registerForEvents(&port, &EventLog::callback, &notifications), 0u);
  ASSERT_EQ(lib_.registerForEvents(&port, &EventLog::callback, &alerts), 0u);

  // A job from an application: what the printer records is what was sent.
  std::vector<BYTE> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(lib_.tarnStartDoc(handle, "client test"), 0u);
  DWORD written = 0;
  ASSERT_EQ(lib_.tarnWrite(handle, data.data(), static_cast<DWORD>(data.size()), &written), 0u);
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(lib_.tarnEndDoc(handle), 0u);
  tarnsim::Bytes recorded;
  ASSERT_TRUE(sim_->recorded(kAdapter, &recorded));
  EXPECT_EQ(std::vector<BYTE>(recorded.begin(), recorded.end()), data);

  // The job's state changes reached the callback.
  ASSERT_TRUE(EventLog::instance().waitFor(1, 30000));
  for (const ReceivedEvent& e : EventLog::instance().events()) {
    EXPECT_EQ(e.port, handle);
    if (e.type == 1) {
      EXPECT_LE(e.value, 3u);
    }
  }

  // The adapter's status payload is its identification block.
  BYTE payload[256];
  DWORD needed = 0;
  ASSERT_EQ(lib_.tarnQueryCache(handle, payload, sizeof payload, &needed), 0u);
  const tarnsim::Bytes block = tarnsim::identificationFor(comtest::kModel);
  ASSERT_EQ(needed, block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), payload));

  EXPECT_EQ(lib_.unregisterForEvents(&port, &notifications), 0u);
  EXPECT_EQ(lib_.unregisterForEvents(&port, &alerts), 0u);
  lib_.Uninitialize();
  bound_ = false;
  EXPECT_TRUE(waitGone(servers[0], 30000));
}

}  // namespace
}  // namespace qul::clienttest
