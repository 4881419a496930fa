/*
 * Implements Win32-style registry calls over a SQLite store: keys are rows of `keys` (parent,
 * name, volatile) and values are rows of `vals` (key, name, type, data). A handle is a heap RegKey
 * holding a tag, the key's row id and the store file it was opened in; the three predefined roots
 * are static records whose file comes from the host root on each call. Every public call checks
 * the handle, then runs one closure through readCached for path lookups or through inTransaction
 * for writes and listings. Lookup helpers consult the connection's read cache first and record
 * both found and missing rows there.
 */
#include "platform/registry/registry.h"

#include <cctype>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/hostroot/hostroot.h"
#include "platform/registry/store.h"

namespace qul {

// An open key: the store file it belongs to and the key's row id. The
// predefined roots have no file: they always mean the current host root.
struct RegKey {
  // Equals kKeyMagic while the handle is usable; validKey rejects anything else, and RegCloseKey
  // zeroes it before freeing the record.
  std::uint32_t magic;
  // Row id in `keys`; for a predefined root it is that root's fixed id.
  std::int64_t id;
  // True only for the three static roots, which are never freed and take their file from storeFile
  // instead of `file`.
  bool predefined;
  // Store file captured when the handle was opened, so the handle keeps using that file; empty for
  // the roots.
  std::string file;
};

namespace {

constexpr std::uint32_t kKeyMagic = 0x4B455952;   // "RYEK"
// Longest single name between separators; splitPath accepts 255 characters and rejects 256.
constexpr std::size_t kMaxKeyNameLength = 255;

// The empty file of these records is never read, because storeFile checks `predefined` first.
RegKey gClassesRoot{kKeyMagic, registry::detail::kClassesRootId, true, {}};
RegKey gCurrentUser{kKeyMagic, registry::detail::kCurrentUserId, true, {}};
RegKey gLocalMachine{kKeyMagic, registry::detail::kLocalMachineId, true, {}};

}  // namespace

// The public roots are the addresses of the static records, so validKey accepts them like any open
// handle.
const HKEY HKEY_CLASSES_ROOT = &gClassesRoot;
const HKEY HKEY_CURRENT_USER = &gCurrentUser;
const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

namespace {

using registry::detail::Connection;
using registry::detail::Statement;
using registry::detail::inTransaction;
using registry::detail::readCached;
using registry::detail::win32FromSqlite;

// Only a tag check: a null pointer or one whose tag is not kKeyMagic makes callers return
// ERROR_INVALID_HANDLE.
bool validKey(HKEY key) { return key != nullptr && key->magic == kKeyMagic; }

// A root resolves to the host root's file at call time, while an opened handle keeps the file it
// was opened with; writeKeys compares these strings to require a single store.
std::string storeFile(HKEY key) {
  return key->predefined ? hostroot::registryFileText() : key->file;
}

// Ids 1 through 3 are the ones deleteKey refuses to delete.
bool isRootId(std::int64_t id) { return id >= 1 && id <= 3; }

// Splits "A\\B\\C" into its names; empty parts (a trailing or doubled "\\")
// are skipped. ERROR_INVALID_PARAMETER for a name longer than 255 characters.
DWORD splitPath(std::string_view path, std::vector<std::string>* parts) {
  // Example: for the text A, two backslashes, B, one backslash, the parts are A and B; an empty
  // path gives no parts, so walk and createPath stay on the base key.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) {
      if (next - pos > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
      parts->emplace_back(path.substr(pos, next - pos));
    }
    pos = next + 1;
  }
  return ERROR_SUCCESS;
}

using registry::detail::ReadCache;
using registry::detail::kNotCached;

// Gives ERROR_SUCCESS while row `id` exists and ERROR_KEY_DELETED once it is gone, optionally with
// its volatile flag; both outcomes are written to the read cache.
DWORD keyAlive(Connection& c, std::int64_t id, bool* isVolatile = nullptr) {
  ReadCache* cache = c.lookupCache();
  if (cache != nullptr) {
    if (const ReadCache::KeyRow* row = cache->key(id)) {
      if (isVolatile) *isVolatile = row->isVolatile;
      return row->code;
    }
    // In cache-only mode a miss is not queried; kNotCached goes back to the caller instead.
    if (c.cacheOnly()) return kNotCached;
  }
  Statement s = c.prepare("SELECT volatile FROM keys WHERE id = ?");
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_DONE) {
    if (cache != nullptr) cache->putKey(id, {ERROR_KEY_DELETED, id, false});
    return ERROR_KEY_DELETED;
  }
  // Any other SQLite result becomes a Win32 code and is not cached.
  if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
  const bool v = s.columnInt(0) != 0;
  if (cache != nullptr) cache->putKey(id, {ERROR_SUCCESS, id, v});
  if (isVolatile) *isVolatile = v;
  return ERROR_SUCCESS;
}

