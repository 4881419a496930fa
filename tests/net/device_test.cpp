// The network device against the adapter simulator over loopback: print
// jobs, state events, true end of job, job cancellation, the NPA exchange,
// status payloads, rediscovery and address setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "server/transport/npa_translator.h"
#include "server/transport/tarn_wire.h"
#include "tests/doubles/datagram_feeder.h"
#include "tests/net/device_fixture.h"

namespace qul::nettest {
namespace {

using events::Event;

// Empty subclass so each test gets a fresh fixture: its own simulator, device store, event
// manager, log and device services built by DeviceFixture::SetUp.
class DeviceTest : public DeviceFixture {};

// Returns the packets the simulated adapter received whose bytes 4 and 5 match the class and
// command; a packet must be longer than five bytes to be compared. It matches the fixture's
// npaOfClassCount but keeps the packets, so tests can inspect their bytes.
std::vector<Bytes> npaOfClass(tarnsim::Simulator& sim, const char* address, BYTE cls, BYTE cmd) {
  tarnsim::AdapterStats st;
  // The stats are a snapshot of everything the adapter received so far, so a check reflects only
  // the commands sent before this call.
  sim.stats(address, &st);
  std::vector<Bytes> out;
  for (const auto& p : st.npaReceived) {
    if (p.size() > 5 && p[4] == cls && p[5] == cmd) out.push_back(p);
  }
  return out;
}

TEST_F(DeviceTest, WholeJobArrivesByteExactAndClientsSeeTheStatesInOrder) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  EXPECT_EQ(d->jobId(), 0x0101);   // the simulator's first job id, kept in wire order
  const Bytes data = pattern(5 * 1024 * 1024);
  // Each write is min(65536, remaining) bytes. 5 * 1024 * 1024 = 5,242,880 is exactly 80 * 65536,
  // so all 80 writes are full chunks and none is short.
  for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(65536, data.size() - pos));
    DWORD written = 0;
    ASSERT_EQ(d->write(data.data() + pos, n, &written), ERROR_SUCCESS);
    ASSERT_EQ(written, n);
  }
  ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
  EXPECT_EQ(d->state(), TarnDevice::kStateIdle);
  // Stopping the job clears the job id that startPrint set.
  EXPECT_EQ(d->jobId(), 0);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);

  Bytes recorded;
  // The recorded bytes are everything the adapter passed on as print data, so comparing the whole
  // buffer checks order, loss and duplication at once.
  ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
  EXPECT_TRUE(recorded == data) << "recorded " << recorded.size() << " of " << data.size() << " bytes";
  // "End Job" carries the job id the printer gave.
  auto ends = npaOfClass(*sim, kAdapter, 0x05, 0x01);
  ASSERT_EQ(ends.size(), 1u);
  // Bytes 7 and 8 of the one End Job packet hold the id 0x0101 checked after startPrint, high byte
  // first.
  EXPECT_EQ(ends[0][7], 0x01);
  EXPECT_EQ(ends[0][8], 0x01);
  // Events reach the log on the event manager's delivery threads. Waiting for two events and then
  // for the manager to go idle keeps states() from reading a partial list.
  ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) { return e.size() >= 2; }));
  EXPECT_TRUE(events.waitIdle(5000));
  EXPECT_EQ(log.states(), (std::vector<DWORD>{PRINTING_AND_OKAY, NOTPRINTING_AND_OKAY}));
}

// Two opens share one channel. The first close only lowers the count, so the adapter sees one open
// and no close until the last close.
TEST_F(DeviceTest, OpenCountKeepsTheStackUntilTheLastClose) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  EXPECT_EQ(d->openCount(), 2u);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_TRUE(d->hasChannel());
  tarnsim::AdapterStats st;
  sim->stats(kAdapter, &st);
  EXPECT_EQ(st.opens, 1u);
  EXPECT_EQ(st.closes, 0u);
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_FALSE(d->hasChannel());
  // The close is polled for up to 5000 ms rather than read once, so it may reach the simulator
  // after closePort returns.
  ASSERT_TRUE(sim->waitFor(kAdapter, [](const tarnsim::AdapterStats& a) { return a.closes == 1; }, 5000));
}

