// Recovery of a lost channel: missed keep-alives, adapter resets in the middle
// of a job, and the ticker serving the other adapters meanwhile.
#include <gtest/gtest.h>

#include "tests/net/device_fixture.h"

namespace qul::nettest {
namespace {

const Bytes kPowerOnReset = {0xA5, 0x00, 0x05, 0x04, 0xFF, 0x01, 0x00, 0x00};

class RecoveryTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    services->timing.keepAlivePeriodMs = 300;
    services->timing.keepAliveAckTimeoutMs = 200;
  }
  std::size_t powerOnResets() {
    std::size_t n = 0;
    for (const events::Event& e : log.ofType(events::Event::kAlert2)) n += e.data() == kPowerOnReset ? 1 : 0;
    return n;
  }
  bool waitForPowerOnResets(std::size_t n) {
    return log.waitFor([&](const std::vector<events::Event>& all) {
      std::size_t seen = 0;
      for (const events::Event& e : all) seen += (e.type() == events::Event::kAlert2 && e.data() == kPowerOnReset) ? 1 : 0;
      return seen >= n;
    });
  }
};

// Each reset of the adapter loses the job it was printing (the adapter
// forgets it): the job's writes fail, its end fails without an End Job, and
// the next job starts afresh on the recovered channel.
TEST_F(RecoveryTest, EachAdapterResetFailsItsJobAndTheNextStartsAfresh) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  events.registerForEvents(&log, kHandle, 1, events::Event::kAlert);
  for (std::size_t reset = 1; reset <= 2; ++reset) {
    ASSERT_TRUE(eventually([&] { return !d->recovering(); }));
    ASSERT_EQ(d->startPrint(), ERROR_SUCCESS) << "job " << reset;
    tarnsim::Faults f;
    f.rebootAfterData = 5;
    f.rebootSilentMs = 1500;
    setFaults(kAdapter, f);
    const Bytes block = pattern(4000);
    DWORD rc = ERROR_SUCCESS;
    for (int i = 0; i < 2000 && rc == ERROR_SUCCESS; ++i) {
      DWORD written = 0;
      rc = d->write(block.data(), 4000, &written);
    }
    EXPECT_EQ(rc, ERROR_WRITE_FAULT) << "job " << reset;
    ASSERT_TRUE(waitForPowerOnResets(reset)) << "reset " << reset;
    EXPECT_TRUE(d->hasChannel());
    EXPECT_FALSE(d->channelLost());
    EXPECT_EQ(d->stopPrint(), ERROR_WRITE_FAULT) << "job " << reset;
  }
  tarnsim::AdapterStats st;
  sim->stats(kAdapter, &st);
  EXPECT_EQ(st.reboots, 2u);
  EXPECT_GE(st.opens, 3u);
  // Each recovery told the clients that the job stopped printing.
  EXPECT_TRUE(events.waitIdle(5000));
  std::size_t stopped = 0;
  for (DWORD s : log.states()) stopped += (s == NOTPRINTING_AND_OKAY || s == NOTPRINTING_AND_ERROR) ? 1 : 0;
  EXPECT_GE(stopped, 2u);
  EXPECT_EQ(st.jobsStarted, 2u);
  EXPECT_EQ(st.endJobsWithoutJob, 0u);
  EXPECT_EQ(st.bytesOutsideJob, 0u);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_FALSE(d->recovering());
}

// A recovery started from a missed keep-alive closes and reopens its channel
// while the ticker goes on serving another adapter.
TEST_F(RecoveryTest, RecoveryCompletesWhileAnotherAdapterKeepsItsKeepAlives) {
  auto lost = device();
  ASSERT_EQ(lost->openPort(), ERROR_SUCCESS);
  events.registerForEvents(&log, kHandle, 1, events::Event::kAlert);
  auto other = std::make_shared<TarnDevice>(services);
  other->setAddressText(kSibling);
  other->setPortHandle(14661);
  ASSERT_EQ(other->openPort(), ERROR_SUCCESS);

  tarnsim::Faults off;
  off.silent = true;
  setFaults(kAdapter, off);
  ASSERT_TRUE(eventually([&] { return lost->recovering(); }));
  tarnsim::AdapterStats before;
  sim->stats(kSibling, &before);
  // While the lost adapter stays silent, its neighbour is kept alive.
  ASSERT_TRUE(sim->waitFor(kSibling, [&](const tarnsim::AdapterStats& a) { return a.keepAlives >= before.keepAlives + 4; },
                           20000));
  EXPECT_TRUE(lost->recovering());
  setFaults(kAdapter, {});
  ASSERT_TRUE(waitForPowerOnResets(1));
  ASSERT_TRUE(eventually([&] { return !lost->recovering(); }));
  EXPECT_TRUE(lost->hasChannel());
  // The recovered channel is kept alive again.
  tarnsim::AdapterStats recovered;
  sim->stats(kAdapter, &recovered);
  ASSERT_TRUE(sim->waitFor(kAdapter, [&](const tarnsim::AdapterStats& a) { return a.keepAlives >= recovered.keepAlives + 2; },
                           20000));
  other->closePort();
  lost->closePort();
  lost->closePort();
}

TEST_F(RecoveryTest, ClosingThePortEndsARecoveryThatCannotReopen) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  tarnsim::Faults off;
  off.silent = true;
  setFaults(kAdapter, off);
  d->startRecovery();
  d->startRecovery();   // one recovery at a time
  EXPECT_TRUE(d->recovering());
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !d->recovering(); }));
  EXPECT_EQ(powerOnResets(), 0u);
}

}  // namespace
}  // namespace qul::nettest
