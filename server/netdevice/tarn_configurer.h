// Gives adapters that discovery could not name (still on an address outside
// the subnet they answered through, such as their factory address) a free
// address in that subnet, when the subnet is a private one.
#pragma once

#include "server/devices/device_store.h"
#include "server/netdevice/node_pinger.h"

namespace qul::netdevice {

class TarnConfigurer {
 public:
  TarnConfigurer(devices::DeviceStore& store, NodePinger& pinger);

  // Returns the number of adapters moved.
  DWORD configureDevices();
  // 169.254.0.0/16 and 192.168.0.0/16.
  static bool isPrivateNetwork(DWORD address);
  // The first free address of the upper half of the network's host range;
  // false (and 0xFFFFFFFF) when none is free.
  bool makeIPAddress(DWORD network, DWORD* newAddress);

 private:
  bool heldByKnownDevice(DWORD address) const;

  devices::DeviceStore& store_;
  NodePinger& pinger_;
};

}  // namespace qul::netdevice
