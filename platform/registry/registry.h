// The registry: a hierarchical store of keys and typed values kept in the host
// root's registry.db (SQLite). Key and value names compare without regard to
// ASCII case; HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are
// separate trees. Many processes may use it at once; every write is durable.
//
// The functions follow the Win32 registry calls: they return ERROR_SUCCESS or
// a Win32 error code, and handles are opened and closed explicitly. Sub-key
// paths use "\\" as separator. An empty value name is the key's default value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win32.h"

namespace qul {

struct RegKey;            // an open key (opaque)
using HKEY = RegKey*;

// The predefined roots; never closed.
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Options and dispositions of RegCreateKeyEx.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access rights are accepted for the callers' sake; the store grants full access.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_READ = 0x20019;
constexpr DWORD KEY_WRITE = 0x20006;
constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// Opens sub-key `subKey` of `parent` (an empty path opens `parent` again).
// ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyEx(HKEY parent, std::string_view subKey, DWORD options, DWORD access, HKEY* result);
// Opens or creates every missing key along the path. A volatile key lives until
// the host restarts (reboot()); a non-volatile key under a volatile one fails with
// ERROR_CHILD_MUST_BE_VOLATILE. `disposition` may be null.
LONG RegCreateKeyEx(HKEY parent, std::string_view subKey, DWORD options, DWORD access, HKEY* result,
                    DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Stores a value. For REG_SZ the data includes its terminating NUL, as on Windows.
LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const void* data, DWORD size);
// Reads a value. `type`, `data` and `size` may each be null. When `data` is given,
// `*size` is the buffer size on entry; a buffer too small gives ERROR_MORE_DATA with
// `*size` set to the size needed. ERROR_FILE_NOT_FOUND for a missing value.
LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, void* data, DWORD* size);
LONG RegDeleteValue(HKEY key, std::string_view valueName);
// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED while it has some).
LONG RegDeleteKey(HKEY parent, std::string_view subKey);
// The index-th sub-key name, or ERROR_NO_MORE_ITEMS. Names are in ASCII
// case-insensitive order (keys whose names differ only in case cannot exist).
// `nameSize` is the buffer size in characters with the NUL; too small gives ERROR_MORE_DATA.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize);
// The index-th value (name, type, data), or ERROR_NO_MORE_ITEMS.
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data);

namespace registry {

// Convenience forms used by tools and tests.
LONG getString(HKEY root, std::string_view subKey, std::string_view valueName, std::string* out);
LONG getDword(HKEY root, std::string_view subKey, std::string_view valueName, DWORD* out);
LONG setString(HKEY root, std::string_view subKey, std::string_view valueName, std::string_view value);
LONG setDword(HKEY root, std::string_view subKey, std::string_view valueName, DWORD value);
bool keyExists(HKEY root, std::string_view subKey);
// Deletes a key with everything below it.
LONG deleteTree(HKEY root, std::string_view subKey);

// Whole listings, each read in one query rather than one call per index (a
// loop over RegEnumKeyEx costs the square of the number of sub-keys).
struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;   // the stored bytes
};
// The sub-key names of an open key, in RegEnumKeyEx's order.
LONG listSubKeys(HKEY key, std::vector<std::string>* names);
// The values of an open key, in RegEnumValue's order.
LONG listValues(HKEY key, std::vector<Value>* values);

// One key of a tree: its path below the tree's top ("" for the top itself,
// names joined by "\\") and its values.
struct TreeKey {
  std::string path;
  std::vector<Value> values;
};
// An open key and everything below it, read in one transaction (one
// consistent picture even while others write): the key first, then each
// sub-key's tree in RegEnumKeyEx's order.
LONG readTree(HKEY key, std::vector<TreeKey>* out);
// One key to create (sub-key `path` of `root`; "" is `root` itself) with values to set.
struct KeyWrite {
  HKEY root = nullptr;
  std::string path;
  std::vector<Value> values;
};
// Creates each key and sets its values, all in one transaction: either
// everything is written or, on any failure, nothing. Keys are created
// non-volatile. The roots must share one store (the predefined roots do):
// ERROR_INVALID_PARAMETER otherwise. On failure `failed` (may be null) is the
// index of the key that failed.
LONG writeKeys(const std::vector<KeyWrite>& keys, std::size_t* failed = nullptr);

// Parses a root name: "HKEY_LOCAL_MACHINE"/"HKLM", "HKEY_CURRENT_USER"/"HKCU",
// "HKEY_CLASSES_ROOT"/"HKCR" (any case). Null for anything else.
HKEY rootFromName(std::string_view name);

// The host restarts: every volatile key disappears. Returns the store's error
// when it cannot be opened.
LONG reboot();

// The last failure to open the store, with the file named ("registry.db: file is
// not a database"), for the message a person sees. Empty when none happened.
std::string lastStoreError();

}  // namespace registry
}  // namespace qul
