/*
 * Builds device events and writes them out in the byte layout clients receive. notification stores
 * a state code and no data; alert copies the given bytes. serialize writes four little-endian
 * 32-bit fields around the data into a zeroed buffer.
 */
#include "server/events/event.h"

#include <cstring>

namespace qul::events {

namespace {
void put32(BYTE* p, DWORD v) {
  // Least significant byte first: 0x12345678 becomes 78 56 34 12.
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}
}  // namespace

Event Event::notification(DWORD portHandle, DWORD stateCode) {
  Event e;
  e.type_ = kNotification;
  e.value_ = stateCode;
  e.portHandle_ = portHandle;
  return e;
}

Event Event::alert(DWORD portHandle, DWORD type, const BYTE* data, DWORD length) {
  Event e;
  e.type_ = type;
  e.portHandle_ = portHandle;
  // With null data or zero length the alert carries no data, and its length field serializes as 0.
  if (data != nullptr && length > 0) e.data_.assign(data, data + length);
  return e;
}

DWORD Event::serialize(BYTE* buffer, DWORD size, DWORD* needed) const {
  const DWORD total = serializedSize();
  if (needed) *needed = total;
  if (buffer == nullptr || size < total) return ERROR_INSUFFICIENT_BUFFER;
  // Zeroing supplies the trailing 4 bytes. An alert with 3 data bytes has a total of 19: handle at
  // 0, type at 4, length 3 at 8, data at 12 to 14, and zeros at 15 to 18.
  std::memset(buffer, 0, total);
  put32(buffer, portHandle_);
  put32(buffer + 4, type_);
  put32(buffer + 8, type_ == kNotification ? value_ : dataLength());
  if (type_ != kNotification && !data_.empty()) std::memcpy(buffer + 12, data_.data(), data_.size());
  return ERROR_SUCCESS;
}

}  // namespace qul::events
