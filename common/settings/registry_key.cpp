/*
 * Implements RegistryKey, which wraps one HKEY_LOCAL_MACHINE handle together with the path it was
 * opened with and the status of its last operation in lastError_. A key is opened or created by
 * path, with missing levels made one at a time. Reads and writes then go through the handle, and
 * every operation on a key that is not open fails with ERROR_INVALID_FUNCTION. Removal deletes by
 * path and, when recursion is asked for, first empties the subtree through child RegistryKey
 * objects. The destructor closes the handle, and copying is disabled, so each object alone owns
 * its handle.
 */
#include <new>

#include "common/settings/settings.h"

namespace qul::settings {

namespace {

// The registry accepts paths without a trailing separator; callers often build
// them from "...\\" prefixes.
std::string_view withoutTrailingSeparators(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

// Creates every prefix of `path` in turn ("A", "A\\B", "A\\B\\C"), each with
// create and then closed. Returns the first failure.
LONG createComponentwise(std::string_view path) {
  size_t pos = 0;
  // The loop uses `<=` so the component after the last separator is handled too. Trace for "A\\B":
  // at pos 0, next is 1 and "A" is created. At pos 2, next is 3 (the size) and "A\\B" is created.
  // pos then becomes 4 and the loop ends. The check next > pos skips empty components such as a
  // doubled separator.
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) {
      HKEY key = nullptr;
      LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.substr(0, next), REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, &key, nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      // Only the handle of each level is closed; the caller reopens the full path afterwards.
      RegCloseKey(key);
    }
    pos = next + 1;
  }
  return ERROR_SUCCESS;
}

constexpr DWORD kSubkeyNameChars = 512;     // buffer of subkeyNames()
constexpr DWORD kRemoveNameChars = 257;     // subkey names up to 256 characters on removal

}  // namespace

RegistryKey::~RegistryKey() { close(); }

void RegistryKey::close() {
  // The handle is reset to nullptr, so close may run repeatedly: before each open, and again in
  // the destructor.
  if (key_ != nullptr) RegCloseKey(key_);
  key_ = nullptr;
}

bool RegistryKey::open(const std::string& path, bool createMissing) {
  // path_ keeps the caller's text, trailing separators included, while the registry calls see the
  // trimmed form.
  close();
  path_ = path;
  const std::string_view target = withoutTrailingSeparators(path);
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, target, 0, KEY_ALL_ACCESS, &key_);
  // Only a missing key leads to creation; any other error is returned unchanged.
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) && createMissing) {
    rc = createComponentwise(target);
    if (rc == ERROR_SUCCESS) rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, target, 0, KEY_ALL_ACCESS, &key_);
  }
  // A failed call may have written key_, so it is reset to keep isOpen false.
  if (rc != ERROR_SUCCESS) key_ = nullptr;
  lastError_ = rc;
  return rc == ERROR_SUCCESS;
}

bool RegistryKey::create(const std::string& path) {
  close();
  path_ = path;
  const std::string_view target = withoutTrailingSeparators(path);
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, target, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key_,
                           nullptr);
  // This fallback runs when the one-step create reports a missing level.
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    rc = createComponentwise(target);
    if (rc == ERROR_SUCCESS) rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, target, 0, KEY_ALL_ACCESS, &key_);
  }
  if (rc != ERROR_SUCCESS) {
    key_ = nullptr;
    lastError_ = rc;
    return false;
  }
  lastError_ = rc;
  // The result after a successful create comes from applyOpenSecurity, which only confirms that
  // the key is open.
  return applyOpenSecurity();
}

// The registry store grants every local process of the host full access to
// every key, which is what an open access list gives on the NT family; there
// is nothing further to set on either platform line.
bool RegistryKey::applyOpenSecurity() {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  lastError_ = ERROR_SUCCESS;
  return true;
}

bool RegistryKey::remove(bool recursive) {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  const std::string target(withoutTrailingSeparators(path_));
  LONG rc = RegDeleteKey(HKEY_LOCAL_MACHINE, target);
  // A non-recursive delete of a key that has subkeys fails with ERROR_ACCESS_DENIED, as the tests
  // show. Only in that case is the key emptied and the delete retried.
  if (rc == static_cast<LONG>(ERROR_ACCESS_DENIED) && recursive) {
    rc = removeSubkeys();
    if (rc == ERROR_SUCCESS) rc = RegDeleteKey(HKEY_LOCAL_MACHINE, target);
  }
  lastError_ = rc;
  // After a successful removal the handle is closed, so isOpen turns false. On failure the key
  // stays open.
  if (rc == ERROR_SUCCESS) close();
  return rc == ERROR_SUCCESS;
}

