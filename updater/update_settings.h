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
#pragma once

#include <optional>
#include <string>

#include "platform/base/win32.h"

namespace qul::updater {

constexpr const char* kUpdaterSettingsKey = "SOFTWARE\\quillon\\DAVidiZo";
constexpr const char* kDefaultUserName = "qulguest";
constexpr DWORD kDefaultReceiveTimeoutMs = 60000;

// Where the settings live (the registry in the program, a map in tests).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<std::string> readString(const std::string& name) = 0;
  virtual std::optional<DWORD> readDword(const std::string& name) = 0;
  // Creates the key when missing.
  virtual bool writeString(const std::string& name, const std::string& value) = 0;
};

struct UpdateSettings {
  std::string serverName;
  std::string userName;
  std::string password;
  std::string proxy;
  DWORD receiveTimeoutMs = kDefaultReceiveTimeoutMs;
};

UpdateSettings readUpdateSettings(SettingsStore& store);

}  // namespace qul::updater
