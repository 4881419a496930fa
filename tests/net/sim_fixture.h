// A simulator on loopback with a few adapters, and channel stacks aimed at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "server/transport/channel_factory.h"
#include "tests/doubles/test_channels.h"
#include "tests/support/temp_root.h"
#include "tools/tarnsim/simulator.h"

namespace qul::nettest {

using namespace transport;

using doubles::Bytes;
using doubles::RecordingChannel;

constexpr const char* kAdapter = "127.1.0.5";        // free, model 0x04b80001
constexpr const char* kSibling = "127.1.0.6";        // same subnet
constexpr const char* kHeld = "127.1.0.7";           // held by another host
constexpr const char* kNobody = "127.1.0.99";        // no adapter answers here
constexpr const char* kAdapterMac = "000401020304";

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUL_INTERFACES", "127.0.0.1/8", 1);
    sim = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, root.path().string()});
    add(kAdapter, kAdapterMac, "K31-office", "");
    add(kSibling, "000401020305", "K31-lab", "");
    add(kHeld, "000401020306", "K31-away", "10.9.9.9");
    std::string error;
    ASSERT_TRUE(sim->start(&error)) << error;
    ::setenv("QUL_ADAPTER_PORT", std::to_string(sim->port()).c_str(), 1);
  }
  void TearDown() override {
    stacks.clear();
    sim->stop();
    ::unsetenv("QUL_ADAPTER_PORT");
    ::unsetenv("QUL_INTERFACES");
  }
  void add(const char* address, const char* mac, const char* nick, const char* heldBy) {
    tarnsim::AdapterConfig c;
    c.address = address;
    c.mac = mac;
    c.nickname = nick;
    c.heldBy = heldBy;
    c.identification = tarnsim::identificationFor(0x04b80001);
    std::string error;
    ASSERT_TRUE(sim->addAdapter(c, &error)) << error;
  }
  // A stack aimed at `address` with `top` as its user (`broadcast`: a subnet
  // broadcast that is not one of the listed interfaces').
  NpaTransportChannel* stack(const std::string& address, RecordingChannel* top, const TarnProtocol::Timing& t,
                             bool broadcast = false) {
    stacks.push_back(createNpaTarnUdp(address, t, broadcast));
    stacks.back()->setUpper(top);
    stacks.back()->setHandle(14660);
    return stacks.back().get();
  }
  void setFaults(const char* address, const tarnsim::Faults& f) { ASSERT_TRUE(sim->setFaults(address, f)); }

  testing_support::TempRoot root;
  std::unique_ptr<tarnsim::Simulator> sim;
  std::vector<std::unique_ptr<NpaTransportChannel>> stacks;
};

}  // namespace qul::nettest
