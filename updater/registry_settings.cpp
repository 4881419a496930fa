/*
 * Implements SettingsStore on kUpdaterSettingsKey under HKEY_LOCAL_MACHINE. Reads pass the
 * registry helpers' result code through as a DWORD, so callers can tell ERROR_FILE_NOT_FOUND from
 * other failures. Writes reduce to success or failure, and location() names the key and the
 * registry file for messages.
 */
#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "updater/host_services.h"

namespace qul::updater {

DWORD RegistrySettingsStore::readString(const std::string& name, std::string* value) {
  return static_cast<DWORD>(registry::getString(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, value));
}

DWORD RegistrySettingsStore::readDword(const std::string& name, DWORD* value) {
  return static_cast<DWORD>(registry::getDword(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, value));
}

bool RegistrySettingsStore::writeString(const std::string& name, const std::string& value) {
  return registry::setString(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, value) == ERROR_SUCCESS;
}

std::string RegistrySettingsStore::location() const {
  return std::string("HKEY_LOCAL_MACHINE\\") + kUpdaterSettingsKey + " in the registry " +
         hostroot::registryFile().string();
}

}  // namespace qul::updater
