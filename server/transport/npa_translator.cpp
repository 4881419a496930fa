/*
 * Turns a named or raw NpaCommand into packet bytes and a reply expectation, then judges replies
 * against either the command's name or the request bytes. Names match fixed spellings exactly. End
 * Job and ResetIpAddr copy the caller's parameter into a fixed slot of their packet. The remaining
 * tests each read a few fixed offsets: the flag byte at 3, the class at 4, and the length in bytes
 * 1 and 2.
 */
#include "server/transport/npa_translator.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/log/logger.h"
#include "common/protocol/npa_alert.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "NpaTranslator";

// Exact, case-sensitive comparison against the listed spellings only, so "START JOB" matches
// nothing.
bool oneOf(const std::string& name, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (name == w) return true;
  }
  return false;
}

BYTE byteAt(const BYTE* p, std::size_t size, std::size_t offset) {
  return offset < size ? p[offset] : 0;
}

// False past the end, so a reply too short to hold the byte never matches.
bool hasByte(const BYTE* p, std::size_t size, std::size_t offset, BYTE value) {
  return offset < size && p[offset] == value;
}

// A fixed packet, with the parameter (if any) copied in at `paramOffset`. The
// copy is bounded by the packet: a parameter never grows it.
void build(NpaCommand& c, std::initializer_list<BYTE> packet, std::size_t paramOffset = 0) {
  c.bytes.assign(packet);
  // An offset of 0 means no slot, so Ping and the others ignore any parameter. Example: End Job is
  // 9 bytes with its slot at 7, so a 4-byte parameter copies min(4, 9 - 7) = 2 bytes.
  if (paramOffset == 0 || c.parameter.empty() || c.bytes.empty() || paramOffset >= c.bytes.size()) return;
  std::size_t n = std::min(c.parameter.size(), c.bytes.size() - paramOffset);
  std::memcpy(c.bytes.data() + paramOffset, c.parameter.data(), n);
}

DWORD translateNamed(NpaCommand& c) {
  const std::string& n = c.name;
  if (oneOf(n, {"reset", "Reset", "RESET"})) {
    build(c, {0xA5, 0x00, 0x03, 0x40, 0x03, 0x01});
    c.expectation = NPA_NO_REPLY;
  } else if (oneOf(n, {"ping", "Ping"})) {
    build(c, {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67});
    c.expectation = EXPECT_REPLY;
  } else if (oneOf(n, {"Start Job", "start job"})) {
    build(c, {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x00, 0x00});
    c.expectation = EXPECT_REPLY;
  } else if (oneOf(n, {"End Job", "end job"})) {
    // The job id lands at offsets 7 and 8, where jobId reads it from the Start Job reply.
    build(c, {0xA5, 0x00, 0x06, 0x50, 0x05, 0x01, 0x00, 0x00, 0x00}, 7);
    c.expectation = EXPECT_REPLY;
    Logger::log(kLog, LOG_INFO, "translate(): returning with %d", 0);
    return ERROR_SUCCESS;
  } else if (oneOf(n, {"TarnRegisterAlerts", "tarnRegisterAlerts"})) {
    build(c, {0xA5, 0x00, 0x06, 0x50, 0xE0, 0x73, 0x01, 0x01, 0x10});
    c.expectation = EXPECT_REPLY;
  } else if (oneOf(n, {"TarnUnRegisterAlerts", "tarnUnRegisterAlerts"})) {
    build(c, {0xA5, 0x00, 0x06, 0x50, 0xE0, 0x73, 0x01, 0x01, 0x00});
    c.expectation = EXPECT_REPLY;
  } else if (oneOf(n, {"ResetIpAddr", "resetIpAddr"})) {
    build(c, {0xA5, 0x00, 0x0E, 0x50, 0xE0, 0x81, 0x00, 0x01, 0x00, 0x01, 0x05, 0x05, 0x04, 0x00,
              0x00, 0x00, 0x01},
          13);
    c.expectation = EXPECT_REPLY;
    Logger::log(kLog, LOG_INFO, "translate(): returning with %d", 0);
    return ERROR_SUCCESS;
  } else if (oneOf(n, {"KeepAlivePacket", "KeepAlivePkt"})) {
    build(c, {0xA5, 0x00, 0x07, 0x40, 0x03, 0x04, 0x70, 0x69, 0x6E, 0x67});
    c.expectation = NPA_NO_REPLY;
    Logger::log(kLog, LOG_INFO, "translate(): returning with %d", 0);
    return ERROR_SUCCESS;
  } else if (oneOf(n, {"Query Job", "query Job"})) {
    build(c, {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01});
    c.expectation = EXPECT_REPLY;
    Logger::log(kLog, LOG_INFO, "translate(): returning with %d", 0);
    return ERROR_SUCCESS;
  } else if (oneOf(n, {"TEOJ Alert", "teoj Alert", "True End of Job Alert"})) {
    static const BYTE kAlert[27] = {0xA5, 0x00, 0x18, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01,
                                    0x01, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Nothing is sent: the bytes are cleared and a fixed end-of-job alert is stored as the reply.
    c.bytes.clear();
    c.reply = std::make_unique<Packet>(kAlert, sizeof kAlert);
    c.expectation = NPA_NO_REPLY;
    Logger::log(kLog, LOG_INFO, "translate(): returning with %d", 0);
    return ERROR_SUCCESS;
  } else {
    // An unknown name leaves bytes and expectation as they were.
    Logger::log(kLog, LOG_INFO, "translate(): returning with ERROR_INVALID_DATA");
    return ERROR_INVALID_DATA;
  }
  Logger::log(kLog, LOG_INFO, "translate(): returning with ERROR_SUCCESS");
  return ERROR_SUCCESS;
}
}  // namespace

