// The settings of the network deliverables: HKEY_LOCAL_MACHINE
// "SOFTWARE\\QUILLON\\Ods\\" with a per-installation "Local\\<prefix>" part and
// a "Shared" part; reads never fail towards callers (they fall back to defaults
// and usually write them back).
#pragma once

#include <string>
#include <vector>

#include "platform/base/win32.h"
#include "platform/registry/registry.h"

namespace qul::settings {

constexpr const char* kSettingsRoot = "SOFTWARE\\QUILLON\\Ods\\";

enum SettingsScope : int { SCOPE_LOCAL = 0, SCOPE_SHARED = 1 };

// The installation prefix of this process's own deliverable: the first four
// characters, lower-cased, of its module file's base name. Derived on first use
// from the module that contains this code; tests may set it.
const std::string& installationPrefix();
void setInstallationPrefix(const std::string& prefix);

// One open key of HKEY_LOCAL_MACHINE plus the path it was opened with.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool open(const std::string& path, bool createMissing);
  bool create(const std::string& path);
  bool applyOpenSecurity();
  bool remove(bool recursive);
  bool readDword(const std::string& name, DWORD* value);
  bool writeDword(const std::string& name, DWORD value);
  bool readString(const std::string& name, std::string* value);
  bool writeString(const std::string& name, const std::string& value);
  std::vector<std::string> valueNames();
  std::vector<std::string> subkeyNames(size_t max);
  void close();

  bool isOpen() const { return key_ != nullptr; }
  LONG lastError() const { return lastError_; }
  const std::string& path() const { return path_; }
  HKEY handle() const { return key_; }

 private:
  LONG removeSubkeys();   // every subkey, recursively; the key stays open

  HKEY key_ = nullptr;
  std::string path_;
  LONG lastError_ = ERROR_SUCCESS;
};

// root + "Local\\" + installation prefix: this installation's local key.
std::string localPrefixPath();
// The key path of `subkey` in `scope`; false for local scope when this
// installation's local key does not exist.
bool buildPath(const std::string& subkey, int scope, std::string* path);
DWORD readDwordDefault(const std::string& key, const std::string& name, DWORD defaultValue, int scope);
DWORD readDwordOrZero(const std::string& key, const std::string& name, int scope);
std::string readStringDefault(const std::string& key, const std::string& name,
                              const std::string& defaultValue, int scope);
std::string readString(const std::string& key, const std::string& name, int scope);
bool writeString(const std::string& key, const std::string& name, const std::string& text, int scope);
bool deleteKey(const std::string& key, int scope);
std::vector<std::string> valueNames(const std::string& key, int scope);
bool removeChildAndParentIfEmpty(const std::string& parentPath, const std::string& childName);

// Reads one value ("key=value;" items) from a device record text.
bool recordValue(const std::string& record, const std::string& key, std::string* value);

// A number with automatic base ("0x" hexadecimal, leading "0" octal, else
// decimal), stopping at the first character that does not fit.
DWORD parseDword(const std::string& text);
// Imports a localisation file ("keypath:valuename=type:data" lines).
// False with the last error ERROR_FILE_NOT_FOUND, ERROR_BAD_FORMAT or the
// registry's error; `failedLine` (when given) is the 1-based number of the line
// that could not be imported, 0 when the failure belongs to no line.
bool importRegistryFile(const std::string& path, bool applySecurity, std::size_t* failedLine = nullptr);
// Removes this installation's settings (and the shared ones with the last installation).
void prepareForUninstall();
}  // namespace qul::settings