// The held adapter refuses the open, so the count stays at 0, but the channel is still built. Only
// the following close tears it down.
TEST_F(DeviceTest, HeldAdapterAnswersBusyAndTheNextCloseRemovesTheStack) {
  auto d = device(kHeld, "000401020306");
  EXPECT_EQ(d->openPort(), ERROR_BUSY);
  EXPECT_EQ(d->openCount(), 0u);
  EXPECT_TRUE(d->hasChannel());
  EXPECT_EQ(d->closePort(), ERROR_SUCCESS);
  EXPECT_FALSE(d->hasChannel());
}

// A job with no data written between start and stop still produces exactly one End Job command and
// returns the print phase to idle.
TEST_F(DeviceTest, StopRightAfterStartSendsOneEndJob) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  EXPECT_EQ(d->stopPrint(), ERROR_SUCCESS);
  EXPECT_EQ(npaOfClass(*sim, kAdapter, 0x05, 0x01).size(), 1u);
  EXPECT_EQ(d->printPhase(), TarnDevice::kIdlePhase);
  d->closePort();
}

// While a job has written data, both NPA paths return 2404 and setIPAddress returns ERROR_BUSY.
// Equal npaCommands counts before and after show that none of them reached the adapter.
TEST_F(DeviceTest, NpaExchangesAreRefusedWhileDataIsWritten) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes data = pattern(3000);
  DWORD written = 0;
  ASSERT_EQ(d->write(data.data(), 3000, &written), ERROR_SUCCESS);
  tarnsim::AdapterStats before;
  sim->stats(kAdapter, &before);
  NpaCommand ping("Ping");
  EXPECT_EQ(d->sendAndReceiveNpa(ping), 2404u);
  BYTE reply[64];
  DWORD size = sizeof reply;
  const Bytes raw = {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67};
  EXPECT_EQ(d->exchangeNPAData(raw.data(), static_cast<DWORD>(raw.size()), reply, &size), 2404u);
  EXPECT_EQ(d->setIPAddress(kAdapterMac, "127.1.0.70"), ERROR_BUSY);
  tarnsim::AdapterStats after;
  sim->stats(kAdapter, &after);
  EXPECT_EQ(after.npaCommands, before.npaCommands);
  EXPECT_EQ(d->stopPrint(), ERROR_SUCCESS);
  d->closePort();
}

// Two units are bundled into the datagram that carries the ping reply: a reply with 0x05 at byte 4
// and an alert. The ping must still take the reply with 0x03 at byte 4.
TEST_F(DeviceTest, ReplyForAnotherRequestIsDiscardedAndTheRightOneTaken) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  // Adds alerts to the client's registration so the bundled alert reaches the log.
  events.registerForEvents(&log, kHandle, 1, Event::kAlert);
  // An unasked job reply and an alert arrive in the same datagram as the ping reply.
  ASSERT_TRUE(sim->bundleWithNextReply(kAdapter, {0xA5, 0x00, 0x07, 0x50, 0x05, 0x00, 0x00, 0x09, 0x09, 0x00}));
  ASSERT_TRUE(sim->bundleWithNextReply(kAdapter, {0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x01}));
  NpaCommand ping("Ping");
  ASSERT_EQ(d->sendAndReceiveNpa(ping), ERROR_SUCCESS);
  ASSERT_NE(ping.reply, nullptr);
  EXPECT_EQ(ping.reply->at(4), 0x03);
  EXPECT_EQ(NpaTranslator::confirm(ping), ERROR_SUCCESS);
  ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.type() == Event::kAlert; });
  }));
  // The alert is delivered with its bytes exactly as they arrived inside the bundle.
  EXPECT_EQ(log.ofType(Event::kAlert)[0].data(), (Bytes{0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x01}));
  d->closePort();
  d->closePort();
}

// With the adapter silent, the exchange returns 1201. The test only bounds the elapsed time from
// below, by one replyTimeoutMs (500 ms here).
TEST_F(DeviceTest, NoReplyGives1201AfterTwoWaits) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  tarnsim::Faults f;
  f.silent = true;
  setFaults(kAdapter, f);
  NpaCommand ping("Ping");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d->sendAndReceiveNpa(ping), 1201u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(services->replyTimeoutMs));
  // Clears the fault with a default Faults value before the close, so the close is answered
  // normally.
  setFaults(kAdapter, {});
  d->closePort();
}

