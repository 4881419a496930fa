// The registry's storage: one SQLite connection per process to the host root's
// registry.db, used under one process-wide lock.
//
// Tables:
//   keys(id, parent, name, volatile)   ids 1..3 are the predefined roots;
//                                      ids are never reused, so a handle whose
//                                      key was deleted (and maybe re-created)
//                                      notices it; sub-keys list in id order.
//   vals(key, name, type, data)        values list in rowid (creation) order.
// Names use SQLite's NOCASE collation, which folds ASCII letters only, the way
// the registry compares names. Deleting a key cascades to its sub-keys and
// values through foreign keys.
//
// Many processes share the file: WAL journal, a busy time-out, every write in
// its own IMMEDIATE transaction, synchronous=FULL so a committed write survives
// a crash.
//
// Reads are served from a per-process cache of looked-up keys and values while
// no process has written since they were read. Every writer counts its write
// in a small shared file beside the store ("registry.db.changes", mapped by
// every process): `started` is raised before the write transaction begins and
// `finished` after it ends. A reader trusts its cache only while both counters
// are equal and unchanged since the cache was filled, and while registry.db is
// still the file the connection opened (it still has a link), so a write by
// any process is seen by the next read of every other, and a store replaced by
// another program is noticed.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/win32.h"

namespace qul::registry::detail {

constexpr std::int64_t kClassesRootId = 1;
constexpr std::int64_t kCurrentUserId = 2;
constexpr std::int64_t kLocalMachineId = 3;
// Longest wait for another process's write transaction.
constexpr int kBusyTimeoutMs = 30000;

// A prepared statement borrowed from the connection's cache; reset on release.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bindText(int index, const std::string& text);
  Statement& bindBlob(int index, const void* data, std::size_t size);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  std::int64_t columnInt(int index) const;
  std::string columnText(int index) const;
  std::string columnBlob(int index) const;

 private:
  sqlite3_stmt* stmt_;
};

// The shared change counters (the first bytes of the mapped file).
struct ChangeCounters {
  std::atomic<std::uint64_t> started;
  std::atomic<std::uint64_t> finished;
};

// Returned by a cached lookup that has no answer while only the cache may be
// consulted; never leaves the store.
constexpr DWORD kNotCached = 0xE0000001;

// Looked-up rows, valid for one value of the change counters. Names are kept
// upper-cased (the store folds ASCII letters only). Only answers "found" and
// "not found" are kept, never errors.
class ReadCache {
 public:
  struct KeyRow {
    DWORD code;          // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND / ERROR_KEY_DELETED
    std::int64_t id;
    bool isVolatile;
  };
  struct ValueRow {
    DWORD code;          // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND
    DWORD type;
    std::string data;
  };
  const KeyRow* key(std::int64_t id) const;
  const KeyRow* child(std::int64_t parent, const std::string& name) const;
  // A whole sub-key path below `base`, as the caller spelt it.
  const KeyRow* path(std::int64_t base, std::string_view subKey) const;
  const ValueRow* value(std::int64_t key, const std::string& name) const;
  void putKey(std::int64_t id, const KeyRow& row);
  void putChild(std::int64_t parent, const std::string& name, const KeyRow& row);
  void putPath(std::int64_t base, std::string_view subKey, const KeyRow& row);
  void putValue(std::int64_t key, const std::string& name, ValueRow row);
  void clear();

 private:
  static std::string slot(std::int64_t id, std::string_view name);
  void makeRoom(std::size_t bytes);

  std::unordered_map<std::int64_t, KeyRow> keys_;
  std::unordered_map<std::string, KeyRow> children_;
  std::unordered_map<std::string, KeyRow> paths_;
  std::unordered_map<std::string, ValueRow> values_;
  std::size_t bytes_ = 0;
};

class Connection {
 public:
  // Opens (and on first use lays out) the store. On failure returns the Win32
  // code and fills `error` with the message naming the file. For reading, a
  // store file that does not exist yet is not created: the connection is to
  // an empty store in memory, which answers as a new file would.
  static DWORD open(const std::string& file, bool writing, std::unique_ptr<Connection>* out, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement prepare(const char* sql);
  const std::string& file() const { return file_; }
  long ownerPid() const { return pid_; }
  sqlite3* db() const { return db_; }
  // Disowns the connection without closing it (used in a forked child, where
  // closing would disturb the parent's locks and journal).
  void abandon() { db_ = nullptr; }
  bool readOnly() const { return readOnly_; }

  // True while registry.db is still the file this connection opened.
  bool sameFile() const;
  // The cache for a read that starts now, or null when it may not be used
  // (no counters, or a write under way somewhere). A cache filled for an
  // older counter value is emptied first.
  ReadCache* cacheForRead();
  // The cache the current lookup may consult and fill; null outside reads.
  ReadCache* lookupCache() const { return lookupCache_; }
  // True while lookups may answer only from the cache (kNotCached on a miss).
  bool cacheOnly() const { return cacheOnly_; }
  void setLookupMode(ReadCache* cache, bool cacheOnly) {
    lookupCache_ = cache;
    cacheOnly_ = cacheOnly;
  }
  // Counts one write of this process around its transaction; false (with
  // `error`) when the change cannot be recorded for the other processes.
  bool beginWrite(std::string* error);
  void endWrite();

 private:
  Connection(sqlite3* db, std::string file);
  // Opens `name` (the file, or a URI for it) with SQLite `flags`.
  static DWORD openAs(const std::string& file, const std::string& name, int flags, std::unique_ptr<Connection>* out,
                      std::string* error);
  // Opens `name` with SQLite `flags` and lays it out; `file` names it in messages.
  static DWORD openLaidOut(const std::string& file, const std::string& name, int flags,
                           std::unique_ptr<Connection>* out, std::string* error);
  DWORD layOut(std::string* error);
  DWORD checkStamp(bool* empty, std::string* error);
  DWORD checkReadOnly(std::string* error);
  void mapCounters();

  sqlite3* db_;
  std::string file_;
  long pid_;
  bool readOnly_ = false;
  int identityFd_ = -1;   // the store file as opened, to notice it being replaced
  std::map<const char*, sqlite3_stmt*> cache_;   // keyed by the SQL literal
  int countersFd_ = -1;
  bool countersWritable_ = false;
  ChangeCounters* counters_ = nullptr;
  ReadCache readCache_;
  std::uint64_t readCacheTag_ = 0;
  ReadCache* lookupCache_ = nullptr;
  bool cacheOnly_ = false;
};

// Result of an SQLite call as a Win32 code: 0 for OK/DONE/ROW.
DWORD win32FromSqlite(int rc, bool writing);

// Runs `work` on the store of `file` inside one transaction (IMMEDIATE when
// writing). `work` returns a Win32 code; anything but ERROR_SUCCESS rolls back.
// Store-level failures (unopenable, corrupt, busy) are returned as their codes
// and recorded for lastStoreError().
DWORD inTransaction(const std::string& file, bool writing, const std::function<DWORD(Connection&)>& work);

// A read made only of cache-aware lookups: `work` first runs against the
// cache alone; only when a lookup misses does it run again in a read
// transaction, filling the cache.
DWORD readCached(const std::string& file, const std::function<DWORD(Connection&)>& work);

// The last store-level failure ("<file>: <reason>"), empty when none.
std::string lastError();

}  // namespace qul::registry::detail
