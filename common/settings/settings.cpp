/*
 * Implements the settings layer on top of RegistryKey: a process-wide installation prefix derived
 * on first use, path building for the local and shared scopes, read and write helpers with
 * fallbacks, cleanup before uninstall, and a parser for record text. Each helper first turns a key
 * and scope into a full path through buildPath, which refuses local scope unless this
 * installation's key already exists, and then opens a RegistryKey on that path. The readers that
 * take a default create missing keys and store that default; the other helpers create nothing
 * except through writeString.
 */
#include "common/settings/settings.h"

#include <mutex>

#include "platform/process/process.h"

namespace qul::settings {

namespace {

// Process-wide: the prefix of the module this code is linked into. Never
// destroyed, so that code running during process exit may still use it.
std::mutex gPrefixLock;
// The string is allocated once and never deleted, so it outlives static destruction.
std::string* gPrefix = nullptr;
// Only the address of this constant matters: it is passed to GetModuleFileName to name the module
// that holds this code.
const char kModuleAnchor = 0;   // an address inside this module

}  // namespace

const std::string& installationPrefix() {
  std::lock_guard<std::mutex> lock(gPrefixLock);
  // The prefix is computed once under the lock. The returned reference stays valid because the
  // string is never freed, though setInstallationPrefix may change its contents later.
  if (gPrefix == nullptr) gPrefix = new std::string(qul::installationPrefix(GetModuleFileName(&kModuleAnchor)));
  return *gPrefix;
}

void setInstallationPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(gPrefixLock);
  if (gPrefix == nullptr) {
    // A prefix set before first use means the module lookup never happens.
    gPrefix = new std::string(prefix);
  } else {
    *gPrefix = prefix;
  }
}

namespace {

std::string joinPath(const std::string& parent, const std::string& child) {
  // Examples: ("A\\", "b") gives "A\\b"; ("A", "b") gives "A\\b"; ("", "b") gives "b".
  if (parent.empty() || parent.back() == '\\') return parent + child;
  return parent + "\\" + child;
}

constexpr size_t kMaxSubkeysChecked = 100;

}  // namespace

std::string localPrefixPath() {
  return std::string(kSettingsRoot) + "Local\\" + installationPrefix();
}

bool buildPath(const std::string& subkey, int scope, std::string* path) {
  if (scope == SCOPE_SHARED) {
    *path = joinPath(std::string(kSettingsRoot) + "Shared\\", subkey);
    return true;
  }
  // Local scope needs a non-empty prefix and an existing local key, and any other scope value
  // fails. The local key is never created here, so no helper can bring an installation's key into
  // being.
  if (scope != SCOPE_LOCAL || installationPrefix().empty()) return false;
  const std::string base = localPrefixPath();
  RegistryKey check;
  if (!check.open(base, false)) return false;
  *path = subkey.empty() ? base : joinPath(base, subkey);
  return true;
}

DWORD readDwordDefault(const std::string& key, const std::string& name, DWORD defaultValue, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return defaultValue;
  RegistryKey regKey;
  // Opening with creation makes a missing subkey below the base that buildPath confirmed.
  if (!regKey.open(path, true)) return defaultValue;
  DWORD value = 0;
  if (regKey.readDword(name, &value)) return value;
  // The write result is ignored and the default is returned either way. A stored value of the
  // wrong type is replaced by the default.
  regKey.writeDword(name, defaultValue);
  return defaultValue;
}

DWORD readDwordOrZero(const std::string& key, const std::string& name, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return 0;
  RegistryKey regKey;
  DWORD value = 0;
  if (!regKey.open(path, false) || !regKey.readDword(name, &value)) return 0;
  return value;
}

std::string readStringDefault(const std::string& key, const std::string& name,
                              const std::string& defaultValue, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return defaultValue;
  RegistryKey regKey;
  if (!regKey.open(path, true)) return defaultValue;
  std::string value;
  if (regKey.readString(name, &value)) return value;
  regKey.writeString(name, defaultValue);
  return defaultValue;
}

std::string readString(const std::string& key, const std::string& name, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return {};
  RegistryKey regKey;
  std::string value;
  if (!regKey.open(path, false) || !regKey.readString(name, &value)) return {};
  return value;
}

bool writeString(const std::string& key, const std::string& name, const std::string& text, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return false;
  RegistryKey regKey;
  return regKey.open(path, true) && regKey.writeString(name, text);
}

bool deleteKey(const std::string& key, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return false;
  RegistryKey regKey;
  // Removal is non-recursive, so a key that still has subkeys is not deleted.
  return regKey.open(path, false) && regKey.remove(false);
}

std::vector<std::string> valueNames(const std::string& key, int scope) {
  std::string path;
  if (!buildPath(key, scope, &path)) return {};
  RegistryKey regKey;
  if (!regKey.open(path, false)) return {};
  return regKey.valueNames();
}

// Returns true only when the parent itself was removed.
bool removeChildAndParentIfEmpty(const std::string& parentPath, const std::string& childName) {
  if (!childName.empty()) {
    RegistryKey child;
    if (!child.open(joinPath(parentPath, childName), false)) return false;
    // The result of removing the child is ignored. If that removal failed, the parent still has
    // subkeys and the check below stops the call.
    child.remove(true);
  }
  RegistryKey parent;
  if (!parent.open(parentPath, false)) return false;
  // Reading the first kMaxSubkeysChecked names is enough to tell whether the key is empty.
  if (!parent.subkeyNames(kMaxSubkeysChecked).empty()) return false;
  return parent.remove(false);
}

void prepareForUninstall() {
  const std::string root(kSettingsRoot);
  if (installationPrefix().empty()) return;   // no installation to clean
  // This removes this installation's key, and removes Local only if no other installation is left.
  // The function stops unless Local was removed, so shared data and the root stay while another
  // installation remains.
  if (!removeChildAndParentIfEmpty(root + "Local\\", installationPrefix())) return;
  removeChildAndParentIfEmpty(root + "Shared\\", "HBN1");
  // An empty child name only checks the root itself and removes it once Local and Shared are gone.
  removeChildAndParentIfEmpty(root, "");
}

bool recordValue(const std::string& record, const std::string& key, std::string* value) {
  value->clear();
  size_t pos = 0;
  for (;;) {
    const size_t end = record.find(';', pos);
    if (end == std::string::npos) return false;   // an unterminated item is never found
    const std::string_view item(record.data() + pos, end - pos);
    // This is a prefix comparison. An item shorter than the key never matches, and empty items
    // from ";;" are skipped.
    if (!item.empty() && item.substr(0, key.size()) == key) {
      // The value follows the key and its "=".
      if (item.size() > key.size()) *value = std::string(item.substr(key.size() + 1));
      return true;
    }
    pos = end + 1;
  }
}

}  // namespace qul::settings