// No openPort is called here. A 10-byte buffer is rejected and needed reports the full size; a
// 256-byte buffer then receives exactly the simulator's identification block for that model.
TEST_F(DeviceTest, StatusPayloadAndItsNeededSize) {
  auto d = device();
  const Bytes expected = tarnsim::identificationFor(0x04b80001);
  BYTE small[10];
  DWORD needed = 0;
  EXPECT_EQ(d->getPayload(small, sizeof small, &needed), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, expected.size());
  BYTE big[256];
  ASSERT_EQ(d->getPayload(big, sizeof big, &needed), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(big, big + needed), expected);
  EXPECT_EQ(d->pingAdapter(0), ERROR_SUCCESS);

  // kNobody has no adapter behind it: the ping returns ERROR_NOT_FOUND, and the payload request
  // returns ERROR_WRITE_FAULT with needed set to 0.
  auto gone = device(kNobody, "0004010203ff");
  EXPECT_EQ(gone->pingAdapter(1), ERROR_NOT_FOUND);
  EXPECT_EQ(gone->getPayload(big, sizeof big, &needed), ERROR_WRITE_FAULT);
  EXPECT_EQ(needed, 0u);
}

TEST_F(DeviceTest, RegistrationAndRawExchange) {
  auto d = device();
  // Registering for type 7 returns 7 itself instead of ERROR_SUCCESS.
  EXPECT_EQ(d->registerForEvents(7), 7u);
  EXPECT_EQ(d->registerForEvents(Event::kNotification), ERROR_SUCCESS);
  // A notification registration sends no command to the adapter. An alert registration made with
  // the port open sends exactly one 0xE0/0x73 command with the bytes compared below.
  EXPECT_EQ(npaOfClass(*sim, kAdapter, 0xE0, 0x73).size(), 0u);
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  EXPECT_EQ(d->registerForEvents(Event::kAlert), ERROR_SUCCESS);
  auto sent = npaOfClass(*sim, kAdapter, 0xE0, 0x73);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0xA5, 0x00, 0x06, 0x50, 0xE0, 0x73, 0x01, 0x01, 0x10}));
  d->closePort();

  // A raw exchange opens and closes the port around itself.
  const Bytes raw = {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67};
  BYTE reply[4];
  DWORD size = sizeof reply;
  // With a 4-byte buffer the exchange fails but sets size to 10, the full reply length; a 32-byte
  // buffer then succeeds.
  EXPECT_EQ(d->exchangeNPAData(raw.data(), static_cast<DWORD>(raw.size()), reply, &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 10u);
  BYTE full[32];
  size = sizeof full;
  ASSERT_EQ(d->exchangeNPAData(raw.data(), static_cast<DWORD>(raw.size()), full, &size), ERROR_SUCCESS);
  EXPECT_EQ(full[4], 0x03);
  // The raw exchange leaves the open count at 0, because it opened and closed the port itself.
  EXPECT_EQ(d->openCount(), 0u);
  EXPECT_EQ(d->resetFactoryDefaults(kAdapterMac), ERROR_NOT_SUPPORTED);
}

TEST_F(DeviceTest, TrueEndOfJobWaitsForTheLastPageThenAlerts) {
  auto d = device();
  events.registerForEvents(&log, kHandle, 1, Event::kAlert);
  // The arguments are the polling interval and the overall time-out. The five scripted answers
  // include a paper-out and a cover-open state before the one with lastPageOut.
  ASSERT_EQ(d->setTEOJMode(100, 30000), ERROR_SUCCESS);
  std::vector<tarnsim::JobProgress> pages(5);
  pages[0].pagesOut = 1;
  pages[1].pagesOut = 2;
  pages[1].paperOut = true;
  pages[2].pagesOut = 2;
  pages[2].coverOpen = true;
  pages[3].pagesOut = 3;
  pages[4].pagesOut = 3;
  pages[4].lastPageOut = true;
  ASSERT_TRUE(sim->scriptQueryJob(kAdapter, pages));
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes data = pattern(10000);
  DWORD written = 0;
  ASSERT_EQ(d->write(data.data(), 10000, &written), ERROR_SUCCESS);
  ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
  tarnsim::AdapterStats st;
  sim->stats(kAdapter, &st);
  // The count is read right after stopPrint returns, so the five queries are expected to be
  // finished by then. Querying stops at the answer that reports the last page out.
  EXPECT_EQ(st.queryJobs, 5u);
  ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.type() == Event::kAlert; });
  }));
  const Bytes teoj = {0xA5, 0x00, 0x18, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Only the last alert is compared, since the test does not bound how many alerts come before it.
  EXPECT_EQ(log.ofType(Event::kAlert).back().data(), teoj);
  d->closePort();
}

