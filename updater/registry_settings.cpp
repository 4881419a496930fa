#include "platform/registry/registry.h"
#include "updater/host_services.h"

namespace qul::updater {

std::optional<std::string> RegistrySettingsStore::readString(const std::string& name) {
  std::string value;
  if (registry::getString(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<DWORD> RegistrySettingsStore::readDword(const std::string& name) {
  DWORD value = 0;
  if (registry::getDword(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, &value) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool RegistrySettingsStore::writeString(const std::string& name, const std::string& value) {
  return registry::setString(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, name, value) == ERROR_SUCCESS;
}

}  // namespace qul::updater
