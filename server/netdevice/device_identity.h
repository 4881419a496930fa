// Who a network device is: its logical port name, port handle, the adapter's
// address, MAC and nickname, the printer's model, and the subnet in which
// discovery found it. All of it is read by any thread (component calls, the
// receive thread's checks, discovery) and changed by discovery, address
// changes and the rediscovery of a moved adapter, under one lock.
#pragma once

#include <mutex>
#include <string>

#include "platform/base/win32.h"

namespace qul::netdevice {

// Host-order address of a dotted text; 0 when the text is not an address.
DWORD parseDotted(const std::string& text);

class DeviceIdentity {
 public:
  // The text "ipAddr:" address " nickName:" nickname "Logical Port Name:" port name.
  std::string describe() const;

  DWORD portHandle() const;
  void setPortHandle(DWORD handle);
  std::string portName() const;
  void setPortName(const std::string& name);
  // Setting the address text also sets the numeric address.
  std::string addressText() const;
  void setAddressText(const std::string& address);
  DWORD numericAddress() const;
  void setNumericAddress(DWORD address);
  std::string macText() const;
  void setMacText(const std::string& mac);
  std::string nickname() const;
  void setNickname(const std::string& nickname);
  std::string modelName() const;
  DWORD modelNumber() const;
  void setModel(DWORD number, const std::string& name);
  DWORD network() const;
  void setNetwork(DWORD address);
  DWORD broadcast() const;
  void setBroadcast(DWORD address);

  // The record text of the device store, with the device's true-end-of-job
  // times (they are saved with the identity).
  std::string recordText(DWORD teojInterval, DWORD teojTimeout) const;
  // Takes every identity item of a record text (the class is checked by the caller).
  void readRecord(const std::string& record);

 private:
  mutable std::mutex lock_;
  std::string portName_;
  std::string addressText_;
  std::string macText_;
  std::string nickname_;
  std::string modelName_;
  DWORD portHandle_ = 0;
  DWORD address_ = 0;
  DWORD modelNumber_ = 0;
  DWORD network_ = 0;
  DWORD broadcast_ = 0;
};

// One item of a record text; empty when it is missing.
std::string recordItem(const std::string& record, const char* key);

}  // namespace qul::netdevice
