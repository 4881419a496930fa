// Keeps the device list across server runs: one REG_SZ value per device in the
// shared key "HBN1\\Store", named by the device's hardware address, holding its
// record text. Every process that touches that key serialises on the named
// mutex "Quillon Persistence Manager Mutex".
#pragma once

#include <string>

#include "platform/sync/handle.h"
#include "server/devices/device_factory.h"
#include "server/devices/device_store.h"

namespace qul::devices {

constexpr const char* kPersistenceMutexName = "Quillon Persistence Manager Mutex";
constexpr const char* kDeviceStoreKey = "HBN1\\Store";

class PersistenceManager {
 public:
  PersistenceManager(DeviceStore& store, DeviceFactory& factory) : store_(store), factory_(factory) {}

  // Creates or opens the mutex and waits for it; null when it cannot be
  // created (the caller then goes on without the lock).
  static HANDLE takeMutex();
  // Releases and closes; with null only closes.
  static void releaseMutex(HANDLE mutex);

  // Builds a device from every stored record and files it in the store.
  // Returns how many devices were filed.
  DWORD loadDevices();
  // Writes the record of that port under its hardware address. False for a
  // port the store does not know or a device without hardware address.
  bool saveDevice(DWORD portHandle);
  void saveAllDevices();

 private:
  DeviceStore& store_;
  DeviceFactory& factory_;
};

}  // namespace qul::devices
