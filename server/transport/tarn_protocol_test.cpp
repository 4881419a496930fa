/*
 * Exercises TarnProtocol between a FakeWire below and a RecordingChannel above. Each test installs
 * a responder lambda that looks at a sent packet and may feed answers back through acceptData. It
 * then checks the packets sent, picked out by the type word, and what reached the top. The fixture
 * cuts every timeout to 100 ms and gives the protocol its own keep-alive timer, so keep-alives
 * happen only when a test calls keepAlive. A final test runs a real KeepAliveTimer with two
 * registered channels.
 */
#include "server/transport/tarn_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/transport/tarn_visitor.h"
#include "server/transport/tarn_wire.h"
#include "tests/doubles/test_channels.h"

namespace qul::transport {
namespace {

using doubles::Bytes;
using doubles::FakeWire;
using doubles::RecordingChannel;

// Builds the raw bytes of a packet with tarnwire::makePacket, so expected and delivered packets
// share the protocol's own encoding.
Bytes packet(WORD type, BYTE seq, const Bytes& payload = {}) {
  Packet p = tarnwire::makePacket(type, seq, payload.data(), payload.size());
  return Bytes(p.data(), p.data() + p.size());
}

// Lays out a status reply as the protocol reads it: the body starts at packet offset 14, so the
// MAC lands at 14, the owner at 26 and the nickname at 34. `block`, the device status, lands at 50
// (kStatusBodyOffset).
Bytes statusReply(DWORD owner, const std::string& nick, const Bytes& block) {
  Bytes body(36, 0);
  const BYTE mac[6] = {0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  std::memcpy(body.data(), mac, 6);
  tarnwire::putDword(body.data() + 12, owner);
  std::memcpy(body.data() + 20, nick.data(), nick.size());
  body.insert(body.end(), block.begin(), block.end());
  return packet(tarnwire::kStatusReply, 0, body);
}

// Reads the type word big-endian from bytes 4 and 5, right after the HBN1 mark.
WORD typeOf(const Bytes& b) { return tarnwire::getWord(b.data() + 4); }

class TarnProtocolTest : public ::testing::Test {
 protected:
  TarnProtocolTest() {
    ::setenv("QUL_INTERFACES", "127.0.0.1/8,10.1.0.7/16", 1);
    auto w = std::make_unique<FakeWire>();
    wire = w.get();
    TarnProtocol::Timing t;
    // Each failing case waits out one timeout, so 100 ms keeps the suite quick.
    t.openTimeoutMs = 100;
    t.ackTimeoutMs = 100;
    t.keepAliveAckTimeoutMs = 100;
    t.timer = &timer;
    protocol = std::make_unique<TarnProtocol>(std::move(w), t);
    // The wire hands received packets to the protocol, and the protocol hands deliveries and
    // alerts to `top`. Both links must be set before the first packet moves.
    wire->setUpper(protocol.get());
    protocol->setUpper(&top);
  }
  ~TarnProtocolTest() override { ::unsetenv("QUL_INTERFACES"); }

  // Feeds bytes to the protocol as if they had arrived from the adapter.
  void deliver(const Bytes& b) {
    Packet p(b.data(), b.size());
    protocol->acceptData(p);
  }
  // The adapter acknowledges every data packet with the given outcome.
  void answerData(WORD answerType, int sequenceOffset = 0) {
    // Only data packets (type kData) are answered, with the sent sequence byte plus
    // `sequenceOffset`, wrapping in a BYTE: offset -1 on sequence 1 answers 0. The answer type
    // 0xFFFF matches no packet type, so such an answer acknowledges nothing.
    wire->responder = [this, answerType, sequenceOffset](const Bytes& sent) {
      if (typeOf(sent) == tarnwire::kData) deliver(packet(answerType, static_cast<BYTE>(sent[6] + sequenceOffset)));
    };
  }
  std::vector<Bytes> sentOfType(WORD type) {
    std::vector<Bytes> out;
    for (const Bytes& b : wire->sent()) {
      if (typeOf(b) == type) out.push_back(b);
    }
    return out;
  }

  KeepAliveTimer timer{3600000};   // never ticks by itself; the tests call keepAlive
  RecordingChannel top;
  FakeWire* wire = nullptr;
  std::unique_ptr<TarnProtocol> protocol;
};

TEST_F(TarnProtocolTest, WriteChunksAndSequences) {
  answerData(tarnwire::kAck);
  struct Case {
    DWORD length;
    std::vector<std::size_t> chunks;
  } cases[] = {{0, {}}, {1, {1}}, {1400, {1400}}, {1401, {1400, 1}}, {2801, {1400, 1400, 1}}};
  // Numbering runs on across cases: the 0, 1, 1400, 1401 and 2801 byte writes send 0, 1, 1, 2 and
  // 3 chunks, numbered 1 to 7 in order.
  BYTE expected = 1;
  for (const Case& c : cases) {
    std::size_t before = sentOfType(tarnwire::kData).size();
    Bytes data(c.length);
    // Neighbouring bytes differ (i*7), so a chunk cut at the wrong place or joined out of order
    // fails the final comparison.
    for (DWORD i = 0; i < c.length; ++i) data[i] = static_cast<BYTE>(i * 7);
    DWORD written = 12345;
    EXPECT_EQ(protocol->write(data.data(), c.length, &written), ERROR_SUCCESS);
    EXPECT_EQ(written, c.length);
    auto sent = sentOfType(tarnwire::kData);
    ASSERT_EQ(sent.size() - before, c.chunks.size()) << c.length;
    Bytes joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const Bytes& s = sent[before + i];
      // Each chunk is a 14-byte header plus its bytes, with its own length in the length word at
      // offset 12.
      EXPECT_EQ(s.size(), 14 + c.chunks[i]);
      EXPECT_EQ(tarnwire::getWord(s.data() + 12), c.chunks[i]);
      EXPECT_EQ(s[6], expected++);
      joined.insert(joined.end(), s.begin() + 14, s.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST_F(TarnProtocolTest, SequenceWrapsFrom255To0) {
  answerData(tarnwire::kAck);
  const BYTE one = 0x42;
  DWORD written = 0;
  // Starting at 1, write 255 uses number 255, write 256 wraps to 0 and write 257 uses 1, which
  // leaves 2 for the next write.
  for (int i = 0; i < 257; ++i) protocol->write(&one, 1, &written);
  auto sent = sentOfType(tarnwire::kData);
  ASSERT_EQ(sent.size(), 257u);
  EXPECT_EQ(sent[254][6], 255);
  EXPECT_EQ(sent[255][6], 0);
  EXPECT_EQ(sent[256][6], 1);
  EXPECT_EQ(protocol->sequenceNumber(), 2);
}

TEST_F(TarnProtocolTest, WriteStopsAtTheFirstUnacknowledgedChunk) {
  struct Case {
    const char* what;
    WORD answer;
    int offset;
  } cases[] = {
      {"negative acknowledgement", tarnwire::kNack, 0},
      {"acknowledgement of the previous packet", tarnwire::kAck, -1},
      {"acknowledgement of another packet", tarnwire::kAck, 5},
      {"no answer", 0xFFFF, 0},
  };
  // In every case the first 1400-byte chunk of 3000 goes unacknowledged, so nothing counts as
  // written, yet write still returns success. The sequence staying at 1 through all four cases
  // shows a failed chunk does not use up its number.
  for (const Case& c : cases) {
    answerData(c.answer, c.offset);
    Bytes data(3000, 1);
    DWORD written = 99;
    EXPECT_EQ(protocol->write(data.data(), 3000, &written), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(written, 0u) << c.what;
  }
  EXPECT_EQ(protocol->sequenceNumber(), 1);
}

TEST_F(TarnProtocolTest, NegativeAcknowledgementEndsTheWriteAtOnce) {
  auto w = std::make_unique<FakeWire>();
  FakeWire* slowWire = w.get();
  TarnProtocol::Timing t;
  t.ackTimeoutMs = 60000;
  t.timer = &timer;
  TarnProtocol slow(std::move(w), t);
  // Chunk 1 is acknowledged and chunk 2 refused. With a 60 s acknowledgement timeout, finishing in
  // under 30 s shows the refusal, not the timeout, ends the wait, and only the first 1400 bytes
  // count.
  slowWire->responder = [&](const Bytes& sent) {
    Packet p(packet(sent[6] == 2 ? tarnwire::kNack : tarnwire::kAck, sent[6]).data(), 14);
    slow.acceptData(p);
  };
  Bytes data(5000, 3);
  DWORD written = 0;
  auto start = std::chrono::steady_clock::now();
  slow.write(data.data(), 5000, &written);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(written, 1400u);
  EXPECT_LT(elapsed, std::chrono::milliseconds(t.ackTimeoutMs / 2));
}

TEST_F(TarnProtocolTest, OpenResults) {
  struct Case {
    const char* what;
    int reply;      // 0 none, 1 status reply naming `owner`, 2 a garbled short one, 3 short then valid
    DWORD owner;
    DWORD sendError;
    DWORD rc;
  } cases[] = {
      {"this host", 1, 0x7F000001, 0, ERROR_SUCCESS},
      {"this host's second card", 1, 0x0A010007, 0, ERROR_SUCCESS},
      {"another host", 1, 0x0A090909, 0, ERROR_BUSY},
      {"silence", 0, 0, 0, ERROR_NOT_FOUND},
      {"send error", 0, 0, 10051, 10051},
      // A reply too short to name an owner says nothing: the open waits on.
      {"only a short reply", 2, 0, 0, ERROR_NOT_FOUND},
      {"a short reply, then a valid one", 3, 0x7F000001, 0, ERROR_SUCCESS},
  };
  // The cases run in turn on one protocol, so each open starts from whatever the previous case
  // left. The sequence check shows that no open, whatever its outcome, moves the data numbering.
  for (const Case& c : cases) {
    wire->sendError = c.sendError;
    wire->responder = [&](const Bytes& sent) {
      if (typeOf(sent) != tarnwire::kOpen) return;
      // Holds 30 payload bytes, six fewer than the 36 that statusReply writes before any device
      // status. Case 3 sends it ahead of a valid reply to show it is passed over rather than
      // ending the wait.
      if (c.reply >= 2) deliver(packet(tarnwire::kStatusReply, 0, Bytes(30, 0)));
      if (c.reply == 1 || c.reply == 3) deliver(statusReply(c.owner, "K31", {}));
    };
    EXPECT_EQ(protocol->open(), c.rc) << c.what;
    EXPECT_EQ(protocol->sequenceNumber(), 1) << c.what;
  }
}

TEST_F(TarnProtocolTest, StatusReplyGoesUpAsPayload) {
  // Delivered while no open waits, a status reply still goes up, with its nickname as text and the
  // bytes from offset 50 as payload.
  deliver(statusReply(0x0A090909, "K31-office", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x00}));
  deliver(packet(tarnwire::kStatusReply, 0, Bytes(20, 0)));   // too short for a status reply
  auto got = top.packets();
  // The reply with a 20-byte payload is dropped, so only one packet reaches the top.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].status);
  EXPECT_EQ(got[0].text, "K31-office");
  EXPECT_EQ(got[0].bytes, (Bytes{0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x00}));
}

// The adapter sends a data packet again when our acknowledgement is lost:
// the repeat is acknowledged again but delivered once. The same bytes under
// the next number, or other bytes under the same number, are new packets.
TEST_F(TarnProtocolTest, RepeatedAdapterDataIsDeliveredOnce) {
  const Bytes reply = {0xA5, 0x00, 0x03, 0x50, 0x05, 0x02};
  deliver(packet(tarnwire::kAdapterData, 7, reply));
  deliver(packet(tarnwire::kAdapterData, 7, reply));   // the repeat
  deliver(packet(tarnwire::kAdapterData, 8, reply));   // a new reply with the same bytes
  deliver(packet(tarnwire::kAdapterData, 8, {0xA5, 0x00, 0x03, 0x50, 0x05, 0x01}));
  // Every delivery is acknowledged, the repeat included, but only the repeat at sequence 7 is held
  // back from the top: 4 acknowledgements, 3 deliveries.
  EXPECT_EQ(sentOfType(tarnwire::kHostAck).size(), 4u);
  EXPECT_EQ(top.packets().size(), 3u);
  // A reopened adapter numbers afresh: its first packet is never a repeat.
  wire->responder = [&](const Bytes& sent) {
    if (typeOf(sent) == tarnwire::kOpen) deliver(statusReply(0x7F000001, "K31", {}));
  };
  ASSERT_EQ(protocol->open(), ERROR_SUCCESS);
  // Counted after the open because the status reply answering it also goes up to `top`.
  const std::size_t afterOpen = top.packets().size();
  deliver(packet(tarnwire::kAdapterData, 8, {0xA5, 0x00, 0x03, 0x50, 0x05, 0x01}));
  EXPECT_EQ(top.packets().size(), afterOpen + 1);
  protocol->close();
}

TEST_F(TarnProtocolTest, AdapterDataIsAcknowledgedAndPassedUp) {
  deliver(packet(tarnwire::kAdapterData, 7, {0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}));
  deliver(packet(tarnwire::kAdapterData, 8));           // empty: acknowledged only
  deliver(Bytes{'H', 'B', 'N', '1', 0x00});             // shorter than a header: ignored
  auto acks = sentOfType(tarnwire::kHostAck);
  // The 5-byte packet has no full header and gets no acknowledgement. Each acknowledgement carries
  // the sequence of the packet it answers in byte 6.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0][6], 7);
  EXPECT_EQ(acks[1][6], 8);
  auto got = top.packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].status);
  EXPECT_EQ(got[0].bytes, (Bytes{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}));
}

TEST_F(TarnProtocolTest, KeepAliveAcknowledgements) {
  struct Case {
    const char* what;
    WORD answer;
    int offset;
    int alertsAfterThree;
  } cases[] = {
      {"acknowledged with its own number", tarnwire::kAck, 0, 0},
      {"unanswered", 0xFFFF, 0, 2},            // the second and the third miss each send an alert
      {"acknowledged with the previous number", tarnwire::kAck, -1, 0},   // and the count starts again
      {"refused", tarnwire::kNack, 0, 2},
  };
  int alertsBefore = 0;
  for (const Case& c : cases) {
    wire->responder = [&](const Bytes& sent) {
      // A keep-alive is a data packet with no payload, 14 bytes, which tells it apart from user
      // data. Cases with answer 0xFFFF are left unanswered.
      if (typeOf(sent) == tarnwire::kData && sent.size() == 14 && c.answer != 0xFFFF) {
        deliver(packet(c.answer, static_cast<BYTE>(sent[6] + c.offset)));
      }
    };
    for (int i = 0; i < 3; ++i) protocol->keepAlive();
    EXPECT_EQ(top.alerts() - alertsBefore, c.alertsAfterThree) << c.what;
    alertsBefore = top.alerts();
    EXPECT_EQ(protocol->sequenceNumber(), 1) << c.what;   // a keep-alive never advances it
  }
  // Four cases of three keep-alives each give 12 empty data packets.
  auto keepAlives = sentOfType(tarnwire::kData);
  ASSERT_EQ(keepAlives.size(), 12u);
  EXPECT_EQ(keepAlives[0].size(), 14u);
}

TEST_F(TarnProtocolTest, CloseSendsAndResets) {
  answerData(tarnwire::kAck);
  Bytes data(10, 0);
  DWORD written = 0;
  // One 10-byte write uses number 1. Close then sends one close packet and puts the numbering back
  // to 1.
  protocol->write(data.data(), 10, &written);
  EXPECT_EQ(protocol->sequenceNumber(), 2);
  EXPECT_EQ(protocol->close(), ERROR_SUCCESS);
  EXPECT_EQ(sentOfType(tarnwire::kClose).size(), 1u);
  EXPECT_EQ(protocol->sequenceNumber(), 1);
}

TEST(KeepAliveTimer, CallsDueChannelsAndStopsCalling) {
  struct Counter : public doubles::RecordingChannel {
    std::atomic<int> calls{0};
    void keepAlive() override {
      ++calls;
      Packet p(std::size_t{1}, BYTE{0});
      acceptData(p);   // wakes the waiting test
    }
  } a, b;
  // A 10 ms ticker, with `a` due every 20 ms and `b` every 1000000 ms: `a` must be called at least
  // three times and `b` never, and `a` gets no calls after it is unregistered.
  KeepAliveTimer timer(10);
  DWORD idA = timer.registerChannel(&a, 20);
  DWORD idB = timer.registerChannel(&b, 1000000);
  EXPECT_NE(idA, idB);
  ASSERT_TRUE(a.waitUntil([&] { return a.packetCount() >= 3; }));
  timer.unregisterChannel(idA);
  int after = a.calls;
  timer.touch(idB);
  timer.unregisterChannel(idB);
  timer.stop();
  EXPECT_EQ(a.calls, after);
  EXPECT_EQ(b.calls, 0);
}

}  // namespace
}  // namespace qul::transport
