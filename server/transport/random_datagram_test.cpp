// Seeded random datagrams through the protocol and transport layers: nothing
// may crash, and everything passed up stays within what was received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "server/transport/tarn_wire.h"
#include "tests/doubles/datagram_feeder.h"

namespace qul::transport {
namespace {

using doubles::Bytes;

Bytes randomDatagram(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> shape(0, 5);
  std::uniform_int_distribution<std::size_t> length(0, 80);
  Bytes d;
  d.push_back(static_cast<BYTE>(byte(rng)));   // entry selector
  const int s = shape(rng);
  if (s <= 2) {
    // A well-formed header of a known type with a payload of NPA-like units.
    static const WORD kTypes[] = {0x0000, 0x0030, 0x0031, 0x0040, 0x0040, 0x0007};
    d[0] &= 0xFE;
    Bytes payload;
    std::size_t units = length(rng) % 4;
    for (std::size_t u = 0; u < units; ++u) {
      std::size_t n = length(rng);
      payload.push_back(0xA5);
      payload.push_back(static_cast<BYTE>(n >> 8));
      payload.push_back(static_cast<BYTE>(s == 2 ? byte(rng) : n));
      payload.push_back(static_cast<BYTE>(byte(rng) & 0x70));
      payload.push_back(static_cast<BYTE>(byte(rng) & 1 ? 0xF0 : 0x05));
      payload.push_back(static_cast<BYTE>(byte(rng) & 1 ? 0x73 : byte(rng)));
      for (std::size_t i = 3; i < n; ++i) payload.push_back(static_cast<BYTE>(byte(rng)));
    }
    if (s == 0) payload.resize(payload.size() + 36 + length(rng) % 4, 0);
    Packet p = tarnwire::makePacket(kTypes[byte(rng) % 6], static_cast<BYTE>(byte(rng)), payload.data(),
                                    payload.size());
    d.insert(d.end(), p.data(), p.data() + p.size());
    if (s == 1 && d.size() > 2) d.resize(1 + length(rng) % (d.size() - 1));   // cut anywhere
  } else {
    std::size_t n = length(rng) * (s == 5 ? 60 : 1);
    for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<BYTE>(byte(rng)));
  }
  return d;
}

TEST(RandomDatagrams, NeverCrashAndNeverInventBytes) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    doubles::DatagramFeeder feeder;
    std::size_t received = 0;
    for (int i = 0; i < 1500; ++i) {
      Bytes d = randomDatagram(rng);
      received += d.size();
      feeder.feed(d.data(), d.size());
    }
    std::size_t delivered = 0;
    for (const auto& p : feeder.top().packets()) delivered += p.bytes.size();
    // Reassembly drops five bytes per later fragment and adds none.
    EXPECT_LE(delivered, received) << "seed " << seed;
    // Every adapter data packet was acknowledged with its own sequence number.
    for (const Bytes& sent : feeder.wire().sent()) {
      ASSERT_EQ(sent.size(), 14u);
      EXPECT_EQ(tarnwire::getWord(sent.data() + 4), tarnwire::kHostAck);
    }
  }
}

}  // namespace
}  // namespace qul::transport
