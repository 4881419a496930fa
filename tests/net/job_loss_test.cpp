// A job whose connection is lost: an adapter that restarts or goes silent in
// the middle of a job fails the job with the bytes the printer acknowledged,
// sends nothing more of it (neither on the closed connection nor on the
// reopened one) and no End Job for it; and alerts of the printer's alert
// class reach the clients instead of lingering among the NPA replies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/net/device_fixture.h"

namespace qul::nettest {
namespace {

constexpr std::size_t kJobBytes = 4'000'000;
constexpr std::size_t kBlock = 16'384;

class JobLossTest : public DeviceFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    services->timing.keepAlivePeriodMs = 300;
    services->timing.keepAliveAckTimeoutMs = 200;
    services->bufferSpaceWaitMs = 1000;
    const bool writeBehind = GetParam();
    services->writeBehindWanted = [writeBehind] { return writeBehind; };
  }

  struct Outcome {
    DWORD failedRc = ERROR_SUCCESS;   // the first failed write's result
    std::size_t taken = 0;            // what the writes reported as written
  };

  // Writes the job until a write fails or all of it was taken.
  Outcome writeJob(TarnDevice& d) {
    const Bytes data = pattern(kJobBytes);
    Outcome o;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (o.taken < kJobBytes && std::chrono::steady_clock::now() < until) {
      const DWORD n = static_cast<DWORD>(std::min(kBlock, kJobBytes - o.taken));
      DWORD written = 0;
      const DWORD rc = d.write(data.data() + o.taken, n, &written);
      if (rc != ERROR_SUCCESS) {
        o.failedRc = rc;
        break;
      }
      o.taken += written;
    }
    return o;
  }

  tarnsim::AdapterStats stats() {
    tarnsim::AdapterStats st;
    sim->stats(kAdapter, &st);
    return st;
  }

  // What the printer must never see of a lost job: data on a connection the
  // host had closed, data while no job is open, an End Job for no job.
  void expectNoHoleAtThePrinter() {
    const tarnsim::AdapterStats st = stats();
    EXPECT_EQ(st.dataAfterClose, 0u);
    EXPECT_EQ(st.bytesOutsideJob, 0u);
    EXPECT_EQ(st.endJobsWithoutJob, 0u);
    EXPECT_EQ(st.jobsStarted, 1u);
  }
};

TEST_P(JobLossTest, AnAdapterRestartMidJobFailsTheJobWithTheAcknowledgedCount) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  tarnsim::Faults restart;
  restart.rebootAfterData = 60;   // the 60th data packet is taken, never acknowledged
  setFaults(kAdapter, restart);

  const Outcome o = writeJob(*d);
  EXPECT_EQ(o.failedRc, ERROR_WRITE_FAULT) << "the job went on after the adapter restarted; taken " << o.taken;
  EXPECT_EQ(d->stopPrint(), ERROR_WRITE_FAULT);
  ASSERT_TRUE(eventually([&] { return !d->recovering(); }));

  const tarnsim::AdapterStats st = stats();
  EXPECT_EQ(st.reboots, 1u);
  ASSERT_EQ(st.dataSizes.size(), 60u);
  // Everything but the packet the restart swallowed was acknowledged.
  EXPECT_EQ(d->acknowledgedBytes() + st.dataSizes.back(), st.recordedBytes);
  expectNoHoleAtThePrinter();
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);

  // The next job starts afresh on the recovered connection.
  setFaults(kAdapter, {});
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes small = pattern(5000);
  DWORD written = 0;
  EXPECT_EQ(d->write(small.data(), 5000, &written), ERROR_SUCCESS);
  EXPECT_EQ(d->stopPrint(), ERROR_SUCCESS);
  EXPECT_EQ(d->acknowledgedBytes(), 5000u);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
}

TEST_P(JobLossTest, ASilentAdapterFailsTheJobCountingWhatThePrinterTook) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  Outcome o;
  std::thread writer([&] {
    o = writeJob(*d);
    done = true;
  });
  ASSERT_TRUE(sim->waitFor(kAdapter, [](const tarnsim::AdapterStats& s) { return s.dataSequences.size() >= 40; }, 60000));
  tarnsim::Faults off;
  off.silent = true;
  setFaults(kAdapter, off);
  ASSERT_TRUE(eventually([&] { return done.load(); }, 120000));
  writer.join();
  EXPECT_EQ(o.failedRc, ERROR_WRITE_FAULT) << "taken " << o.taken;
  EXPECT_EQ(d->stopPrint(), ERROR_WRITE_FAULT);
  // A silent adapter records nothing it does not acknowledge.
  EXPECT_EQ(d->acknowledgedBytes(), stats().recordedBytes);
  setFaults(kAdapter, {});
  ASSERT_TRUE(eventually([&] { return !d->recovering(); }));
  expectNoHoleAtThePrinter();
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWriteBehind, JobLossTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "WriteBehind" : "Direct"; });

// A packet of the printer's alert class, as the adapter sends it unasked.
const Bytes kClassAlert = {0xA5, 0x00, 0x08, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01, 0x02, 0x03};

class ClassAlertTest : public DeviceFixture {
 protected:
  static std::size_t classAlerts(const std::vector<events::Event>& events) {
    std::size_t n = 0;
    for (const events::Event& e : events) n += (e.type() == events::Event::kAlert && e.data() == kClassAlert) ? 1 : 0;
    return n;
  }
  bool waitForClassAlerts(std::size_t n) {
    return log.waitFor([&](const std::vector<events::Event>& all) { return classAlerts(all) >= n; }, 20000);
  }
};

TEST_F(ClassAlertTest, ReachesTheClientsOnceIdleAndDuringAJobAndLeavesNoReply) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  events.registerForEvents(&log, kHandle, 1, events::Event::kAlert);

  ASSERT_TRUE(sim->sendData(kAdapter, kClassAlert));   // idle
  ASSERT_TRUE(waitForClassAlerts(1));
  ASSERT_EQ(d->registerForEvents(events::Event::kAlert), ERROR_SUCCESS);   // an exchange after it
  EXPECT_EQ(d->queuedReplies(), 0u);

  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes data = pattern(20000);
  DWORD written = 0;
  ASSERT_EQ(d->write(data.data(), 10000, &written), ERROR_SUCCESS);
  ASSERT_TRUE(sim->sendData(kAdapter, kClassAlert));   // during the job
  ASSERT_TRUE(waitForClassAlerts(2));
  ASSERT_EQ(d->write(data.data() + 10000, 10000, &written), ERROR_SUCCESS);
  EXPECT_EQ(d->stopPrint(), ERROR_SUCCESS);
  EXPECT_EQ(d->queuedReplies(), 0u);
  EXPECT_TRUE(events.waitIdle(5000));
  EXPECT_EQ(classAlerts(log.events()), 2u);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace qul::nettest
