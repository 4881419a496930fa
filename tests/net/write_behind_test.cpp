// The write-behind buffer in front of a network device, against the adapter
// simulator over loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "server/netdevice/mwo_component.h"
#include "tests/net/device_fixture.h"

namespace qul::nettest {
namespace {

using Clock = std::chrono::steady_clock;

// Every device built by the fixture gets write-behind. The 1500 ms drain stall is also the lower
// bound checked by the drain test.
class WriteBehindTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    services->writeBehindWanted = [] { return true; };
    services->drainStallMs = 1500;
  }
};

TEST_F(WriteBehindTest, QueuedJobArrivesByteExact) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes data = pattern(1024 * 1024);
  for (std::size_t pos = 0; pos < data.size(); pos += 10000) {
    // The last block is 1048576 - 104*10000 = 8576 bytes.
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(10000, data.size() - pos));
    DWORD written = 0;
    ASSERT_EQ(d->write(data.data() + pos, n, &written), ERROR_SUCCESS);
    ASSERT_EQ(written, n);   // taken at once, whatever the network does
  }
  ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
  Bytes recorded;
  ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
  EXPECT_TRUE(recorded == data) << recorded.size();
  // The device is expected to send exactly one NPA packet with the class bytes 0x05, 0x01 over the
  // whole job.
  EXPECT_EQ(npaOfClassCount(0x05, 0x01), 1u);
  d->closePort();
}

TEST_F(WriteBehindTest, FullBufferAgainstAStalledPrinterReportsNothingWrittenAfterFiveSeconds) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  tarnsim::Faults stalled;
  // A drop count this large keeps every data packet from getting through for the rest of the test.
  stalled.dropData = 1000000;
  setFaults(kAdapter, stalled);
  const Bytes block = pattern(10000);
  DWORD written = 0;
  // Thirty-five blocks, 350000 bytes, are each accepted in full within a second. The 36th finds
  // the buffer full and must block for about four seconds before reporting nothing written.
  for (int i = 0; i < 35; ++i) {   // 350 000 bytes wait: the buffer is full
    auto start = Clock::now();
    ASSERT_EQ(d->write(block.data(), 10000, &written), ERROR_SUCCESS);
    ASSERT_EQ(written, 10000u) << i;
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(1)) << i;
  }
  auto start = Clock::now();
  ASSERT_EQ(d->write(block.data(), 10000, &written), ERROR_SUCCESS);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(written, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(3900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
  setFaults(kAdapter, {});
  start = Clock::now();
  d->stopPrint();
  // Once the faults are cleared, stopPrint must drain the queued bytes and return within 20 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  d->closePort();
}

TEST_F(WriteBehindTest, EndOfJobMarkerSwitchesToFinishingAtOnce) {
  auto d = device();
  MWOComponent buffer(d.get());
  Bytes data = pattern(3000);
  // The marker fills the last 8 bytes of the 3000. The first write covers only bytes 0 to 1999, so
  // the marker arrives with the second write.
  std::copy(kEojMarker.begin(), kEojMarker.end(), data.end() - 8);
  DWORD written = 0;
  buffer.mwoWriteData(data.data(), 2000, &written);
  EXPECT_FALSE(buffer.finishing());
  buffer.mwoWriteData(data.data() + 2000, 1000, &written);
  EXPECT_TRUE(buffer.finishing());
  EXPECT_TRUE(buffer.endOfJobSeen());
  // The alternative closing pattern: bytes 0, 1, 3 and 4 are 00 06 05 01.
  EXPECT_TRUE(endsJob({0x00, 0x06, 0x77, 0x05, 0x01, 0x00, 0x00, 0x00}));
  // Byte 2 is not compared, so 0x77 passes. Changing byte 4 from 0x01 to 0x02 fails.
  EXPECT_FALSE(endsJob({0x00, 0x06, 0x77, 0x05, 0x02, 0x00, 0x00, 0x00}));
}

TEST_F(WriteBehindTest, ShortFinalWriteUpdatesOnlyTheFrontOfTheLastBytes) {
  auto d = device();
  MWOComponent buffer(d.get());
  const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  DWORD written = 0;
  buffer.mwoWriteData(first.data(), 10, &written);
  const Bytes last = {0xAA, 0xBB};
  buffer.mwoWriteData(last.data(), 2, &written);
  EXPECT_EQ(written, 2u);
  // After the 10-byte write the last 8 bytes are 3..10. The 2-byte write replaces only positions 0
  // and 1, which leaves AA BB 5 6 7 8 9 10.
  EXPECT_EQ(d->lastDataBytes(), (std::array<BYTE, 8>{0xAA, 0xBB, 5, 6, 7, 8, 9, 10}));
}

TEST_F(WriteBehindTest, FlushDiscardsOnlyAnEndedJob) {
  auto d = device();   // never opened: nothing the buffer sends is acknowledged
  MWOComponent buffer(d.get());
  const Bytes block = pattern(5000);
  DWORD written = 0;
  buffer.mwoWriteData(block.data(), 5000, &written);
  // A flush before the end of the job keeps all 5000 queued bytes and does not cancel.
  buffer.flushBuffer();
  EXPECT_FALSE(buffer.cancelled());
  EXPECT_EQ(buffer.queuedBytes(), 5000u);
  buffer.markEndOfJob(true);
  // After markEndOfJob(true), the same flush discards the queue and cancels the buffer.
  buffer.flushBuffer();
  EXPECT_TRUE(buffer.cancelled());
  EXPECT_EQ(buffer.queuedBytes(), 0u);
  // A cancelled buffer takes nothing more.
  buffer.mwoWriteData(block.data(), 5000, &written);
  EXPECT_EQ(written, 0u);
  auto start = Clock::now();
  buffer.printLastBuffer();   // the thread has stopped: returns at once
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// The drain at the end of a job ends when the printer takes nothing for the
// stall time, and at once when the channel is lost.
TEST_F(WriteBehindTest, DrainAtTheEndOfTheJobIsBounded) {
  {
    // The device is not open, so each send fails. The drain must give up after at least
    // drainStallMs but within 10 s, and leave the queue empty.
    auto d = device();   // not open: every write fails
    MWOComponent buffer(d.get());
    DWORD written = 0;
    buffer.mwoWriteData(pattern(5000).data(), 5000, &written);
    buffer.markEndOfJob(true);
    auto start = Clock::now();
    buffer.printLastBuffer();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(services->drainStallMs));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(buffer.queuedBytes(), 0u);
    // This device is removed from the store before the second block builds another under the same
    // handle.
    store.remove(kHandle);
  }
  {
    auto d = device();
    ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
    tarnsim::Faults off;
    off.silent = true;
    setFaults(kAdapter, off);
    MWOComponent buffer(d.get());
    DWORD written = 0;
    buffer.mwoWriteData(pattern(5000).data(), 5000, &written);
    buffer.markEndOfJob(true);
    // With the stall raised to 60 s, only the channel loss from startRecovery can end the drain
    // within the 5 s checked below.
    services->drainStallMs = 60000;
    d->startRecovery();   // what a missed keep-alive does
    auto start = Clock::now();
    buffer.printLastBuffer();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    setFaults(kAdapter, {});
    d->closePort();
  }
}

}  // namespace
}  // namespace qul::nettest
