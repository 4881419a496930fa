// NPA packets (IEEE 1284.1 style): 0xA5, a 16-bit big-endian length of what
// follows the first three bytes, a flag byte, a command class, a command and
// its parameters. The translator builds the packet for a named command,
// judges replies and answers the few packet tests the transport and the
// device need. It keeps no state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/npa_alert.h"
#include "platform/base/win32.h"
#include "server/transport/packet.h"

namespace qul::transport {

constexpr DWORD NPA_ALERT = 17000;
constexpr DWORD ERROR_WRONG_RESPONSE = 17001;
constexpr DWORD NPA_MATCH = 17002;
constexpr DWORD EXPECT_REPLY = 17004;
constexpr DWORD NPA_NO_REPLY = 17005;
constexpr DWORD ERROR_CONTIUTATION_BIT_SET = 17006;

constexpr BYTE NPA_START = 0xA5;
constexpr BYTE NPA_FLAG_REPLY = 0x10;
constexpr BYTE NPA_FLAG_CONTINUATION = 0x20;
constexpr BYTE NPA_FLAG_HOST = 0x40;

// One request and its reply.
struct NpaCommand {
  explicit NpaCommand(std::string commandName);
  NpaCommand(std::string commandName, const BYTE* param, std::size_t paramLength);
  // A raw command: `packet` is sent as it is; the name is "RAW".
  static NpaCommand raw(const BYTE* packet, std::size_t length);

  std::string name;
  std::vector<BYTE> bytes;             // the packet to send
  DWORD expectation = NPA_NO_REPLY;    // EXPECT_REPLY or NPA_NO_REPLY
  std::vector<BYTE> parameter;         // job id or address, copied in by translate
  std::unique_ptr<Packet> reply;
};

class NpaTranslator {
 public:
  // Fills command.bytes and command.expectation; 0, or 13 for an unknown word.
  static DWORD translate(NpaCommand& command);
  // Judges command.reply against the command: 0, 13, NPA_ALERT or ERROR_WRONG_RESPONSE.
  static DWORD confirm(const NpaCommand& command);
  // Does `reply` answer `request`: NPA_ALERT, NPA_MATCH or ERROR_WRONG_RESPONSE.
  static DWORD confirm(const BYTE* request, std::size_t requestSize, const BYTE* reply,
                       std::size_t replySize);
  // Continuation test: ERROR_CONTIUTATION_BIT_SET or 0.
  static DWORD confirm(const BYTE* packet, std::size_t size);
  // 1 for an alert (class 0xF0, command 0x73), 0 otherwise, ERROR_WRONG_RESPONSE below 5 bytes.
  static DWORD isAlert(const BYTE* packet, std::size_t size);
  // True for a packet of the printer's alert class (0xFD): it answers no
  // request; the device delivers it to the clients as an alert.
  static bool isAlertClass(const BYTE* packet, std::size_t size) { return protocol::isEndOfJobAlert(packet, size); }
  static bool isJobCancelReSyncAlert(const Packet& packet);
  // The job id bytes (offsets 7 and 8) in wire order, as they sit in memory; 0
  // when the reply is too short.
  static WORD jobId(const BYTE* reply, std::size_t size);
  // The length of the first NPA packet in the buffer (may exceed `size`), or
  // for bytes not starting with 0xA5 the offset of the next 0xA5 (else `size`).
  static std::size_t getFirstResponseLength(const BYTE* bytes, std::size_t size);
};

}  // namespace qul::transport