LONG RegistryKey::removeSubkeys() {
  const std::string base(withoutTrailingSeparators(path_));
  // Always the first subkey: the list shrinks as they go.
  for (;;) {
    char name[kRemoveNameChars];
    DWORD size = kRemoveNameChars;
    // Index 0 is read every time, because each removal shrinks the list. A child that cannot be
    // removed ends the loop with its error.
    LONG rc = RegEnumKeyEx(key_, 0, name, &size);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    RegistryKey child;
    // Children are opened without creation. base is trimmed, so the joined path has a single
    // separator.
    if (!child.open(base + "\\" + name, false)) return child.lastError();
    if (!child.remove(true)) return child.lastError();
  }
}

bool RegistryKey::readDword(const std::string& name, DWORD* value) {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  // This first query passes no data buffer and only learns the type and size. A value of another
  // type or width is rejected with ERROR_INVALID_DATA before any data is read.
  LONG rc = RegQueryValueEx(key_, name, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(DWORD))) rc = ERROR_INVALID_DATA;
  DWORD data = 0;
  if (rc == ERROR_SUCCESS) rc = RegQueryValueEx(key_, name, &type, &data, &size);
  lastError_ = rc;
  if (rc != ERROR_SUCCESS) return false;
  *value = data;
  return true;
}

bool RegistryKey::writeDword(const std::string& name, DWORD value) {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  lastError_ = RegSetValueEx(key_, name, REG_DWORD, &value, sizeof(value));
  return lastError_ == ERROR_SUCCESS;
}

bool RegistryKey::readString(const std::string& name, std::string* value) {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  LONG rc = RegQueryValueEx(key_, name, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_INVALID_DATA;
  std::string data;
  // The size comes from the first query; a size of zero leaves the text empty.
  if (rc == ERROR_SUCCESS && size > 0) {
    try {
      data.resize(size);
    } catch (const std::bad_alloc&) {
      lastError_ = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    rc = RegQueryValueEx(key_, name, &type, data.data(), &size);
    // The second query may report fewer bytes, and the buffer is shrunk to match.
    data.resize(rc == ERROR_SUCCESS ? size : 0);
  }
  lastError_ = rc;
  if (rc != ERROR_SUCCESS) return false;
  // Stored with or without its NUL: the text ends at the first one.
  const size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *value = std::move(data);
  return true;
}

bool RegistryKey::writeString(const std::string& name, const std::string& value) {
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return false;
  }
  // With its NUL, so that readers that take the data as a C string stay inside it.
  lastError_ = RegSetValueEx(key_, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  return lastError_ == ERROR_SUCCESS;
}

std::vector<std::string> RegistryKey::valueNames() {
  std::vector<std::string> names;
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return names;
  }
  // Indices count up until ERROR_NO_MORE_ITEMS. The data is fetched and dropped. On any other
  // error the names gathered so far are returned with lastError_ set.
  for (DWORD index = 0;; ++index) {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    LONG rc = RegEnumValue(key_, index, &name, &type, &data);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (rc != ERROR_SUCCESS) {
      lastError_ = rc;
      return names;
    }
    names.push_back(std::move(name));
  }
  lastError_ = ERROR_SUCCESS;
  return names;
}

std::vector<std::string> RegistryKey::subkeyNames(size_t max) {
  std::vector<std::string> names;
  if (!isOpen()) {
    lastError_ = ERROR_INVALID_FUNCTION;
    return names;
  }
  // Enumeration stops once max names are collected, so a max of 0 returns an empty list with
  // lastError_ set to ERROR_SUCCESS.
  for (DWORD index = 0; names.size() < max; ++index) {
    char name[kSubkeyNameChars];
    DWORD size = kSubkeyNameChars;
    LONG rc = RegEnumKeyEx(key_, index, name, &size);
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    if (rc != ERROR_SUCCESS) {
      lastError_ = rc;
      return names;
    }
    names.emplace_back(name);
  }
  lastError_ = ERROR_SUCCESS;
  return names;
}

}  // namespace qul::settings
