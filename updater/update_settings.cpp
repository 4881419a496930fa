/*
 * Reads the update-server settings through a SettingsStore. A missing value means its default is
 * used; a store that fails means false, with a message naming the value, the error and the store's
 * location. readUpdateSettings resets to defaults and reads the values in a fixed chain that stops
 * at the first failure.
 */
#include "updater/update_settings.h"

namespace qul::updater {

namespace {

// What the registry's failure codes mean to the person reading the message.
const char* failureMeaning(DWORD code) {
  switch (code) {
    case 5: return "access is denied";
    case 1009: return "the registry database is corrupt";
    case 1630: return "the value has the wrong type";
    default: return "the registry cannot be read";
  }
}

std::string failure(SettingsStore& store, const std::string& name, DWORD code) {
  return "The settings could not be read from " + store.location() + ": " + failureMeaning(code) + " (Win32 error " +
         std::to_string(code) + ", reading \"" + name + "\")";
}

bool readDwordSetting(SettingsStore& store, const std::string& name, DWORD* value, std::string* why) {
  DWORD v = 0;
  DWORD rc = store.readDword(name, &v);
  // A missing value leaves *value as the caller set it, normally the default.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    *why = failure(store, name, rc);
    return false;
  }
  // A stored 0 also keeps the default: ReceiveTimeout 0 leaves 60000.
  if (v > 0) *value = v;
  return true;
}

// A value, or `fallback` when it is missing or empty.
bool nonEmpty(SettingsStore& store, const std::string& name, const std::string& fallback, std::string* value,
              std::string* why) {
  if (!readStringSetting(store, name, fallback, value, why)) return false;
  if (value->empty()) *value = fallback;
  return true;
}

}  // namespace

bool readStringSetting(SettingsStore& store, const std::string& name, const std::string& fallback, std::string* value,
                       std::string* why) {
  // On any result other than success, `value` is overwritten with the fallback, whatever the store
  // left in it.
  DWORD rc = store.readString(name, value);
  if (rc == ERROR_SUCCESS) return true;
  *value = fallback;
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  *why = failure(store, name, rc);
  return false;
}

bool readUpdateSettings(SettingsStore& store, UpdateSettings* s, std::string* why) {
  *s = UpdateSettings{};
  std::string defaultServer;
  std::string defaultPassword;
  // DefaultServerName and DefaultPassword are read first because they are the fallbacks of
  // ServerName and Password. The && stops at the first failed read, leaving `why` about that value
  // and the later fields at their defaults.
  return readStringSetting(store, "DefaultServerName", "", &defaultServer, why) &&
         nonEmpty(store, "ServerName", defaultServer, &s->serverName, why) &&
         nonEmpty(store, "UserName", kDefaultUserName, &s->userName, why) &&
         readStringSetting(store, "DefaultPassword", "", &defaultPassword, why) &&
         nonEmpty(store, "Password", defaultPassword, &s->password, why) &&
         readStringSetting(store, "Proxy", "", &s->proxy, why) &&
         readDwordSetting(store, "ReceiveTimeout", &s->receiveTimeoutMs, why) &&
         readDwordSetting(store, "TransferTimeout", &s->transferTimeoutMs, why);
}

}  // namespace qul::updater