// The child `name` of `parent`: ERROR_SUCCESS with its id, or ERROR_FILE_NOT_FOUND.
DWORD findChild(Connection& c, std::int64_t parent, const std::string& name, std::int64_t* id,
                bool* isVolatile = nullptr) {
  ReadCache* cache = c.lookupCache();
  if (cache != nullptr) {
    if (const ReadCache::KeyRow* row = cache->child(parent, name)) {
      // A cached miss returns its stored code and leaves `*id` untouched.
      if (row->code != ERROR_SUCCESS) return row->code;
      *id = row->id;
      if (isVolatile) *isVolatile = row->isVolatile;
      return ERROR_SUCCESS;
    }
    if (c.cacheOnly()) return kNotCached;
  }
  Statement s = c.prepare("SELECT id, volatile FROM keys WHERE parent = ? AND name = ?");
  s.bind(1, parent).bindText(2, name);
  int rc = s.step();
  if (rc == SQLITE_DONE) {
    // The miss is cached too, with id 0, so repeated lookups of an absent name skip the query.
    if (cache != nullptr) cache->putChild(parent, name, {ERROR_FILE_NOT_FOUND, 0, false});
    return ERROR_FILE_NOT_FOUND;
  }
  if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
  *id = s.columnInt(0);
  const bool v = s.columnInt(1) != 0;
  if (cache != nullptr) cache->putChild(parent, name, {ERROR_SUCCESS, *id, v});
  if (isVolatile) *isVolatile = v;
  return ERROR_SUCCESS;
}