NpaCommand::NpaCommand(std::string commandName) : name(std::move(commandName)) {}

NpaCommand::NpaCommand(std::string commandName, const BYTE* param, std::size_t paramLength)
    : name(std::move(commandName)) {
  if (param != nullptr) parameter.assign(param, param + paramLength);
}

NpaCommand NpaCommand::raw(const BYTE* packet, std::size_t length) {
  NpaCommand c("RAW");
  if (packet != nullptr) c.bytes.assign(packet, packet + length);
  return c;
}

DWORD NpaTranslator::translate(NpaCommand& c) {
  Logger::log(kLog, LOG_TRACE, "translate(): Entering ...");
  if (oneOf(c.name, {"Raw", "raw", "RAW"})) {
    Logger::log(kLog, LOG_INFO, "translate(RAW cmd): returning with ERROR_SUCCESS");
    // The bytes are kept as given. The expectation is raised to EXPECT_REPLY only when the flag
    // byte has the reply bit, as 0x50 does, and is otherwise left as the caller set it. Packets of
    // 3 bytes or fewer have no flag byte.
    if (c.bytes.size() > 3 && (c.bytes[3] & NPA_FLAG_REPLY) != 0) {
      c.expectation = EXPECT_REPLY;
      Logger::log(kLog, LOG_INFO, "translate(RAW cmd): returning with EXPECT_REPLY");
    }
    return ERROR_SUCCESS;
  }
  DWORD rc = translateNamed(c);
  Logger::log(kLog, LOG_INFO, "translate(): returning with error : %d ", static_cast<int>(rc));
  return rc;
}

DWORD NpaTranslator::confirm(const NpaCommand& c) {
  Logger::log(kLog, LOG_TRACE, "confirm(): Entering ....");
  const BYTE* r = c.reply != nullptr ? c.reply->data() : nullptr;
  std::size_t size = c.reply != nullptr ? c.reply->size() : 0;
  // The alert test runs before the name is looked at, so an alert reply yields NPA_ALERT for any
  // command, even a name confirm cannot judge.
  if (protocol::isPrinterAlert(r, size)) {
    Logger::log(kLog, LOG_INFO, "confirm(): returning an ALERT");
    return NPA_ALERT;
  }
  bool match = false;
  // A reply matches when its class byte at 4 is 0x03 for ping or 0x05 for the job commands. Query
  // Job also needs 0x02 at 5 and 0x01 at 7.
  if (oneOf(c.name, {"ping", "Ping"})) {
    match = hasByte(r, size, 4, 0x03);
  } else if (oneOf(c.name, {"Start Job", "start job", "End Job", "end job"})) {
    match = hasByte(r, size, 4, 0x05);
  } else if (oneOf(c.name, {"Query Job", "query Job"})) {
    match = hasByte(r, size, 4, 0x05) && hasByte(r, size, 5, 0x02) && hasByte(r, size, 7, 0x01);
  } else {
    Logger::log(kLog, LOG_INFO, "confirm(): returning ERROR_INVALID_DATA");
    return ERROR_INVALID_DATA;
  }
  if (match) {
    Logger::log(kLog, LOG_INFO, "confirm(): matched, returning ERROR_SUCCESS");
    return ERROR_SUCCESS;
  }
  Logger::log(kLog, LOG_INFO, "confirm(): did not match, returning ERROR_WRONG_RESPONSE");
  return ERROR_WRONG_RESPONSE;
}

