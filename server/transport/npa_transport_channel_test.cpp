/*
 * Exercises NpaTransportChannel with no lower channel, recording what reaches a RecordingChannel
 * set above it. One table-driven test feeds datagram sequences and compares the delivered bytes
 * and status flags for splitting, reassembly, interleaved alerts, status pass-through, clamped
 * lengths and zero lengths. Separate tests check that split units keep the sender, that an
 * overlong message and its tail are dropped, that an empty fragment does not shrink a message, and
 * that a missing upper channel is tolerated.
 */
#include "server/transport/npa_transport_channel.h"

#include <gtest/gtest.h>

#include "tests/doubles/test_channels.h"

namespace qul::transport {
namespace {

using doubles::Bytes;
using doubles::RecordingChannel;

struct Datagram {
  Bytes bytes;
  bool status = false;
};

struct Expected {
  Bytes bytes;
  bool status = false;
};

class NpaTransportChannelTest : public ::testing::Test {
 protected:
  // Built without a lower channel, so only the upward path is exercised.
  NpaTransportChannelTest() : channel(nullptr) { channel.setUpper(&top); }
  void feed(const Datagram& d, DWORD peer = 0x7F010005) {
    Packet p(d.bytes.data(), d.bytes.size());
    p.setStatusPayload(d.status);
    p.setPeer(peer, 38184);
    channel.acceptData(p);
  }
  RecordingChannel top;
  NpaTransportChannel channel;
};

// Test units are A5, a two-byte length counting from byte 3, a flag byte (0x70 when more follows,
// 0x50 on the last) and a class byte (0xF0 on the alert fragments, 0x05 or 0x03 on replies).
TEST_F(NpaTransportChannelTest, SplitsAndReassembles) {
  const Bytes f1 = {0xA5, 0x00, 0x05, 0x70, 0x05, 0x00, 0x01, 0x02};
  const Bytes f2 = {0xA5, 0x00, 0x04, 0x70, 0x05, 0x03, 0x04};
  const Bytes f3 = {0xA5, 0x00, 0x03, 0x50, 0x05, 0x05};
  // f1 kept whole, then 03 04 from f2 and 05 from f3: length 5 + 2 + 1 = 8, with f3's flag 0x50.
  const Bytes reply3 = {0xA5, 0x00, 0x08, 0x50, 0x05, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes a1 = {0xA5, 0x00, 0x04, 0x70, 0xF0, 0x73, 0x01};
  const Bytes a2 = {0xA5, 0x00, 0x04, 0x50, 0xF0, 0x73, 0x09};
  // a1 kept whole plus 73 09 from a2: length 4 + 2 = 6.
  const Bytes alert = {0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x01, 0x73, 0x09};
  struct Case {
    const char* what;
    std::vector<Datagram> in;
    std::vector<Expected> out;
  } cases[] = {
      {"two replies in one datagram",
       {{{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04, 0xA5, 0x00, 0x05, 0x50, 0x05, 0x00, 0x01, 0x02}}},
       {{{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}}, {{0xA5, 0x00, 0x05, 0x50, 0x05, 0x00, 0x01, 0x02}}}},
      {"reply in three fragments", {{f1}, {f2}, {f3}}, {{reply3}}},
      {"fragments packed into one datagram", {{[&] { Bytes b = f1; b.insert(b.end(), f2.begin(), f2.end());
                                                     // The three fragments in one datagram must give the
                                                     // same reply3 as when they arrive separately.
                                                     b.insert(b.end(), f3.begin(), f3.end()); return b; }()}},
       {{reply3}}},
      {"alert between reply fragments", {{f1}, {a1}, {f2}, {a2}, {f3}}, {{alert}, {reply3}}},
      {"status payload is never split",
       {{{0x40, 0xE0, 0xA5, 0x00, 0x01, 0xA5, 0x00, 0x00}, true}},
       {{{0x40, 0xE0, 0xA5, 0x00, 0x01, 0xA5, 0x00, 0x00}, true}}},
      {"leading bytes up to the next start byte",
       {{{0x41, 0x42, 0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}}},
       {{{0x41, 0x42}}, {{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}}}},
      {"length beyond the datagram is cut", {{{0xA5, 0x00, 0x10, 0x50, 0x03}}}, {{{0xA5, 0x00, 0x10, 0x50, 0x03}}}},
      {"zero length field", {{{0xA5, 0x00, 0x00, 0xA5, 0x00, 0x00}}}, {{{0xA5, 0x00, 0x00}}, {{0xA5, 0x00, 0x00}}}},
  };
  // A fresh channel for each case keeps pending reassembly from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingChannel fresh;
    NpaTransportChannel npa(nullptr);
    npa.setUpper(&fresh);
    for (const Datagram& d : c.in) {
      Packet p(d.bytes.data(), d.bytes.size());
      p.setStatusPayload(d.status);
      npa.acceptData(p);
    }
    auto got = fresh.packets();
    // A count mismatch stops the case before the element comparisons index past the end.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(hexText(got[i].bytes.data(), got[i].bytes.size()), hexText(c.out[i].bytes.data(), c.out[i].bytes.size()));
      EXPECT_EQ(got[i].status, c.out[i].status);
    }
  }
}

TEST_F(NpaTransportChannelTest, SplitPacketsKeepTheSender) {
  // Both units split from this datagram must keep the 0x7F010009 sender.
  feed({{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04, 0xA5, 0x00, 0x03, 0x50, 0x05, 0x00}}, 0x7F010009);
  auto got = top.packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peer, 0x7F010009u);
  EXPECT_EQ(got[1].peer, 0x7F010009u);
}

