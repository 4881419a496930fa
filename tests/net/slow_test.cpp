// The protocol's real time constants against the simulator.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/net/sim_fixture.h"

namespace qul::nettest {
namespace {

class SlowStackTest : public SimFixture {};

// The first 1400-byte chunk goes out with no fault. Only the next write meets the lost
// acknowledgement. That write must wait out the default acknowledgement timeout, checked against
// 3900 ms to allow timer slack, and then report zero bytes written while still returning success.
TEST_F(SlowStackTest, LostAcknowledgementEndsTheWriteAfterFourSeconds) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  tarnsim::Faults f;
  f.loseAcks = 1;
  Bytes data(4200, 0x33);
  DWORD written = 0;
  ASSERT_EQ(s->send(data.data(), 1400, &written), ERROR_SUCCESS);
  ASSERT_TRUE(sim->setFaults(kAdapter, f));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s->send(data.data() + 1400, 2800, &written), ERROR_SUCCESS);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(written, 0u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
  s->close();
}

// No adapter is configured at kNobody, so open waits the whole default open timeout before failing
// with ERROR_NOT_FOUND.
TEST_F(SlowStackTest, OpenOfASilentAddressGivesUpAfterFourSeconds) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kNobody, &top, {});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->open(), ERROR_NOT_FOUND);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
}

}  // namespace
}  // namespace qul::nettest
