// The update-server settings: HKEY_LOCAL_MACHINE "SOFTWARE\\quillon\\DAVidiZo",
// read afresh for every connection.
//
//   ServerName          update server host (or "host:port"), or a directory for local mode
//   UserName            HTTP user name                     (default "qulguest")
//   Password            HTTP password
//   Proxy               proxy "host:port"; empty: the system's settings
//   WebUpdProxy         written when the UI plug-in reports a proxy
// Written by the installation (the program has no built-in server or secret):
//   DefaultServerName   used when ServerName is missing or empty
//   DefaultPassword     the guest password, used when Password is missing or empty
//   InstallerPublicKey  Ed25519 key that signs installers (PEM, or 64 hex digits)
//   ReceiveTimeout      REG_DWORD, ms without a byte before a transfer fails (default 60000)
//   TransferTimeout     REG_DWORD, ms one file's transfer may take in all (default 30 minutes)
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul::updater {

constexpr const char* kUpdaterSettingsKey = "SOFTWARE\\quillon\\DAVidiZo";
constexpr const char* kDefaultUserName = "qulguest";
constexpr DWORD kDefaultReceiveTimeoutMs = 60000;
constexpr DWORD kDefaultTransferTimeoutMs = 30 * 60 * 1000;

// Where the settings live (the registry in the program, a map in tests).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // ERROR_SUCCESS with the value; ERROR_FILE_NOT_FOUND when the value (or the
  // key) does not exist; any other code when the settings cannot be read.
  virtual DWORD readString(const std::string& name, std::string* value) = 0;
  virtual DWORD readDword(const std::string& name, DWORD* value) = 0;
  // Creates the key when missing.
  virtual bool writeString(const std::string& name, const std::string& value) = 0;
  // Where the settings are kept, for messages.
  virtual std::string location() const = 0;
};

struct UpdateSettings {
  std::string serverName;
  std::string userName;
  std::string password;
  std::string proxy;
  DWORD receiveTimeoutMs = kDefaultReceiveTimeoutMs;
  DWORD transferTimeoutMs = kDefaultTransferTimeoutMs;
};

// Reads every setting with its default. False when one cannot be read (the
// store fails, which is not the same as a missing value): `why` then names the
// value, the error and where the settings are kept.
bool readUpdateSettings(SettingsStore& store, UpdateSettings* settings, std::string* why);

// One string setting, or `fallback` when it is missing; false with `why` set
// when the settings cannot be read.
bool readStringSetting(SettingsStore& store, const std::string& name, const std::string& fallback, std::string* value,
                       std::string* why);

}  // namespace qul::updater