DWORD NpaTranslator::confirm(const BYTE* q, std::size_t qSize, const BYTE* r, std::size_t rSize) {
  Logger::log(kLog, LOG_TRACE, "confirm(4 args): Entering ....");
  if (protocol::isEndOfJobAlert(r, rSize)) {
    Logger::log(kLog, LOG_INFO, "confirm(4 args): returning an ALERT");
    return NPA_ALERT;
  }
  // Both packets need more than 4 bytes. Only the class byte is compared, so any class 0x05 reply
  // matches a Start Job request whatever its command byte.
  if (rSize > 4 && qSize > 4 && r[4] == q[4]) {
    Logger::log(kLog, LOG_INFO, "confirm(4 args): returning an match");
    return NPA_MATCH;
  }
  Logger::log(kLog, LOG_INFO, "confirm(4 args): returning a mismatch");
  return ERROR_WRONG_RESPONSE;
}

DWORD NpaTranslator::confirm(const BYTE* p, std::size_t size) {
  // Example: flag byte 0x70 has the 0x20 bit and reports a continuation; 0x50 does not.
  if (size > 3 && (p[3] & NPA_FLAG_CONTINUATION) != 0) {
    Logger::log(kLog, LOG_INFO, "confirm(): returning with ERROR_CONTIUTATION_BIT_SET ....");
    return ERROR_CONTIUTATION_BIT_SET;
  }
  Logger::log(kLog, LOG_INFO, "confirm(): returning with ERROR_SUCCESS ....");
  return ERROR_SUCCESS;
}

DWORD NpaTranslator::isAlert(const BYTE* p, std::size_t size) {
  // Below 5 bytes the result is ERROR_WRONG_RESPONSE, which is nonzero, so callers must compare
  // against 1 rather than test for truth.
  if (size < 5) return ERROR_WRONG_RESPONSE;
  return protocol::isPrinterAlert(p, size) ? 1 : 0;
}

bool NpaTranslator::isJobCancelReSyncAlert(const Packet& packet) {
  return protocol::isJobCancelResyncAlert(packet.data(), packet.size());
}

WORD NpaTranslator::jobId(const BYTE* reply, std::size_t size) {
  // A 7- or 8-byte reply reads its missing bytes as 0. The bytes are copied without byte-order
  // conversion, so translate can put them back unchanged.
  if (size <= 6) return 0;
  BYTE wire[2] = {byteAt(reply, size, 7), byteAt(reply, size, 8)};
  WORD id = 0;
  std::memcpy(&id, wire, sizeof id);
  return id;
}

std::size_t NpaTranslator::getFirstResponseLength(const BYTE* p, std::size_t size) {
  std::size_t result = size;
  if (size > 0 && p[0] == NPA_START) {
    // The length field counts the bytes after the 3-byte header. Example: A5 00 05 gives 8 and A5
    // FF FF gives 65538, either possibly beyond size. With fewer than 3 bytes the field counts as
    // 0, giving 3.
    result = (size >= 3 ? (std::size_t{p[1]} << 8 | p[2]) : 0) + 3;
  } else {
    // Otherwise the leading non-NPA bytes are measured up to the next 0xA5, searching from offset
    // 1. With no 0xA5 the whole buffer counts, and an empty buffer gives 0.
    for (std::size_t i = 1; i < size; ++i) {
      if (p[i] == NPA_START) {
        result = i;
        break;
      }
    }
  }
  Logger::log(kLog, LOG_INFO, "getFirstResponseLength(): npaResponseLength:%d, pResLen in Buffer:%d",
              static_cast<int>(result), static_cast<int>(size));
  return result;
}

}  // namespace qul::transport
