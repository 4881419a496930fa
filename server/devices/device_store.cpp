/*
 * Holds the devices keyed by port handle behind one mutex. Lookups of an unknown handle return one
 * shared InvalidDevice, so callers never get null.
 */
#include "server/devices/device_store.h"

#include "common/log/logger.h"

namespace qul::devices {

namespace {
constexpr const char* kComponent = "DeviceStore";
}

// The placeholder is created once and shared by every failed lookup.
DeviceStore::DeviceStore() : placeholder_(std::make_shared<InvalidDevice>()) {}

void DeviceStore::add(std::shared_ptr<Device> device) {
  if (!device) return;
  const DWORD handle = device->portHandle();
  // Declared before the guard, so it is destroyed after the lock is released, and the old device's
  // destructor never runs under lock_; remove uses the same order.
  std::shared_ptr<Device> replaced;   // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  auto it = devices_.find(handle);
  if (it != devices_.end()) {
    replaced = std::move(it->second);
    devices_.erase(it);
  }
  devices_.emplace(handle, std::move(device));
}

void DeviceStore::remove(DWORD portHandle) {
  std::shared_ptr<Device> removed;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = devices_.find(portHandle);
  if (it == devices_.end()) return;
  removed = std::move(it->second);
  devices_.erase(it);
}

std::shared_ptr<Device> DeviceStore::get(DWORD portHandle) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = devices_.find(portHandle);
  if (it == devices_.end()) return placeholder_;
  return it->second;
}

bool DeviceStore::getPortHandle(const std::string& portName, DWORD* portHandle) const {
  *portHandle = 0;
  bool found = false;
  std::lock_guard<std::mutex> guard(lock_);
  // Scans every device with an exact name comparison; when several share a name, the last one
  // visited wins. With no match the handle stays 0 and the result is false.
  for (const auto& [handle, device] : devices_) {
    if (device->portName() != portName) continue;
    *portHandle = device->portHandle();
    Logger::log(kComponent, LOG_TRACE, "getPortHandle() : returning with PortHandle=%d", static_cast<int>(*portHandle));
    found = true;
  }
  return found;
}

// Returns how many handles were copied, after clearing the output vector.
DWORD DeviceStore::listHandles(std::vector<DWORD>* handles) const {
  handles->clear();
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : devices_) handles->push_back(entry.first);
  return static_cast<DWORD>(handles->size());
}

}  // namespace qul::devices
