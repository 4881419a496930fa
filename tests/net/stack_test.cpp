// The whole channel stack against the adapter simulator over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <set>
#include <thread>

#include "server/transport/npa_translator.h"
#include "server/transport/tarn_visitor.h"
#include "server/transport/udp_socket.h"
#include "tests/net/sim_fixture.h"

namespace qul::nettest {
namespace {

// Byte i is (131*i + i/977) mod 256: i=1 gives 131 and i=2 gives 6. The i/977 term changes every
// 977 bytes, so chunks at the same offset modulo 256 do not all carry the same bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 131 + i / 977) & 0xFF);
  return b;
}

// Only the open and acknowledgement waits are cut to 400 ms, so held, silent or faulted cases end
// quickly; every other Timing field keeps its default.
TarnProtocol::Timing quick() {
  TarnProtocol::Timing t;
  t.openTimeoutMs = 400;
  t.ackTimeoutMs = 400;
  return t;
}

// If translation fails, EXPECT_EQ records the failure but the function still returns whatever
// bytes the command holds.
Bytes command(const char* name) {
  NpaCommand c(name);
  EXPECT_EQ(NpaTranslator::translate(c), ERROR_SUCCESS);
  return c.bytes;
}

class StackTest : public SimFixture {};

// 1 MiB is 1048576 bytes. In 1400-byte chunks that is (1048576+1399)/1400 = 749 chunks: 748 full
// ones and a last one of 1048576 - 748*1400 = 1376 bytes, which the loop checks through
// data.size() % 1400.
TEST_F(StackTest, OneMegabyteArrivesByteExactInSequencedChunks) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  const Bytes data = pattern(1 << 20);
  DWORD written = 0;
  ASSERT_EQ(s->send(data.data(), static_cast<DWORD>(data.size()), &written), ERROR_SUCCESS);
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(s->close(), ERROR_SUCCESS);

  Bytes recorded;
  ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
  EXPECT_TRUE(recorded == data) << "recorded " << recorded.size() << " bytes";
  tarnsim::AdapterStats st;
  ASSERT_TRUE(sim->stats(kAdapter, &st));
  ASSERT_EQ(st.dataSequences.size(), (data.size() + 1399) / 1400);
  for (std::size_t i = 0; i < st.dataSequences.size(); ++i) {
    // Data sequence numbers start at 1 and wrap at 256. The chunk at index 255 therefore carries
    // 0, and the check fails if the stack skips or resets the count.
    ASSERT_EQ(st.dataSequences[i], static_cast<BYTE>((i + 1) & 0xFF)) << i;
    ASSERT_EQ(st.dataSizes[i], i + 1 < st.dataSizes.size() ? 1400u : data.size() % 1400) << i;
  }
  EXPECT_EQ(st.duplicates, 0u);
  // The adapter may count the close only after close() has returned, so the test polls for up to
  // 20 s instead of reading the stats once.
  ASSERT_TRUE(sim->waitFor(kAdapter, [](const tarnsim::AdapterStats& a) { return a.closes == 1; }, 20000));
}

// A writer reads its own acknowledgements: whatever else the adapter sends
// meanwhile must still reach the user, once each and in order, and what comes
// after the write must be read again without a writer.
TEST_F(StackTest, AdapterDataDuringAWriteReachesTheUser) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  // Waiting for the open's status payload here fixes it as packet 0. It is erased later, so the
  // order comparison covers only the alerts.
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 1; }));   // the open's status payload
  // The write is 4 MiB so that it lasts long enough for many alerts to arrive while it is still
  // running.
  const Bytes data = pattern(4 << 20);
  std::atomic<bool> writing{true};
  DWORD written = 0;
  std::thread writer([&] {
    s->send(data.data(), static_cast<DWORD>(data.size()), &written);
    writing = false;
  });
  std::vector<Bytes> sent;
  auto alert = [&](BYTE n) {
    // The last two bytes are n and the running index. Each alert is therefore distinct, and a
    // lost, doubled or reordered delivery shows up in the byte-for-byte comparison. n is 1 during
    // the write and 2 after it.
    sent.push_back({0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, n, static_cast<BYTE>(sent.size())});
    EXPECT_TRUE(sim->sendData(kAdapter, sent.back()));
  };
  // Alerts are sent every 300 µs until the writer finishes or 200 have been sent, whichever comes
  // first.
  while (writing && sent.size() < 200) {
    alert(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  writer.join();
  EXPECT_EQ(written, data.size());
  alert(2);   // after the write: the receive thread reads again
  // The count is every alert sent plus the status payload from the open, which is still in top's
  // list.
  const std::size_t expected = sent.size() + 1;
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= expected; }, 5000))
      << top.packets().size() - 1 << " of " << sent.size() << " delivered";
  auto got = top.packets();
  got.erase(got.begin());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i].bytes, sent[i]) << i;
  Bytes recorded;
  ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
  EXPECT_TRUE(recorded == data);
  tarnsim::AdapterStats st;
  ASSERT_TRUE(sim->stats(kAdapter, &st));
  // The adapter must see at least one host acknowledgement for each alert, including those that
  // arrived while the writer was reading its own acknowledgements.
  EXPECT_GE(st.hostAcks.size(), sent.size());   // each acknowledged
  s->close();
}

