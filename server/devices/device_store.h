// The server's table of ports: every known adapter's device filed under its
// port handle, in ascending handle order. Lookups never fail: an unknown handle
// yields the placeholder InvalidDevice. Devices are shared: a caller that got a
// device keeps it alive while it uses it, even when the store removes or
// replaces it meanwhile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/devices/device.h"

namespace qul::devices {

class DeviceStore {
 public:
  DeviceStore();
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Files the device under its port handle; a device already filed there is
  // dropped. Null is ignored.
  void add(std::shared_ptr<Device> device);
  // Drops the device of that handle (nothing happens for an unknown handle).
  void remove(DWORD portHandle);
  // The device of that handle, or the placeholder.
  std::shared_ptr<Device> get(DWORD portHandle) const;
  // The handle of the port named exactly `portName` (case matters); with
  // several matches the highest handle wins. Sets *portHandle to 0 first.
  bool getPortHandle(const std::string& portName, DWORD* portHandle) const;
  // Every port handle in store order; returns the count.
  DWORD listHandles(std::vector<DWORD>* handles) const;

  const std::shared_ptr<InvalidDevice>& placeholder() const { return placeholder_; }

 private:
  const std::shared_ptr<InvalidDevice> placeholder_;
  mutable std::mutex lock_;   // guards devices_
  std::map<DWORD, std::shared_ptr<Device>> devices_;
};

}  // namespace qul::devices
