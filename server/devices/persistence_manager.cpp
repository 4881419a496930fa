/*
 * Saves devices to the shared settings key and loads them from it, under a named mutex that
 * serialises access across processes. MutexHold takes the mutex for one scope through takeMutex
 * and releaseMutex. loadDevices reads every stored record, has the factory build a device from it
 * and files the device in the store. saveDevice and saveAllDevices take devices from the store and
 * write each one's record under its hardware address.
 */
#include "server/devices/persistence_manager.h"

#include <vector>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

namespace qul::devices {

namespace {
constexpr const char* kComponent = "PersistenceManager";

// Holds the persistence mutex for one scope.
class MutexHold {
 public:
  // If takeMutex returns null, the scope runs without the lock and the destructor's release does
  // nothing.
  MutexHold() : mutex_(PersistenceManager::takeMutex()) {}
  ~MutexHold() { PersistenceManager::releaseMutex(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE mutex_;
};
}  // namespace

HANDLE PersistenceManager::takeMutex() {
  HANDLE mutex = CreateMutex(false, kPersistenceMutexName);
  if (mutex == nullptr) {
    Logger::log(kComponent, LOG_ERROR, "CreateMutex() failed with rc = %d", static_cast<int>(GetLastError()));
    return nullptr;
  }
  // Opening an existing named mutex is the normal case when another process or thread created it;
  // it is only logged.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    Logger::log(kComponent, LOG_INFO, "CreateMutex():  Mutex already exists!");
  }
  const DWORD before = GetTickCount();
  const DWORD rc = WaitForSingleObject(mutex, INFINITE);
  // On any other wait result the handle is still returned, so the caller still releases and closes
  // it.
  if (rc != WAIT_OBJECT_0) {
    Logger::log(kComponent, LOG_ERROR, "mutex was NOT received, Count:%d, Return:%d", static_cast<int>(before),
                static_cast<int>(rc));
  }
  return mutex;
}

void PersistenceManager::releaseMutex(HANDLE mutex) {
  if (mutex == nullptr) return;
  if (!ReleaseMutex(mutex)) {
    Logger::log(kComponent, LOG_ERROR, "releaseMutex(): Error releasing mutex, Error:%d",
                static_cast<int>(GetLastError()));
  }
  // The handle is closed even when the release failed, so each takeMutex is matched by one close.
  CloseHandle(mutex);
}

DWORD PersistenceManager::loadDevices() {
  // The mutex is held across the whole read, so no other holder writes while the records are
  // listed and read.
  MutexHold hold;
  DWORD loaded = 0;
  for (const std::string& name : settings::valueNames(kDeviceStoreKey, settings::SCOPE_SHARED)) {
    const std::string record = settings::readString(kDeviceStoreKey, name, settings::SCOPE_SHARED);
    if (record.empty()) continue;
    std::shared_ptr<Device> device = factory_.createFromRecord(record);
    if (!device) {
      // The record stays stored untouched for a server that knows its class.
      // A trace line, and never the whole record: it carries addresses.
      Logger::log(kComponent, LOG_TRACE, "loadDevices(): skipped record %s", name.c_str());
      continue;
    }
    // A record with the same handle as an earlier one replaces that device in the store, yet both
    // are counted, so the result can exceed the store's size.
    store_.add(std::move(device));
    ++loaded;
  }
  return loaded;
}

bool PersistenceManager::saveDevice(DWORD portHandle) {
  std::shared_ptr<Device> device = store_.get(portHandle);
  const std::string mac = device->macText();
  // For an unknown handle the store returns the placeholder, which is caught by the pointer
  // comparison; a device with an empty address has no value name to be stored under.
  if (device == store_.placeholder() || mac.empty()) {
    Logger::log(kComponent, LOG_TRACE, "saveDevice(): PortHandle=%u has no device to save",
                static_cast<unsigned>(portHandle));
    return false;
  }
  const std::string record = device->recordText();
  // Only the write runs under the mutex; the record text is built before it is taken.
  MutexHold hold;
  return settings::writeString(kDeviceStoreKey, mac, record, settings::SCOPE_SHARED);
}

void PersistenceManager::saveAllDevices() {
  std::vector<DWORD> handles;
  store_.listHandles(&handles);
  // The handles are a snapshot. A device removed after it was taken gets the placeholder and is
  // skipped, and each result is ignored.
  for (DWORD handle : handles) saveDevice(handle);
}

}  // namespace qul::devices