// Walks `subKey` down from the open key `base`.
DWORD walk(Connection& c, HKEY base, std::string_view subKey, std::int64_t* id) {
  std::vector<std::string> parts;
  // A malformed path fails before the store is touched.
  if (DWORD code = splitPath(subKey, &parts)) return code;
  // Roots always exist; an opened key is rechecked because its row may have been deleted since the
  // handle was made.
  if (!base->predefined) {
    if (DWORD code = keyAlive(c, base->id)) return code;
  }
  std::int64_t current = base->id;
  for (const std::string& part : parts) {
    // `current` is both input and output, so each step descends one level; the first missing name
    // ends the walk with ERROR_FILE_NOT_FOUND.
    if (DWORD code = findChild(c, current, part, &current)) return code;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// As walk, remembering the whole path's answer in the read cache.
DWORD resolve(Connection& c, HKEY base, std::string_view subKey, std::int64_t* id) {
  ReadCache* cache = c.lookupCache();
  if (cache != nullptr) {
    // Keyed by the base key's id and the raw path text; a hit answers the whole path without the
    // per-level lookups.
    if (const ReadCache::KeyRow* row = cache->path(base->id, subKey)) {
      if (row->code == ERROR_SUCCESS) *id = row->id;
      return row->code;
    }
  }
  const DWORD code = walk(c, base, subKey, id);
  // Only definite answers are cached; SQLite failures and kNotCached stay uncached so a later call
  // queries again.
  if (cache != nullptr && (code == ERROR_SUCCESS || code == ERROR_FILE_NOT_FOUND || code == ERROR_KEY_DELETED))
    cache->putPath(base->id, subKey, {code, code == ERROR_SUCCESS ? *id : 0, false});
  return code;
}

// Walks like walk but inserts each missing part under the previous one. `*created` ends up
// describing only the last part: for A\B with A present and B missing it is true, and for an empty
// path it stays false with `*id` the base id.
DWORD createPath(Connection& c, HKEY base, std::string_view subKey, bool makeVolatile, std::int64_t* id,
                 bool* created) {
  std::vector<std::string> parts;
  if (DWORD code = splitPath(subKey, &parts)) return code;
  bool currentVolatile = false;
  // The base's volatile flag seeds the rule below; a predefined root counts as non-volatile.
  if (!base->predefined) {
    if (DWORD code = keyAlive(c, base->id, &currentVolatile)) return code;
  }
  std::int64_t current = base->id;
  *created = false;
  for (const std::string& part : parts) {
    std::int64_t child = 0;
    bool childVolatile = false;
    DWORD code = findChild(c, current, part, &child, &childVolatile);
    if (code == ERROR_FILE_NOT_FOUND) {
      // A new non-volatile key may not go under a volatile one; existing keys along the path are
      // passed through whatever their flag.
      if (currentVolatile && !makeVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      Statement ins = c.prepare("INSERT INTO keys(parent, name, volatile) VALUES(?, ?, ?)");
      ins.bind(1, current).bindText(2, part).bind(3, makeVolatile ? 1 : 0);
      if (DWORD e = win32FromSqlite(ins.step(), true)) return e;
      // The new row's id becomes the parent for the next part.
      child = sqlite3_last_insert_rowid(c.db());
      childVolatile = makeVolatile;
      *created = true;
    } else if (code != ERROR_SUCCESS) {
      return code;
    } else {
      *created = false;
    }
    current = child;
    currentVolatile = childVolatile;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Upsert on (key, name): an existing value keeps its row, and so its place in RegEnumValue's rowid
// order, while type and data are replaced.
DWORD setValue(Connection& c, std::int64_t key, std::string_view name, DWORD type, const void* data,
               DWORD size) {
  Statement s = c.prepare(
      "INSERT INTO vals(key, name, type, data) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.bind(1, key).bindText(2, std::string(name)).bind(3, type).bindBlob(4, data, size);
  return win32FromSqlite(s.step(), true);
}

// Same cache-then-query pattern as findChild; a missing value is cached as ERROR_FILE_NOT_FOUND
// with REG_NONE and empty data.
DWORD getValue(Connection& c, std::int64_t key, std::string_view name, DWORD* type, std::string* data) {
  const std::string valueName(name);
  ReadCache* cache = c.lookupCache();
  if (cache != nullptr) {
    if (const ReadCache::ValueRow* row = cache->value(key, valueName)) {
      if (row->code != ERROR_SUCCESS) return row->code;
      *type = row->type;
      *data = row->data;
      return ERROR_SUCCESS;
    }
    if (c.cacheOnly()) return kNotCached;
  }
  Statement s = c.prepare("SELECT type, data FROM vals WHERE key = ? AND name = ?");
  s.bind(1, key).bindText(2, valueName);
  int rc = s.step();
  if (rc == SQLITE_DONE) {
    if (cache != nullptr) cache->putValue(key, valueName, {ERROR_FILE_NOT_FOUND, REG_NONE, {}});
    return ERROR_FILE_NOT_FOUND;
  }
  if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
  *type = static_cast<DWORD>(s.columnInt(0));
  *data = s.columnBlob(1);
  if (cache != nullptr) cache->putValue(key, valueName, {ERROR_SUCCESS, *type, *data});
  return ERROR_SUCCESS;
}

// The caller owns the returned record until RegCloseKey frees it.
HKEY newHandle(const std::string& file, std::int64_t id) {
  return new RegKey{kKeyMagic, id, false, file};
}

// Reads a value below a root in one transaction, without opening handles.
LONG readValue(HKEY root, std::string_view subKey, std::string_view valueName, DWORD* type, std::string* data) {
  if (!validKey(root)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(readCached(storeFile(root), [&](Connection& c) -> DWORD {
    std::int64_t id = 0;
    // A failed resolve returns its code, for example ERROR_FILE_NOT_FOUND for a missing key,
    // before any value lookup.
    if (DWORD code = resolve(c, root, subKey, &id)) return code;
    return getValue(c, id, valueName, type, data);
  }));
}

LONG writeValue(HKEY root, std::string_view subKey, std::string_view valueName, DWORD type, const void* data,
                DWORD size) {
  if (!validKey(root)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(inTransaction(storeFile(root), true, [&](Connection& c) -> DWORD {
    std::int64_t id = 0;
    bool created = false;
    // Missing keys along the path are created non-volatile before the value is stored, inside the
    // same inTransaction call.
    if (DWORD code = createPath(c, root, subKey, false, &id, &created)) return code;
    return setValue(c, id, valueName, type, data, size);
  }));
}

}  // namespace

LONG RegOpenKeyEx(HKEY parent, std::string_view subKey, DWORD /*options*/, DWORD /*access*/, HKEY* result) {
  if (!validKey(parent)) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // The file is read once so the lookup and the new handle refer to the same store.
  const std::string file = storeFile(parent);
  std::int64_t id = 0;
  DWORD code = readCached(file, [&](Connection& c) { return resolve(c, parent, subKey, &id); });
  // An empty subKey resolves to parent's own id, giving a second handle on the same key.
  if (code == ERROR_SUCCESS) *result = newHandle(file, id);
  return static_cast<LONG>(code);
}

LONG RegCreateKeyEx(HKEY parent, std::string_view subKey, DWORD options, DWORD /*access*/, HKEY* result,
                    DWORD* disposition) {
  if (!validKey(parent)) return ERROR_INVALID_HANDLE;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const std::string file = storeFile(parent);
  std::int64_t id = 0;
  bool created = false;
  // Only the volatile bit of `options` is used.
  const bool makeVolatile = (options & REG_OPTION_VOLATILE) != 0;
  DWORD code = inTransaction(file, true, [&](Connection& c) {
    return createPath(c, parent, subKey, makeVolatile, &id, &created);
  });
  if (code != ERROR_SUCCESS) return static_cast<LONG>(code);
  *result = newHandle(file, id);
  // Reflects whether the last path part was created; an empty path reports
  // REG_OPENED_EXISTING_KEY.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  // Roots are static; closing one succeeds and changes nothing.
  if (key->predefined) return ERROR_SUCCESS;
  key->magic = 0;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const void* data, DWORD size) {
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  // Null data is accepted only with size 0, which stores an empty value.
  if (data == nullptr && size != 0) return ERROR_NOACCESS;
  return static_cast<LONG>(inTransaction(storeFile(key), true, [&](Connection& c) -> DWORD {
    if (!key->predefined) {
      if (DWORD code = keyAlive(c, key->id)) return code;
    }
    return setValue(c, key->id, valueName, type, data, size);
  }));
}

LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, void* data, DWORD* size) {
  // Null data with a size pointer is a size query. Example: a 6-byte value with `*size` 4 returns
  // ERROR_MORE_DATA and sets 6; with `*size` 8 it copies 6 bytes and sets 6.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD storedType = REG_NONE;
  std::string stored;
  // Reads the handle's own key through the empty path; readValue does the handle check.
  if (LONG code = readValue(key, "", valueName, &storedType, &stored)) return code;
  if (type) *type = storedType;
  const DWORD needed = static_cast<DWORD>(stored.size());
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, stored.data(), stored.size());
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY key, std::string_view valueName) {
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(inTransaction(storeFile(key), true, [&](Connection& c) -> DWORD {
    if (!key->predefined) {
      if (DWORD code = keyAlive(c, key->id)) return code;
    }
    Statement s = c.prepare("DELETE FROM vals WHERE key = ? AND name = ?");
    s.bind(1, key->id).bindText(2, std::string(valueName));
    if (DWORD code = win32FromSqlite(s.step(), true)) return code;
    // A DELETE that matches nothing still succeeds in SQL, so the changed-row count decides
    // between ERROR_SUCCESS and ERROR_FILE_NOT_FOUND.
    return sqlite3_changes(c.db()) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }));
}

namespace {

// Resolves subKey from parent, refuses root ids, and unless withSubKeys refuses a key that still
// has a child; an empty subKey targets parent itself.
DWORD deleteKey(Connection& c, HKEY parent, std::string_view subKey, bool withSubKeys) {
  std::int64_t id = 0;
  if (DWORD code = resolve(c, parent, subKey, &id)) return code;
  if (isRootId(id)) return ERROR_ACCESS_DENIED;
  if (!withSubKeys) {
    Statement s = c.prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    s.bind(1, id);
    int rc = s.step();
    // One child row is enough to refuse the delete.
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return win32FromSqlite(rc, false);
  }
  // Sub-keys and values go with it (foreign keys cascade).
  Statement del = c.prepare("DELETE FROM keys WHERE id = ?");
  del.bind(1, id);
  return win32FromSqlite(del.step(), true);
}

}  // namespace

LONG RegDeleteKey(HKEY parent, std::string_view subKey) {
  if (!validKey(parent)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(inTransaction(storeFile(parent), true,
                                         [&](Connection& c) { return deleteKey(c, parent, subKey, false); }));
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize) {
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  std::string found;
  DWORD code = inTransaction(storeFile(key), false, [&](Connection& c) -> DWORD {
    if (!key->predefined) {
      if (DWORD e = keyAlive(c, key->id)) return e;
    }
    // Sorted by upper(name) with id breaking ties, the order listSubKeys also uses; `index` is the
    // OFFSET, so each call reruns the query and skips that many rows.
    Statement s = c.prepare("SELECT name FROM keys WHERE parent = ? ORDER BY upper(name), id LIMIT 1 OFFSET ?");
    s.bind(1, key->id).bind(2, index);
    int rc = s.step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    found = s.columnText(0);
    return ERROR_SUCCESS;
  });
  if (code != ERROR_SUCCESS) return static_cast<LONG>(code);
  // On entry `*nameSize` counts the NUL; on success it does not. Example: "Run" with 3 gives
  // ERROR_MORE_DATA and 4; with 4 it copies "Run" plus NUL and sets 3.
  if (*nameSize < found.size() + 1) {
    *nameSize = static_cast<DWORD>(found.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, found.c_str(), found.size() + 1);
  *nameSize = static_cast<DWORD>(found.size());
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data) {
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(inTransaction(storeFile(key), false, [&](Connection& c) -> DWORD {
    if (!key->predefined) {
      if (DWORD e = keyAlive(c, key->id)) return e;
    }
    // rowid order is insertion order for new values, and upserts keep their row; valuesOf uses the
    // same order.
    Statement s = c.prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY rowid LIMIT 1 OFFSET ?");
    s.bind(1, key->id).bind(2, index);
    int rc = s.step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    // Each output is optional; a null pointer skips that column.
    if (name) *name = s.columnText(0);
    if (type) *type = static_cast<DWORD>(s.columnInt(1));
    if (data) {
      const std::string blob = s.columnBlob(2);
      data->assign(blob.begin(), blob.end());
    }
    return ERROR_SUCCESS;
  }));
}

namespace registry {

LONG getString(HKEY root, std::string_view subKey, std::string_view valueName, std::string* out) {
  DWORD type = REG_NONE;
  std::string data;
  if (LONG code = readValue(root, subKey, valueName, &type, &data)) return code;
  // Only the two string types are read; any other type gives ERROR_UNSUPPORTED_TYPE even though
  // the value exists.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  // The stored text may or may not carry its NUL; the string ends at the first.
  std::size_t end = data.find('\0');
  // Example: stored "abc" plus NUL becomes "abc", and "ab", NUL, "cd" becomes "ab".
  if (end != std::string::npos) data.resize(end);
  if (out) *out = std::move(data);
  return ERROR_SUCCESS;
}

LONG getDword(HKEY root, std::string_view subKey, std::string_view valueName, DWORD* out) {
  DWORD type = REG_NONE;
  std::string data;
  if (LONG code = readValue(root, subKey, valueName, &type, &data)) return code;
  // The value must be REG_DWORD and exactly sizeof(DWORD) bytes; its raw bytes are copied as
  // setDword stored them.
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_UNSUPPORTED_TYPE;
  if (out) std::memcpy(out, data.data(), sizeof(DWORD));
  return ERROR_SUCCESS;
}

LONG setString(HKEY root, std::string_view subKey, std::string_view valueName, std::string_view value) {
  std::string withNul(value);
  // The stored data carries its NUL, matching RegSetValueEx's REG_SZ convention; getString strips
  // it again.
  withNul.push_back('\0');
  return writeValue(root, subKey, valueName, REG_SZ, withNul.data(), static_cast<DWORD>(withNul.size()));
}

LONG setDword(HKEY root, std::string_view subKey, std::string_view valueName, DWORD value) {
  // Stores the bytes of `value` as they sit in memory.
  return writeValue(root, subKey, valueName, REG_DWORD, &value, sizeof(value));
}

bool keyExists(HKEY root, std::string_view subKey) {
  // Every failure, including an invalid handle or a store error, reads as false.
  if (!validKey(root)) return false;
  std::int64_t id = 0;
  return readCached(storeFile(root), [&](Connection& c) { return resolve(c, root, subKey, &id); }) == ERROR_SUCCESS;
}

LONG deleteTree(HKEY root, std::string_view subKey) {
  if (!validKey(root)) return ERROR_INVALID_HANDLE;
  // withSubKeys is true, so children go with the key; root ids are still refused.
  return static_cast<LONG>(
      inTransaction(storeFile(root), true, [&](Connection& c) { return deleteKey(c, root, subKey, true); }));
}

HKEY rootFromName(std::string_view name) {
  // Comparison is on the ASCII-uppercased name, so "hkcu" and "Hkey_Current_User" both give
  // HKEY_CURRENT_USER.
  const std::string upper = ascii::upper(name);
  if (upper == "HKEY_LOCAL_MACHINE" || upper == "HKLM") return HKEY_LOCAL_MACHINE;
  if (upper == "HKEY_CURRENT_USER" || upper == "HKCU") return HKEY_CURRENT_USER;
  if (upper == "HKEY_CLASSES_ROOT" || upper == "HKCR") return HKEY_CLASSES_ROOT;
  return nullptr;
}

LONG reboot() {
  // Sub-keys of a volatile key are volatile too; the cascade takes the values.
  return static_cast<LONG>(inTransaction(hostroot::registryFileText(), true, [](Connection& c) {
    Statement s = c.prepare("DELETE FROM keys WHERE volatile <> 0");
    return win32FromSqlite(s.step(), true);
  }));
}

std::string lastStoreError() { return detail::lastError(); }

namespace {

DWORD subKeysOf(Connection& c, std::int64_t id, std::vector<std::pair<std::int64_t, std::string>>* out) {
  // Same order as RegEnumKeyEx; rows read before a failing step stay in `out`.
  Statement s = c.prepare("SELECT id, name FROM keys WHERE parent = ? ORDER BY upper(name), id");
  s.bind(1, id);
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    out->emplace_back(s.columnInt(0), s.columnText(1));
  }
}

DWORD valuesOf(Connection& c, std::int64_t id, std::vector<Value>* out) {
  // rowid order matches RegEnumValue.
  Statement s = c.prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY rowid");
  s.bind(1, id);
  for (;;) {
    const int rc = s.step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    out->push_back(Value{s.columnText(0), static_cast<DWORD>(s.columnInt(1)), s.columnBlob(2)});
  }
}

// Reads an open key in one read transaction.
LONG readOpenKey(HKEY key, const std::function<DWORD(Connection&)>& work) {
  // The handle check runs before the store is opened; the keyAlive check and `work` then share one
  // read transaction.
  if (!validKey(key)) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(inTransaction(storeFile(key), false, [&](Connection& c) -> DWORD {
    if (!key->predefined) {
      if (DWORD e = keyAlive(c, key->id)) return e;
    }
    return work(c);
  }));
}

}  // namespace

LONG listSubKeys(HKEY key, std::vector<std::string>* names) {
  // Cleared first so the output holds only this call's names.
  names->clear();
  return readOpenKey(key, [&](Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> children;
    const DWORD code = subKeysOf(c, key->id, &children);
    // Only names are kept; the ids served only for tie-breaking in the query.
    for (auto& child : children) names->push_back(std::move(child.second));
    return code;
  });
}

LONG listValues(HKEY key, std::vector<Value>* values) {
  values->clear();
  return readOpenKey(key, [&](Connection& c) { return valuesOf(c, key->id, values); });
}

LONG readTree(HKEY key, std::vector<TreeKey>* out) {
  out->clear();
  return readOpenKey(key, [&](Connection& c) -> DWORD {
    // Depth first, each key before its sub-keys, sub-keys in listing order.
    std::vector<std::pair<std::int64_t, std::string>> pending{{key->id, ""}};
    while (!pending.empty()) {
      // Taking from the back makes `pending` a stack, giving the depth-first order.
      auto [id, path] = std::move(pending.back());
      pending.pop_back();
      TreeKey node{path, {}};
      if (DWORD code = valuesOf(c, id, &node.values)) return code;
      out->push_back(std::move(node));
      std::vector<std::pair<std::int64_t, std::string>> children;
      if (DWORD code = subKeysOf(c, id, &children)) return code;
      // Children are pushed in reverse so the first-listed one is taken next. Example: a top with
      // sub-keys A and B, and C under A, gives paths "", "A", "A\\C", "B".
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        pending.emplace_back(it->first, path.empty() ? it->second : path + "\\" + it->second);
    }
    return ERROR_SUCCESS;
  });
}

LONG writeKeys(const std::vector<KeyWrite>& keys, std::size_t* failed) {
  // An empty list succeeds without opening any store and leaves `*failed` unchanged.
  if (keys.empty()) return ERROR_SUCCESS;
  for (const KeyWrite& k : keys) {
    if (!validKey(k.root)) return ERROR_INVALID_HANDLE;
    // Every handle is checked and compared with the first one's store before any write starts.
    if (storeFile(k.root) != storeFile(keys.front().root)) return ERROR_INVALID_PARAMETER;
  }
  return static_cast<LONG>(inTransaction(storeFile(keys.front().root), true, [&](Connection& c) -> DWORD {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Set before each key, so on failure it names that key; after success it holds the last
      // index.
      if (failed) *failed = i;
      std::int64_t id = 0;
      bool created = false;
      // Fails with ERROR_CHILD_MUST_BE_VOLATILE when a missing key would go under a volatile one.
      if (DWORD code = createPath(c, keys[i].root, keys[i].path, false, &id, &created)) return code;
      for (const Value& v : keys[i].values) {
        // The first value that fails stops the whole batch with its code.
        if (DWORD code = setValue(c, id, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size())))
          return code;
      }
    }
    return ERROR_SUCCESS;
  }));
}

}  // namespace registry
}  // namespace qul
