#include "platform/registry/store.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qul::registry::detail {

namespace {

// "QREG" in the database header marks a file laid out by this store.
constexpr std::int32_t kApplicationId = 0x51524547;
constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  volatile INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_key ON vals(key, name);"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES"
    "  (1, NULL, 'HKEY_CLASSES_ROOT'), (2, NULL, 'HKEY_CURRENT_USER'), (3, NULL, 'HKEY_LOCAL_MACHINE');";

// The process's connection and the lock that serialises its use. The
// connection follows QUL_ROOT: a call for another file reopens it.
struct ProcessStore {
  std::mutex lock;
  std::unique_ptr<Connection> connection;
  std::string lastError;
};

ProcessStore& processStore() {
  static ProcessStore* store = new ProcessStore();   // lives until exit, used by atexit code too
  return *store;
}

bool isStoreFailure(DWORD code) {
  return code == ERROR_BADDB || code == ERROR_CANTOPEN || code == ERROR_CANTREAD ||
         code == ERROR_CANTWRITE || code == ERROR_BUSY || code == ERROR_NOT_ENOUGH_MEMORY;
}

DWORD exec(sqlite3* db, const char* sql) {
  return win32FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), true);
}

}  // namespace

DWORD win32FromSqlite(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_FULL: return ERROR_CANTWRITE;
    case SQLITE_IOERR: return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
    default: return ERROR_REGISTRY_CORRUPT;
  }
}

Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bindText(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindBlob(int index, const void* data, std::size_t size) {
  static const char kEmpty = 0;   // a null pointer would bind SQL NULL
  sqlite3_bind_blob(stmt_, index, size ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() { return sqlite3_step(stmt_); }

std::int64_t Statement::columnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::columnText(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

std::string Statement::columnBlob(int index) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

Connection::Connection(sqlite3* db, std::string file) : db_(db), file_(std::move(file)), pid_(::getpid()) {}

Connection::~Connection() {
  if (db_ == nullptr) return;
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Statement Connection::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    // Only our own fixed SQL comes here; a failure means the schema is not ours.
    return Statement(nullptr);
  }
  cache_.emplace(sql, stmt);
  return Statement(stmt);
}

DWORD Connection::open(const std::string& file, std::unique_ptr<Connection>* out, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *error = file + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
  }
  std::unique_ptr<Connection> conn(new Connection(db, file));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (DWORD code = conn->layOut(error)) return code;
  *out = std::move(conn);
  return ERROR_SUCCESS;
}

// Switches to WAL, checks that the file is ours and creates the tables. Two
// processes may do this at once; the journal switch can report busy without
// consulting the busy handler, so it is retried up to the busy time-out.
DWORD Connection::layOut(std::string* error) {
  auto fail = [&](DWORD code) {
    *error = file_ + ": " + sqlite3_errmsg(db_);
    return code;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline)
      return fail(win32FromSqlite(rc, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (DWORD code = exec(db_, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON")) return fail(code);
  if (DWORD code = exec(db_, "BEGIN IMMEDIATE")) return fail(code);
  auto rollback = [&](DWORD code) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    *error = file_ + ": " + msg;
    return code;
  };
  std::int64_t appId = 0, objects = 0;
  {
    Statement s = prepare("PRAGMA application_id");
    if (int rc = s.step(); rc != SQLITE_ROW) return rollback(win32FromSqlite(rc, false));
    appId = s.columnInt(0);
  }
  {
    Statement s = prepare("SELECT count(*) FROM sqlite_master");
    if (int rc = s.step(); rc != SQLITE_ROW) return rollback(win32FromSqlite(rc, false));
    objects = s.columnInt(0);
  }
  if (appId != kApplicationId && !(appId == 0 && objects == 0)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    *error = file_ + ": not a registry database";
    return ERROR_BADDB;
  }
  if (DWORD code = exec(db_, kSchema)) return rollback(code);
  const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                            "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (DWORD code = exec(db_, stamp.c_str())) return rollback(code);
  if (DWORD code = exec(db_, "COMMIT")) return rollback(code);
  return ERROR_SUCCESS;
}

DWORD inTransaction(const std::string& file, bool writing, const std::function<DWORD(Connection&)>& work) {
  ProcessStore& store = processStore();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.connection && store.connection->ownerPid() != ::getpid()) {
    store.connection->abandon();   // inherited through fork: the parent still uses it
    store.connection.reset();
  }
  if (store.connection && store.connection->file() != file) store.connection.reset();
  if (!store.connection) {
    std::string error;
    if (DWORD code = Connection::open(file, &store.connection, &error)) {
      store.lastError = error;
      return code;
    }
    store.lastError.clear();
  }
  Connection& conn = *store.connection;
  if (DWORD code = exec(conn.db(), writing ? "BEGIN IMMEDIATE" : "BEGIN")) {
    store.lastError = file + ": " + sqlite3_errmsg(conn.db());
    if (code == ERROR_BADDB) store.connection.reset();
    return code;
  }
  DWORD result = work(conn);
  if (result == ERROR_SUCCESS) result = exec(conn.db(), "COMMIT");
  if (result != ERROR_SUCCESS) {
    if (isStoreFailure(result) || result == ERROR_REGISTRY_CORRUPT)
      store.lastError = file + ": " + sqlite3_errmsg(conn.db());
    sqlite3_exec(conn.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (result == ERROR_BADDB) store.connection.reset();   // reopen (and re-check) next time
  }
  return result;
}

std::string lastError() {
  ProcessStore& store = processStore();
  std::lock_guard<std::mutex> guard(store.lock);
  return store.lastError;
}

}  // namespace qul::registry::detail