TEST_F(StackTest, OpenResults) {
  struct Case {
    const char* address;
    DWORD rc;
  } cases[] = {{kAdapter, ERROR_SUCCESS}, {kHeld, ERROR_BUSY}, {kNobody, ERROR_NOT_FOUND}};
  for (const Case& c : cases) {
    RecordingChannel top;
    NpaTransportChannel* s = stack(c.address, &top, quick());
    EXPECT_EQ(s->open(), c.rc) << c.address;
  }
  tarnsim::AdapterStats st;
  ASSERT_TRUE(sim->stats(kAdapter, &st));
  // Only the kAdapter open succeeded, so the simulator records the loopback host as its owner.
  EXPECT_EQ(st.owner, "127.0.0.1");
}

TEST_F(StackTest, WriteEndsEarlyOnRefusedOrLostPackets) {
  struct Case {
    const char* what;
    tarnsim::Faults faults;
    bool retransmitted;   // the adapter took the chunk, only its acknowledgement was lost
  } cases[] = {
      {"negative acknowledgement", [] { tarnsim::Faults f; f.nackData = 1; return f; }(), false},
      {"lost acknowledgement", [] { tarnsim::Faults f; f.loseAcks = 1; return f; }(), true},
      {"lost data packet", [] { tarnsim::Faults f; f.dropData = 1; return f; }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before;
    tarnsim::AdapterStats was;
    // The simulator keeps its recording and counters across the loop's cases. Each case therefore
    // compares only what was added after this snapshot.
    ASSERT_TRUE(sim->recorded(kAdapter, &before) && sim->stats(kAdapter, &was));
    RecordingChannel top;
    NpaTransportChannel* s = stack(kAdapter, &top, quick());
    ASSERT_EQ(s->open(), ERROR_SUCCESS);
    const Bytes data = pattern(5000);
    DWORD written = 0;
    ASSERT_EQ(s->send(data.data(), 1400, &written), ERROR_SUCCESS);
    ASSERT_EQ(written, 1400u);
    setFaults(kAdapter, c.faults);
    // Only this second write meets the fault. It reports 0 written yet returns success, which
    // leaves the caller to resend from the same offset.
    ASSERT_EQ(s->send(data.data() + 1400, 3600, &written), ERROR_SUCCESS);
    EXPECT_EQ(written, 0u);
    // The caller sends the rest again, as the device does; nothing is lost or doubled.
    ASSERT_EQ(s->send(data.data() + 1400, 3600, &written), ERROR_SUCCESS);
    EXPECT_EQ(written, 3600u);
    Bytes recorded;
    ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
    // Across the failed write and the resend, the bytes recorded since the snapshot must be
    // exactly the 5000 pattern bytes.
    EXPECT_TRUE(Bytes(recorded.begin() + static_cast<std::ptrdiff_t>(before.size()), recorded.end()) == data);
    tarnsim::AdapterStats st;
    ASSERT_TRUE(sim->stats(kAdapter, &st));
    // Only the lost-acknowledgement case makes the adapter receive the same chunk twice. A refused
    // or dropped chunk was never taken, so resending it is not a duplicate.
    EXPECT_EQ(st.duplicates - was.duplicates, c.retransmitted ? 1u : 0u);
    s->close();
    // The stack is destroyed here so that each case opens a fresh one.
    stacks.clear();
  }
}

TEST_F(StackTest, NegativeAcknowledgementEndsTheWriteAtOnce) {
  RecordingChannel top;
  TarnProtocol::Timing t;   // the real 4000 ms acknowledgement wait
  NpaTransportChannel* s = stack(kAdapter, &top, t);
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  tarnsim::Faults f;
  f.nackData = 1;
  setFaults(kAdapter, f);
  const Bytes data = pattern(3000);
  DWORD written = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s->send(data.data(), 3000, &written), ERROR_SUCCESS);
  // With default timing the acknowledgement wait is 4000 ms. Finishing in under 2000 ms shows that
  // the write ends on the negative acknowledgement itself and not on the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(t.ackTimeoutMs / 2));
  EXPECT_EQ(written, 0u);
}

