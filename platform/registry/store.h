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
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

class Connection {
 public:
  // Opens (and on first use lays out) the store. On failure returns the Win32
  // code and fills `error` with the message naming the file.
  static DWORD open(const std::string& file, std::unique_ptr<Connection>* out, std::string* error);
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

 private:
  Connection(sqlite3* db, std::string file);
  DWORD layOut(std::string* error);

  sqlite3* db_;
  std::string file_;
  long pid_;
  std::map<const char*, sqlite3_stmt*> cache_;   // keyed by the SQL literal
};

// Result of an SQLite call as a Win32 code: 0 for OK/DONE/ROW.
DWORD win32FromSqlite(int rc, bool writing);

// Runs `work` on the store of `file` inside one transaction (IMMEDIATE when
// writing). `work` returns a Win32 code; anything but ERROR_SUCCESS rolls back.
// Store-level failures (unopenable, corrupt, busy) are returned as their codes
// and recorded for lastStoreError().
DWORD inTransaction(const std::string& file, bool writing, const std::function<DWORD(Connection&)>& work);

// The last store-level failure ("<file>: <reason>"), empty when none.
std::string lastError();

}  // namespace qul::registry::detail
