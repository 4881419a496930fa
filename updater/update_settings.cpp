#include "updater/update_settings.h"

namespace qul::updater {

namespace {
// A value, or `fallback` when it is missing or empty.
std::string nonEmpty(SettingsStore& store, const std::string& name, const std::string& fallback) {
  auto v = store.readString(name);
  return (v && !v->empty()) ? *v : fallback;
}
}  // namespace

UpdateSettings readUpdateSettings(SettingsStore& store) {
  UpdateSettings s;
  s.serverName = nonEmpty(store, "ServerName", store.readString("DefaultServerName").value_or(""));
  s.userName = nonEmpty(store, "UserName", kDefaultUserName);
  s.password = nonEmpty(store, "Password", store.readString("DefaultPassword").value_or(""));
  s.proxy = store.readString("Proxy").value_or("");
  auto timeout = store.readDword("ReceiveTimeout");
  if (timeout && *timeout > 0) s.receiveTimeoutMs = *timeout;
  return s;
}

}  // namespace qul::updater