TEST_F(DeviceTest, TrueEndOfJobNeedsBothIntervalAndTimeout) {
  auto d = device();
  events.registerForEvents(&log, kHandle, 1, Event::kAlert);
  // An interval of 0 with a 30000 ms time-out turns polling off: no query reaches the adapter and
  // no alert is sent.
  ASSERT_EQ(d->setTEOJMode(0, 30000), ERROR_SUCCESS);
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  const Bytes data = pattern(2000);
  DWORD written = 0;
  ASSERT_EQ(d->write(data.data(), 2000, &written), ERROR_SUCCESS);
  ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
  // Waiting for delivery to go idle first means any alert would already be in the log when it is
  // checked for emptiness.
  EXPECT_TRUE(events.waitIdle(5000));
  tarnsim::AdapterStats st;
  sim->stats(kAdapter, &st);
  EXPECT_EQ(st.queryJobs, 0u);
  EXPECT_TRUE(log.ofType(Event::kAlert).empty());
  d->closePort();
}

TEST_F(DeviceTest, TrueEndOfJobEndsAtTheTimeoutWhenThePageNeverComesOut) {
  auto d = device();
  events.registerForEvents(&log, kHandle, 1, Event::kAlert);
  // The single scripted answer never reports the last page out. stopPrint must still return in
  // under 10 s, bounded by the 1000 ms time-out, and an alert must still follow.
  ASSERT_EQ(d->setTEOJMode(100, 1000), ERROR_SUCCESS);
  tarnsim::JobProgress stuck;
  stuck.paperOut = true;
  ASSERT_TRUE(sim->scriptQueryJob(kAdapter, {stuck}));
  ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
  DWORD written = 0;
  ASSERT_EQ(d->write(pattern(100).data(), 100, &written), ERROR_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(log.waitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.type() == Event::kAlert; });
  }));
  d->closePort();
}