TEST_F(StackTest, DuplicatedAndDelayedAnswersKeepTheStreamExact) {
  tarnsim::Faults f;
  f.duplicateAnswers = true;
  f.delayMs = 2;
  // The faults are set before the stack exists, so even the open's answer arrives duplicated and 2
  // ms late.
  setFaults(kAdapter, f);
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  const Bytes data = pattern(100000);
  DWORD written = 0;
  // 100000 bytes is 72 chunks: 71 of 1400 bytes and one of 600. Each duplicated answer must
  // neither shift nor repeat data in the recorded stream.
  ASSERT_EQ(s->send(data.data(), static_cast<DWORD>(data.size()), &written), ERROR_SUCCESS);
  EXPECT_EQ(written, data.size());
  Bytes recorded;
  ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
  EXPECT_TRUE(recorded == data);
}

TEST_F(StackTest, IdleChannelSendsKeepAlives) {
  // The timer ticks every 50 ms and the keep-alive period is 200 ms. Waiting for three keep-alives
  // therefore spans at least three periods.
  KeepAliveTimer timer(50);
  TarnProtocol::Timing t = quick();
  t.keepAlivePeriodMs = 200;
  t.timer = &timer;
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, t);
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  ASSERT_TRUE(sim->waitFor(kAdapter, [](const tarnsim::AdapterStats& a) { return a.keepAlives >= 3; }, 20000));
  // Keep-alives that are answered must raise no alert to the user.
  EXPECT_EQ(top.alerts(), 0);
  // Keep-alives neither advance nor disturb the data sequence.
  const Bytes data = pattern(3000);
  DWORD written = 0;
  ASSERT_EQ(s->send(data.data(), 3000, &written), ERROR_SUCCESS);
  EXPECT_EQ(written, 3000u);
  tarnsim::AdapterStats st;
  ASSERT_TRUE(sim->stats(kAdapter, &st));
  // 3000 bytes go out as chunks of 1400, 1400 and 200. Their sequence numbers must be 1, 2 and 3
  // even after several keep-alives, which shows that keep-alives take no data sequence numbers.
  EXPECT_EQ(st.dataSequences, (std::vector<std::uint8_t>{1, 2, 3}));
  s->close();
}