// The first fragment keeps 1400 bytes and each later one adds 1395, so the 46th append reaches
// 1400 + 46 × 1395 = 65570, past kMaxSize 65538. The remaining fragments are then discarded.
TEST_F(NpaTransportChannelTest, OverlongMessageIsDropped) {
  // 50 continuation fragments of 1400 bytes exceed what an NPA length can say.
  Bytes fragment(1400, 0x11);
  fragment[0] = 0xA5;
  fragment[1] = static_cast<BYTE>((1400 - 3) >> 8);
  fragment[2] = static_cast<BYTE>(1400 - 3);
  fragment[3] = 0x70;
  fragment[4] = 0x05;
  for (int i = 0; i < 50; ++i) feed({fragment});
  // Flag 0x50 marks this as the last fragment: it ends discarding and is dropped itself, so only
  // next is delivered.
  feed({{0xA5, 0x00, 0x03, 0x50, 0x05, 0x02}});   // ends the dropped message
  const Bytes next = {0xA5, 0x00, 0x03, 0x50, 0x05, 0x03};
  feed({next});
  auto got = top.packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, next);
}

TEST_F(NpaTransportChannelTest, TinyFragmentsNeverShrinkTheMessage) {
  feed({{0xA5, 0x00, 0x04, 0x70, 0xF0, 0x73, 0x01}});   // alert, more to come
  // Four bytes is under the five-byte header, so append adds nothing and the length stays 4 until
  // the last fragment adds 2.
  feed({{0xA5, 0x00, 0x01, 0x20}});                     // 4 bytes: an alert fragment carrying nothing
  feed({{0xA5, 0x00, 0x04, 0x50, 0xF0, 0x73, 0x09}});   // the last fragment
  auto got = top.packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x01, 0x73, 0x09}));
}

// Data with no upper channel is dropped, and open has no lower channel to reach.
TEST(NpaTransportChannel, WithoutUpperNothingBreaks) {
  NpaTransportChannel npa(nullptr);
  Packet p(Bytes{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}.data(), 6);
  npa.acceptData(p);
  EXPECT_EQ(npa.open(), ERROR_NOT_FOUND);
}

}  // namespace
}  // namespace qul::transport
