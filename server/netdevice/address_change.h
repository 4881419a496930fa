// One move of an adapter to a new IPv4 address (setIPAddress of a device):
// the device's port is closed, the adapter is told its new address through a
// broadcast stack, asked for its status at the new address, and the printer
// is told its address with an NPA command. The run holds the device's NPA lock
// throughout, so no other NPA exchange interleaves with it.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul::netdevice {

class TarnDevice;

class AddressChange {
 public:
  AddressChange(TarnDevice& device, std::string macText, std::string newAddress);
  // 0, 170 (printing, or other users hold the port, or another host holds
  // the adapter), 87 for a text that is not an address, 1168 when the adapter
  // did not answer at its new address, or the NPA exchange's error.
  DWORD run();

 private:
  // Closes the port the caller had open; false when other users still hold it.
  bool releasePort();
  void sendNewAddress();
  DWORD tellPrinter(DWORD newNumeric);

  TarnDevice& device_;
  const std::string macText_;
  const std::string newAddress_;
  const std::string keptAddress_;   // the device's address before the change
  bool wasOpen_ = false;            // the port was open: it is left open again
};

}  // namespace qul::netdevice