TEST_F(StackTest, MissedKeepAlivesReportTheChannelLost) {
  struct Case {
    const char* what;
    bool reboot;
  } cases[] = {{"adapter ignores keep-alives", false}, {"adapter rebooted", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A reboot at the start of each case clears whatever state the previous case left in the
    // adapter.
    ASSERT_TRUE(sim->reboot(kAdapter));
    KeepAliveTimer timer(50);
    TarnProtocol::Timing t = quick();
    t.keepAlivePeriodMs = 100;
    t.keepAliveAckTimeoutMs = 100;
    t.timer = &timer;
    RecordingChannel top;
    NpaTransportChannel* s = stack(kAdapter, &top, t);
    ASSERT_EQ(s->open(), ERROR_SUCCESS);
    // The channel is lost in one of two ways: the adapter reboots, or it ignores up to 1000
    // keep-alives. Either way, with a 100 ms period and a 100 ms answer wait, an alert must reach
    // the user.
    if (c.reboot) {
      ASSERT_TRUE(sim->reboot(kAdapter));
    } else {
      tarnsim::Faults f;
      f.ignoreKeepAlives = 1000;
      setFaults(kAdapter, f);
    }
    ASSERT_TRUE(top.waitUntil([&] { return top.alertCount() >= 1; }));
    tarnsim::AdapterStats st;
    ASSERT_TRUE(sim->stats(kAdapter, &st));
    EXPECT_GE(st.keepAlives, 2u);
    stacks.clear();
    // Faults are cleared after the stack is destroyed, so the next case starts against a
    // well-behaved adapter.
    setFaults(kAdapter, {});
  }
}

TEST_F(StackTest, RepliesAreReassembledAndSplit) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  DWORD written = 0;

  // A reply cut into continuation fragments arrives as one packet.
  tarnsim::Faults f;
  // An 8-byte fragment size makes the simulator cut its replies into continuation fragments, which
  // the stack must join into one packet.
  f.fragmentSize = 8;
  setFaults(kAdapter, f);
  Bytes start = command("Start Job");
  ASSERT_EQ(s->send(start.data(), static_cast<DWORD>(start.size()), &written), ERROR_SUCCESS);
  // The first packet up is the status payload of the open's reply.
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 2; }));
  auto got = top.packets();
  EXPECT_TRUE(got[0].status);
  got.erase(got.begin());
  const Bytes startReply = {0xA5, 0x00, 0x07, 0x50, 0x05, 0x00, 0x00, 0x01, 0x01, 0x00};
  EXPECT_EQ(hexText(got[0].bytes.data(), got[0].bytes.size()), hexText(startReply.data(), startReply.size()));
  // NPA_MATCH means that the reassembled packet is accepted as the reply to the Start Job command
  // that was sent.
  EXPECT_EQ(NpaTranslator::confirm(start.data(), start.size(), got[0].bytes.data(), got[0].bytes.size()), NPA_MATCH);
  setFaults(kAdapter, {});

  // Reply and alert fragments interleaved, each fragment in its own datagram.
  const Bytes r1 = {0xA5, 0x00, 0x05, 0x70, 0x03, 0x04, 0x70, 0x69};
  const Bytes a1 = {0xA5, 0x00, 0x04, 0x70, 0xF0, 0x73, 0x01};
  const Bytes r2 = {0xA5, 0x00, 0x04, 0x50, 0x03, 0x6E, 0x67};
  const Bytes a2 = {0xA5, 0x00, 0x04, 0x50, 0xF0, 0x73, 0x02};
  for (const Bytes& b : {r1, a1, r2, a2}) ASSERT_TRUE(sim->sendData(kAdapter, b));
  // Four packets: the open's status, the Start Job reply, and the reassembled reply and alert from
  // the interleaved fragments.
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 4; }));

  // Several NPA packets in one datagram: an alert bundled before the ping reply.
  ASSERT_TRUE(sim->bundleWithNextReply(kAdapter, {0xA5, 0x00, 0x04, 0x50, 0xF0, 0x73, 0x03}));
  Bytes ping = command("Ping");
  ASSERT_EQ(s->send(ping.data(), static_cast<DWORD>(ping.size()), &written), ERROR_SUCCESS);
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 6; }));

  got = top.packets();
  got.erase(got.begin());
  std::vector<std::string> hex;
  for (const auto& p : got) hex.push_back(hexText(p.bytes.data(), p.bytes.size()));
  // Once the status is erased, five packets remain. hex[0] is the Start Job reply checked above,
  // and the other four are checked by content here.
  ASSERT_EQ(hex.size(), 5u);
  EXPECT_EQ(hex[1], "A5000750030470696E67");       // the reply, whole
  EXPECT_EQ(hex[2], "A5000650F073017302");         // the alert, whole
  EXPECT_EQ(hex[3], "A5000450F07303");             // first packet of the shared datagram
  EXPECT_EQ(hex[4], "A5000750030470696E67");       // second packet of the shared datagram
  s->close();
}

