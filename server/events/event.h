// One event a device reports: a notification of its new printing state
// (type 1) or an alert with data (types 2, 4, 8, 14).
#pragma once

#include <vector>

#include "platform/base/win32.h"

namespace qul::events {

class Event {
 public:
  enum Type : DWORD { kNotification = 1, kAlert2 = 2, kAlert4 = 4, kAlert8 = 8, kAlert = 14 };

  static Event notification(DWORD portHandle, DWORD stateCode);
  static Event alert(DWORD portHandle, DWORD type, const BYTE* data, DWORD length);

  static bool isAlertType(DWORD type) { return type == 2 || type == 4 || type == 8 || type == 14; }

  DWORD value() const { return value_; }
  DWORD type() const { return type_; }
  DWORD dataLength() const { return static_cast<DWORD>(data_.size()); }
  DWORD portHandle() const { return portHandle_; }
  const std::vector<BYTE>& data() const { return data_; }

  // What a client's OnEvent receives, little-endian: port handle, type, the
  // state code (type 1) or the data length, the data (other types), and 4
  // bytes of 0. Always data length + 16 bytes.
  DWORD serializedSize() const { return dataLength() + 16; }
  // ERROR_INSUFFICIENT_BUFFER (with *needed set) when `size` is too small.
  DWORD serialize(BYTE* buffer, DWORD size, DWORD* needed) const;

 private:
  DWORD value_ = 0;
  DWORD type_ = 0;
  DWORD portHandle_ = 0;
  std::vector<BYTE> data_;
};

}  // namespace qul::events
