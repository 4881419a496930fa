/*
 * Table-driven tests of NpaTranslator: each case builds a command or a reply, runs one static call
 * and compares bytes, expectation or return code. Replies are wrapped in Packet so confirm can
 * read them through the command. The job id test carries a Start Job reply's id into an End Job
 * packet.
 */
#include "server/transport/npa_translator.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qul::transport {
namespace {

using Bytes = std::vector<BYTE>;

// Covers each named command, a wrong spelling, parameter slots that cut or ignore extra bytes, and
// the empty name. An unknown name leaves the bytes empty and the expectation at its default.
TEST(NpaTranslator, TranslateBuildsTheCommandBytes) {
  struct Case {
    const char* name;
    Bytes parameter;
    DWORD rc;
    Bytes bytes;
    DWORD expectation;
  } cases[] = {
      {"reset", {}, 0, {0xA5, 0x00, 0x03, 0x40, 0x03, 0x01}, NPA_NO_REPLY},
      {"Ping", {}, 0, {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67}, EXPECT_REPLY},
      {"start job", {}, 0, {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x00, 0x00}, EXPECT_REPLY},
      {"START JOB", {}, ERROR_INVALID_DATA, {}, NPA_NO_REPLY},
      // The job id goes where the "Start Job" reply carried it: offsets 7 and 8.
      {"End Job", {0x01, 0x02}, 0, {0xA5, 0x00, 0x06, 0x50, 0x05, 0x01, 0x00, 0x01, 0x02}, EXPECT_REPLY},
      // A parameter longer than its slot is cut at the packet's end.
      {"End Job", {0x01, 0x02, 0x03, 0x04}, 0, {0xA5, 0x00, 0x06, 0x50, 0x05, 0x01, 0x00, 0x01, 0x02}, EXPECT_REPLY},
      {"TarnRegisterAlerts", {}, 0, {0xA5, 0x00, 0x06, 0x50, 0xE0, 0x73, 0x01, 0x01, 0x10}, EXPECT_REPLY},
      {"tarnUnRegisterAlerts", {}, 0, {0xA5, 0x00, 0x06, 0x50, 0xE0, 0x73, 0x01, 0x01, 0x00}, EXPECT_REPLY},
      {"ResetIpAddr", {192, 168, 0, 20}, 0,
       {0xA5, 0x00, 0x0E, 0x50, 0xE0, 0x81, 0x00, 0x01, 0x00, 0x01, 0x05, 0x05, 0x04, 0xC0, 0xA8, 0x00, 0x14},
       EXPECT_REPLY},
      {"KeepAlivePkt", {}, 0, {0xA5, 0x00, 0x07, 0x40, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67}, NPA_NO_REPLY},
      {"query Job", {}, 0, {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, EXPECT_REPLY},
      // A parameter on a command without a slot changes nothing.
      {"Ping", {0xEE}, 0, {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67}, EXPECT_REPLY},
      {"", {}, ERROR_INVALID_DATA, {}, NPA_NO_REPLY},
  };
  for (const Case& c : cases) {
    // An empty parameter vector may pass a null pointer; the constructor then stores nothing, and
    // build skips the copy either way.
    NpaCommand cmd(c.name, c.parameter.data(), c.parameter.size());
    EXPECT_EQ(NpaTranslator::translate(cmd), c.rc) << c.name;
    EXPECT_EQ(cmd.bytes, c.bytes) << c.name;
    EXPECT_EQ(cmd.expectation, c.expectation) << c.name;
  }
}

// Flag byte 0x50 has the reply bit and raises the expectation. 0x40 keeps whatever the caller set,
// and a 2-byte packet has no flag byte to read.
TEST(NpaTranslator, RawCommandsKeepTheirBytes) {
  struct Case {
    Bytes bytes;
    DWORD before;
    DWORD after;
  } cases[] = {
      {{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}, NPA_NO_REPLY, EXPECT_REPLY},
      {{0xA5, 0x00, 0x03, 0x40, 0x03, 0x04}, NPA_NO_REPLY, NPA_NO_REPLY},
      {{0xA5, 0x00, 0x03, 0x40, 0x03, 0x04}, EXPECT_REPLY, EXPECT_REPLY},  // unchanged
      {{0xA5, 0x00}, NPA_NO_REPLY, NPA_NO_REPLY},                          // no flag byte
  };
  for (const Case& c : cases) {
    NpaCommand cmd = NpaCommand::raw(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(cmd.name, "RAW");
    cmd.expectation = c.before;
    EXPECT_EQ(NpaTranslator::translate(cmd), ERROR_SUCCESS);
    EXPECT_EQ(cmd.bytes, c.bytes);
    EXPECT_EQ(cmd.expectation, c.after);
  }
}

// The command has no bytes to send but a ready reply: 13 fixed header bytes followed by 14 bytes
// of 0xFF, 27 in all.
TEST(NpaTranslator, EndOfJobAlertIsSimulatedNotSent) {
  NpaCommand cmd("True End of Job Alert");
  ASSERT_EQ(NpaTranslator::translate(cmd), ERROR_SUCCESS);
  EXPECT_TRUE(cmd.bytes.empty());
  EXPECT_EQ(cmd.expectation, NPA_NO_REPLY);
  ASSERT_NE(cmd.reply, nullptr);
  Bytes expected(27, 0xFF);
  const Bytes head = {0xA5, 0x00, 0x18, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01};
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(Bytes(cmd.reply->data(), cmd.reply->data() + cmd.reply->size()), expected);
}

// The 7-byte Query Job reply fails hasByte at offset 7. The Start Job reply with class 0xF0 and
// command 0x73 is an alert and wins over the name check. reset has no reply rule.
TEST(NpaTranslator, ConfirmJudgesTheReplyByCommand) {
  struct Case {
    const char* name;
    Bytes reply;
    DWORD rc;
  } cases[] = {
      {"Ping", {0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}, ERROR_SUCCESS},
      {"Ping", {0xA5, 0x00, 0x03, 0x50, 0x05, 0x04}, ERROR_WRONG_RESPONSE},
      {"Start Job", {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x01, 0x02}, ERROR_SUCCESS},
      {"end job", {0xA5, 0x00, 0x06, 0x50, 0x05, 0x01}, ERROR_SUCCESS},
      {"Query Job", {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x01}, ERROR_SUCCESS},
      {"Query Job", {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x00}, ERROR_WRONG_RESPONSE},
      {"Query Job", {0xA5, 0x00, 0x08, 0x50, 0x05, 0x03, 0x00, 0x01}, ERROR_WRONG_RESPONSE},
      {"Query Job", {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00}, ERROR_WRONG_RESPONSE},  // r[7] missing
      {"Start Job", {0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73}, NPA_ALERT},
      {"reset", {0xA5, 0x00, 0x06, 0x50, 0x03, 0x01}, ERROR_INVALID_DATA},
      {"Ping", {0xA5}, ERROR_WRONG_RESPONSE},
  };
  for (const Case& c : cases) {
    NpaCommand cmd(c.name);
    cmd.reply = std::make_unique<Packet>(c.reply.data(), c.reply.size());
    EXPECT_EQ(NpaTranslator::confirm(cmd), c.rc) << c.name << " " << hexText(c.reply.data(), c.reply.size());
  }
  // A command with no reply passes no byte check, giving ERROR_WRONG_RESPONSE.
  NpaCommand none("Ping");
  EXPECT_EQ(NpaTranslator::confirm(none), ERROR_WRONG_RESPONSE);
}

// Runs four checks on each reply against a Start Job request: class match, continuation bit, alert
// test and resync alert test.
TEST(NpaTranslator, PacketTests) {
  const Bytes request = {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    Bytes reply;
    DWORD fourArgs;
    DWORD continuation;
    DWORD alert;
    bool resync;
  } cases[] = {
      {{0xA5, 0x00, 0x03, 0x50, 0x05, 0x00}, NPA_MATCH, 0, 0, false},
      {{0xA5, 0x00, 0x03, 0x70, 0x05, 0x00}, NPA_MATCH, ERROR_CONTIUTATION_BIT_SET, 0, false},
      {{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04}, ERROR_WRONG_RESPONSE, 0, 0, false},
      {{0xA5, 0x00, 0x03, 0x50, 0xFD, 0x80}, NPA_ALERT, 0, 0, false},
      {{0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x08}, ERROR_WRONG_RESPONSE, 0, 1, true},
      {{0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x07}, ERROR_WRONG_RESPONSE, 0, 1, false},
      {{0xA5, 0x00, 0x06, 0x50, 0xF0}, ERROR_WRONG_RESPONSE, 0, 0, false},
      {{0xA5, 0x00, 0x06, 0x20}, ERROR_WRONG_RESPONSE, ERROR_CONTIUTATION_BIT_SET, ERROR_WRONG_RESPONSE, false},
      {{0xA5}, ERROR_WRONG_RESPONSE, 0, ERROR_WRONG_RESPONSE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hexText(c.reply.data(), c.reply.size()));
    // Example: the reply with flag 0x70 still matches on class 0x05 while also reporting a
    // continuation. The class 0xFD reply is reported as an alert before any class comparison.
    EXPECT_EQ(NpaTranslator::confirm(request.data(), request.size(), c.reply.data(), c.reply.size()), c.fourArgs);
    EXPECT_EQ(NpaTranslator::confirm(c.reply.data(), c.reply.size()), c.continuation);
    // Replies under 5 bytes give ERROR_WRONG_RESPONSE from isAlert, not 0, as the last two cases
    // show.
    EXPECT_EQ(NpaTranslator::isAlert(c.reply.data(), c.reply.size()), c.alert);
    EXPECT_EQ(NpaTranslator::isJobCancelReSyncAlert(Packet(c.reply.data(), c.reply.size())), c.resync);
  }
}

// The id bytes 01 02 are kept in wire order, so the WORD's value depends on host byte order. Only
// its raw bytes are compared.
TEST(NpaTranslator, JobIdKeepsWireOrder) {
  const Bytes reply = {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x01, 0x02};
  WORD id = NpaTranslator::jobId(reply.data(), reply.size());
  const BYTE* raw = reinterpret_cast<const BYTE*>(&id);
  EXPECT_EQ(raw[0], 0x01);
  EXPECT_EQ(raw[1], 0x02);
  // Six bytes stop short of the id and give 0.
  EXPECT_EQ(NpaTranslator::jobId(reply.data(), 6), 0);
  // Passes the id's raw bytes back as the End Job parameter, which lands at offsets 7 and 8.
  NpaCommand end("End Job", raw, 2);   // sent back unchanged
  ASSERT_EQ(NpaTranslator::translate(end), ERROR_SUCCESS);
  EXPECT_EQ(end.bytes[7], 0x01);
  EXPECT_EQ(end.bytes[8], 0x02);
}

// Covers a declared length beyond the buffer, a second packet after the first, and leading junk
// measured up to the next 0xA5. It also covers junk with no start byte, a cut length field counted
// as 0, and the largest length, 0xFFFF + 3.
TEST(NpaTranslator, FirstResponseLength) {
  struct Case {
    Bytes bytes;
    std::size_t length;
  } cases[] = {
      {{0xA5, 0x00, 0x05, 0x50}, 8},                                       // may exceed the buffer
      {{0xA5, 0x00, 0x03, 0x50, 0x03, 0x04, 0xA5, 0x00}, 6},
      {{0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0x00, 0x03}, 9},
      {{0x41, 0x42, 0x43}, 3},                                             // no start byte at all
      {{0xA5, 0x00}, 3},                                                   // length field cut off
      {{0xA5, 0xFF, 0xFF}, 65538},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NpaTranslator::getFirstResponseLength(c.bytes.data(), c.bytes.size()), c.length)
        << hexText(c.bytes.data(), c.bytes.size());
  }
}

}  // namespace
}  // namespace qul::transport