// A job cut short with auto-synchronize on is padded with zero blocks until
// the printer's resynchronisation alert; one that ends with the job's closing
// command is not.
TEST_F(DeviceTest, AutoSynchronizePadsACutJobUntilTheResyncAlert) {
  struct Case {
    const char* name;
    bool endsWithMarker;
    bool padded;
  } cases[] = {{"cut short", false, true}, {"ends normally", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = device();
    ASSERT_EQ(d->setJobCancelMode(eAutoSynchronize), ERROR_SUCCESS);
    ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
    ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
    Bytes data = pattern(5000);
    // Writes the marker over the last 8 bytes, so the job ends with it.
    if (c.endsWithMarker) std::copy(kEojMarker.begin(), kEojMarker.end(), data.end() - 8);
    Bytes before;
    // The simulator is not reset between cases, so recorded data accumulates; this earlier size is
    // subtracted below.
    sim->recorded(kAdapter, &before);
    DWORD written = 0;
    ASSERT_EQ(d->write(data.data(), 5000, &written), ERROR_SUCCESS);
    ASSERT_EQ(d->stopPrint(), ERROR_SUCCESS);
    Bytes recorded;
    ASSERT_TRUE(sim->recorded(kAdapter, &recorded));
    // For example, growth of 5000 + 5120 bytes gives a padding of 5120, which is at least 4096, at
    // most 8192 and a multiple of 1024.
    const std::size_t padding = recorded.size() - before.size() - data.size();
    if (c.padded) {
      EXPECT_GE(padding, 4096u);   // the simulated printer resynchronises after 4096 zero bytes
      EXPECT_LE(padding, 8192u);
      EXPECT_EQ(padding % 1024, 0u);
      EXPECT_TRUE(std::all_of(recorded.end() - static_cast<std::ptrdiff_t>(padding), recorded.end(),
                              [](BYTE b) { return b == 0; }));
    } else {
      EXPECT_EQ(padding, 0u);
    }
    d->closePort();
    // Removes the device from the store so the next case's device() can file a new one under the
    // same kHandle.
    store.remove(kHandle);
  }
}

TEST_F(DeviceTest, ModeSetters) {
  auto d = device();
  EXPECT_EQ(d->setJobControlMode(eHideErrorsFromPrinter), ERROR_SUCCESS);
  // The setters accept values outside the named modes, here 7 and 3. Only the TEOJ values are
  // checked, through the record text.
  EXPECT_EQ(d->setJobControlMode(7), ERROR_SUCCESS);
  EXPECT_EQ(d->setJobCancelMode(3), ERROR_SUCCESS);
  EXPECT_EQ(d->setTEOJMode(5, 6), ERROR_SUCCESS);
  EXPECT_NE(d->recordText().find("teojInterval=5;teojTimeout=6;"), std::string::npos);
}

TEST_F(DeviceTest, UndeliveredDataSetsThePrinterError) {
  struct Case {
    DWORD controlMode;
    DWORD expected;
  } cases[] = {{eHideErrorsFromPrinter, ERROR_SUCCESS}, {7, ERROR_WRITE_FAULT}};
  for (const Case& c : cases) {
    auto d = device();
    d->setJobControlMode(c.controlMode);
    ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
    ASSERT_EQ(d->startPrint(), ERROR_SUCCESS);
    tarnsim::Faults f;
    f.dropData = 1000;
    setFaults(kAdapter, f);
    DWORD written = 99;
    EXPECT_EQ(d->write(pattern(2000).data(), 2000, &written), c.expected);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(d->printerError());
    setFaults(kAdapter, {});
    d->stopPrint();
    d->closePort();
    store.remove(kHandle);
  }
  // Wait for delivery before scanning the states for PRINTING_AND_ERROR.
  EXPECT_TRUE(events.waitIdle(5000));
  auto states = log.states();
  EXPECT_NE(std::find(states.begin(), states.end(), PRINTING_AND_ERROR), states.end());
}

TEST_F(DeviceTest, MovedAdapterIsFoundAgainByItsMac) {
  // The device knows an address the adapter left.
  auto d = device("127.1.0.77", kAdapterMac);
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  EXPECT_EQ(d->addressText(), kAdapter);
  EXPECT_EQ(d->numericAddress(), hostOrder(kAdapter));
  d->closePort();
  // Not found anywhere: the open failure stands.
  auto lost = device("127.1.0.78", "0004010203aa");
  EXPECT_EQ(lost->openPort(), ERROR_NOT_FOUND);
  EXPECT_EQ(lost->addressText(), "127.1.0.78");
  EXPECT_FALSE(lost->hasChannel());
}

TEST_F(DeviceTest, SetIPAddressMovesTheAdapterAndTellsThePrinter) {
  auto d = device();
  ASSERT_EQ(d->setIPAddress(kAdapterMac, "127.1.0.60"), ERROR_SUCCESS);
  EXPECT_EQ(d->addressText(), "127.1.0.60");
  // The reset command goes to the new address. Bytes 13 onward of it carry the four octets of that
  // address.
  auto resets = npaOfClass(*sim, "127.1.0.60", 0xE0, 0x81);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(Bytes(resets[0].begin() + 13, resets[0].end()), (Bytes{127, 1, 0, 60}));
  EXPECT_EQ(d->openCount(), 0u);

  // An adapter that does not answer at its new address: the device keeps the old one.
  services->replyTimeoutMs = 100;
  auto gone = device(kNobody, "0004010203ee");
  EXPECT_EQ(gone->setIPAddress("0004010203ee", "127.1.0.61"), ERROR_NOT_FOUND);
  EXPECT_EQ(gone->addressText(), kNobody);
}

// With two opens, setIPAddress returns ERROR_BUSY without touching the count, and no set-address
// request reaches the adapter.
TEST_F(DeviceTest, SetIPAddressOnAPortOpenTwiceIsBusy) {
  auto d = device();
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  EXPECT_EQ(d->setIPAddress(kAdapterMac, "127.1.0.61"), ERROR_BUSY);
  EXPECT_EQ(d->openCount(), 2u);
  tarnsim::AdapterStats st;
  sim->stats(kAdapter, &st);
  EXPECT_EQ(st.setAddressCount, 0u);
  d->closePort();
  d->closePort();
}

TEST_F(DeviceTest, RecordTextRoundTripsAndRefusesOtherClasses) {
  auto d = device();
  d->setNickname("front;port=LPT1");
  d->setModel(0x04b80001, "K31");
  d->setTEOJMode(1000, 60000);
  const std::string record = d->recordText();
  // rfind with position 0 tests for a prefix. The ';' in the nickname appears as '_' in the record
  // text, so the record fields still split cleanly.
  EXPECT_EQ(record.rfind("class=TarnDevice;ip=127.1.0.5;macAddr=000401020304;nickname=front_port=LPT1;port=K31_020304;", 0), 0u);
  // Parsing the record back yields the same text, handle, address and broadcast as the original.
  TarnDevice copy(record, services);
  EXPECT_EQ(copy.recordText(), record);
  EXPECT_EQ(copy.portHandle(), kHandle);
  EXPECT_EQ(copy.numericAddress(), hostOrder(kAdapter));
  EXPECT_EQ(copy.broadcast(), hostOrder("127.1.255.255"));
  EXPECT_EQ(copy.describe(), "ipAddr:127.1.0.5 nickName:front_port=LPT1Logical Port Name:K31_020304");

  // A record whose class field is not TarnDevice leaves the address empty and the handle at 0.
  TarnDevice other("class=InvalidDevice;ip=1.2.3.4;", services);
  EXPECT_EQ(other.addressText(), "");
  EXPECT_EQ(other.portHandle(), 0u);
}

// Seeded random traffic from the network (replies for other requests, alerts
// between reply fragments, repeats, truncated status blocks, strangers): the
// device keeps its queues bounded and still answers a real exchange.
TEST_F(DeviceTest, RandomTrafficLeavesTheDeviceConsistent) {
  auto d = device();
  d->setAddressText("127.1.0.5");
  // The feeder hands datagrams to the device. recordSent is switched off for what the feeder's
  // wire sends.
  doubles::DatagramFeeder feeder(d.get());
  feeder.wire().recordSent = false;
  // A fixed seed makes the 3000 datagrams the same on every run.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  const Bytes units[] = {
      {0xA5, 0x00, 0x07, 0x50, 0x05, 0x00, 0x00, 0x01, 0x02, 0x00},   // a Start Job reply nobody asked for
      {0xA5, 0x00, 0x05, 0x70, 0x03, 0x04, 0x70, 0x69},               // a reply fragment
      {0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x01},               // an alert
      {0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x08},               // the resync alert
      {0xA5, 0x00, 0x03},                                             // cut short
      {0x41, 0x42, 0xA5},                                             // no start byte
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes payload;
    // Each payload joins 0 to 3 units, chosen by byte % 4; each unit is picked by byte % 6.
    for (int n = byte(rng) % 4; n > 0; --n) {
      const Bytes& u = units[static_cast<std::size_t>(byte(rng)) % 6];
      payload.insert(payload.end(), u.begin(), u.end());
    }
    // The leading entry byte is byte & 0x0E, so it is one of the even values 0 to 14.
    Bytes datagram = {static_cast<BYTE>(byte(rng) & 0x0E)};   // the protocol entry, any sender
    // About one datagram in four is a status reply. Its payload is prefixed with 36 zero bytes, so
    // the random units cut the block at arbitrary points.
    const WORD type = (byte(rng) & 3) == 0 ? tarnwire::kStatusReply : tarnwire::kAdapterData;
    if (type == tarnwire::kStatusReply) payload.insert(payload.begin(), 36, 0);   // a triplet block cut anywhere
    Packet p = tarnwire::makePacket(type, static_cast<BYTE>(byte(rng) & 3), payload.data(), payload.size());
    datagram.insert(datagram.end(), p.data(), p.data() + p.size());
    feeder.feed(datagram.data(), datagram.size());
  }
  // Whatever arrived, the reply queue stays at 64 or fewer and the payload queue at 16 or fewer.
  EXPECT_LE(d->queuedReplies(), 64u);
  EXPECT_LE(d->queuedPayloads(), 16u);
  // The device still works with its adapter afterwards.
  ASSERT_EQ(d->openPort(), ERROR_SUCCESS);
  NpaCommand ping("Ping");
  EXPECT_EQ(d->sendAndReceiveNpa(ping), ERROR_SUCCESS);
  EXPECT_EQ(NpaTranslator::confirm(ping), ERROR_SUCCESS);
  d->closePort();
}

}  // namespace
}  // namespace qul::nettest