TEST_F(StackTest, StatusDiscoveryAndAddressVisitors) {
  RecordingChannel top;
  // This stack is never opened: the status visitor works on an unopened stack.
  NpaTransportChannel* s = stack(kAdapter, &top, quick());
  StatusRequestVisitor status;
  ASSERT_EQ(s->acceptVisitor(&status), ERROR_SUCCESS);
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= 1; }));
  auto got = top.packets();
  EXPECT_TRUE(got[0].status);
  EXPECT_EQ(got[0].text, "K31-office");
  // The status packet carries the configured nickname as text and exactly the identification bytes
  // the fixture gave the adapter.
  EXPECT_EQ(got[0].bytes, tarnsim::identificationFor(0x04b80001));

  // A directed broadcast reaches both adapters of 127.1.0.0/16 and not the others' answers twice.
  RecordingChannel found;
  NpaTransportChannel* b = stack("127.1.255.255", &found, quick(), true);
  SearchEntry entry{inetAddr("127.1.0.0"), inetAddr("127.1.255.255"), inetAddr("255.255.0.0")};
  DiscoverVisitor discover(entry);
  ASSERT_EQ(b->acceptVisitor(&discover), ERROR_SUCCESS);
  ASSERT_TRUE(found.waitUntil([&] { return found.packetCount() >= 3; }));
  std::set<std::string> nicknames;
  for (const auto& p : found.packets()) {
    nicknames.insert(p.text);
    EXPECT_TRUE(p.status);
  }
  EXPECT_EQ(nicknames, (std::set<std::string>{"K31-office", "K31-lab", "K31-away"}));

  // Moving the adapter: it answers at its new address afterwards.
  SetAddressVisitor move(kAdapterMac, "127.1.0.50", "moved");
  ASSERT_EQ(b->acceptVisitor(&move), ERROR_SUCCESS);
  ASSERT_TRUE(sim->waitFor("127.1.0.50", [](const tarnsim::AdapterStats& a) { return a.setAddressCount == 1; },
                           20000));
  RecordingChannel moved;
  NpaTransportChannel* m = stack("127.1.0.50", &moved, quick());
  StatusRequestVisitor again;
  m->acceptVisitor(&again);
  ASSERT_TRUE(moved.waitUntil([&] { return moved.packetCount() >= 1; }));
  EXPECT_EQ(moved.packets()[0].text, "moved");
}

TEST_F(StackTest, JobCommandsAreAnswered) {
  RecordingChannel top;
  NpaTransportChannel* s = stack(kAdapter, &top, {});
  ASSERT_EQ(s->open(), ERROR_SUCCESS);
  struct Step {
    const char* name;
    DWORD confirm;   // NpaTranslator::confirm(command) of the reply
  } steps[] = {{"Start Job", 0}, {"End Job", 0}, {"Query Job", ERROR_WRONG_RESPONSE},
               {"Query Job", ERROR_WRONG_RESPONSE}, {"Query Job", 0}, {"Ping", 0}};
  // The count starts with the packets already delivered, that is, the open's status payload. Each
  // step then adds exactly one reply.
  std::size_t expected = top.packets().size();   // the status payload of the open
  for (const Step& step : steps) {
    NpaCommand c(step.name);
    ASSERT_EQ(NpaTranslator::translate(c), ERROR_SUCCESS);
    DWORD written = 0;
    ASSERT_EQ(s->send(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &written), ERROR_SUCCESS);
    ++expected;
    ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= expected; })) << step.name;
    auto reply = top.packets().back();
    // The reply is attached to the command so that confirm(c) checks the command against its own
    // answer.
    c.reply = std::make_unique<Packet>(reply.bytes.data(), reply.bytes.size());
    EXPECT_EQ(NpaTranslator::confirm(c), step.confirm) << step.name;
  }
  tarnsim::AdapterStats st;
  ASSERT_TRUE(sim->stats(kAdapter, &st));
  EXPECT_EQ(st.jobsStarted, 1u);
  EXPECT_EQ(st.jobsEnded, 1u);
  EXPECT_EQ(st.recordedBytes, 0u);   // NPA commands are not print data

  // Zero padding after a cut-off job: the printer answers with the job-cancel
  // resynchronisation alert once it has flushed the job.
  const Bytes zeros(1024, 0);
  DWORD written = 0;
  // Four sends of 1024 zero bytes, 4096 in all. The only extra packet awaited is the alert, which
  // must come after the last command reply.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s->send(zeros.data(), 1024, &written), ERROR_SUCCESS);
  ASSERT_TRUE(top.waitUntil([&] { return top.packetCount() >= expected + 1; }));
  auto alert = top.packets().back();
  EXPECT_TRUE(NpaTranslator::isJobCancelReSyncAlert(Packet(alert.bytes.data(), alert.bytes.size())));
  s->close();
}

}  // namespace
}  // namespace qul::nettest
