// The printer's alerts as NPA packets: 0xA5, a 16-bit big-endian length of
// what follows the first three bytes, a flag byte, the command class (byte 4)
// and the command (byte 5). Two classes carry alerts:
//  - class F0, command 0x73: an alert of the printer; byte 8 says which:
//    0x08 is the job-cancel resynchronisation alert (the printer has thrown
//    away the rest of a cancelled job), 0x01 the condition report (byte 9
//    holds every condition present now, bits below);
//  - class FD: the end-of-job alert (the last page is out).
// A byte beyond the end of a short packet never matches. Header only: the
// server's NPA translator uses it without linking anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qul::protocol {

constexpr std::size_t kNpaClassOffset = 4;
constexpr std::size_t kNpaCommandOffset = 5;

// The command classes that carry alerts.
constexpr std::uint8_t kClassNotification = 0xF0;
constexpr std::uint8_t kClassAlert = 0xFD;

constexpr std::uint8_t kCommandPrinterAlert = 0x73;   // the character s, in class F0
constexpr std::size_t kAlertCodeOffset = 8;
constexpr std::uint8_t kAlertConditionReport = 0x01;
constexpr std::uint8_t kAlertJobCancelResync = 0x08;
constexpr std::size_t kConditionOffset = 9;

// The condition bits of a condition report. Bits 0 and 1 are those the
// printer also reports in its Query Job reply.
namespace condition {
constexpr std::uint8_t kPaperOut = 0x01;
constexpr std::uint8_t kCoverOpen = 0x02;
constexpr std::uint8_t kPaperJam = 0x04;
constexpr std::uint8_t kInkLow = 0x08;
constexpr std::uint8_t kInkOut = 0x10;
constexpr std::uint8_t kOtherFaults = 0xE0;   // bits 5 to 7
}  // namespace condition

inline bool npaByteIs(const std::uint8_t* packet, std::size_t size, std::size_t offset, std::uint8_t value) {
  return offset < size && packet[offset] == value;
}

// Class F0, command 0x73.
inline bool isPrinterAlert(const std::uint8_t* packet, std::size_t size) {
  return npaByteIs(packet, size, kNpaClassOffset, kClassNotification) &&
         npaByteIs(packet, size, kNpaCommandOffset, kCommandPrinterAlert);
}

inline bool isJobCancelResyncAlert(const std::uint8_t* packet, std::size_t size) {
  return isPrinterAlert(packet, size) && npaByteIs(packet, size, kAlertCodeOffset, kAlertJobCancelResync);
}

// A condition report with its condition byte.
inline bool isConditionReport(const std::uint8_t* packet, std::size_t size) {
  return isPrinterAlert(packet, size) && npaByteIs(packet, size, kAlertCodeOffset, kAlertConditionReport) &&
         size > kConditionOffset;
}

// The conditions of a condition report (0 for any other packet).
inline std::uint8_t conditionsOf(const std::uint8_t* packet, std::size_t size) {
  return isConditionReport(packet, size) ? packet[kConditionOffset] : 0;
}

// Class FD.
inline bool isEndOfJobAlert(const std::uint8_t* packet, std::size_t size) {
  return npaByteIs(packet, size, kNpaClassOffset, kClassAlert);
}

}  // namespace qul::protocol
