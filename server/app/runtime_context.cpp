/*
 * Builds the per-installation context from the module path and reads this installation's model id
 * from its Runtime key once, caching it under a mutex.
 */
#include "server/app/runtime_context.h"

#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace qul::app {

namespace {
constexpr size_t kMaxPath = 260;
}

std::unique_ptr<RuntimeContext> RuntimeContext::create(const std::string& modulePath) {
  // Paths of 260 characters or more are refused, as are prefixes under four characters.
  if (modulePath.empty() || modulePath.size() >= kMaxPath) return nullptr;
  std::string prefix = qul::installationPrefix(modulePath);
  if (prefix.size() < 4) return nullptr;
  return std::unique_ptr<RuntimeContext>(new RuntimeContext(modulePath, prefix));
}

std::string RuntimeContext::runtimeKeyPath() const {
  return std::string(settings::kSettingsRoot) + "Local\\" + prefix_ + "\\Runtime";
}

DWORD RuntimeContext::defaultModelId(LONG* error) {
  std::lock_guard<std::mutex> guard(modelLock_);
  // A cached id returns at once without writing *error, so callers must preset it; a stored 0
  // looks uncached and is read again on each call.
  if (defaultModelId_ != 0) return defaultModelId_;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, runtimeKeyPath(), 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    rc = RegQueryValueEx(key, "DefaultModelId", &type, &value, &size);
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)) rc = ERROR_INVALID_DATA;
    if (rc == ERROR_SUCCESS) defaultModelId_ = value;
    RegCloseKey(key);
  }
  if (error) *error = rc;
  return defaultModelId_;
}

}  // namespace qul::app
