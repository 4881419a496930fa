#include "platform/registry/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/hostroot/hostroot.h"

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
  // This process's id, renewed in a forked child: asking the kernel for it
  // on every call would cost more than a cached read.
  std::atomic<pid_t> pid{::getpid()};
};

ProcessStore& processStore() {
  static ProcessStore* store = [] {
    auto* s = new ProcessStore();   // lives until exit, used by atexit code too
    ::pthread_atfork(nullptr, nullptr, [] { processStore().pid.store(::getpid()); });
    return s;
  }();
  return *store;
}

bool isStoreFailure(DWORD code) {
  return code == ERROR_BADDB || code == ERROR_CANTOPEN || code == ERROR_CANTREAD ||
         code == ERROR_CANTWRITE || code == ERROR_BUSY || code == ERROR_NOT_ENOUGH_MEMORY;
}

DWORD exec(sqlite3* db, const char* sql) {
  return win32FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), true);
}

// Entries beyond these bounds empty the cache before the next one is kept.
constexpr std::size_t kCacheMaxEntries = 20000;
constexpr std::size_t kCacheMaxBytes = 4u << 20;

std::string changesFile(const std::string& file) { return file + ".changes"; }

// Creates the store file private to this user when it is missing, tightens
// the mode of an existing one (and of SQLite's journal files, which take the
// file's mode) and refuses a file that belongs to another user. A path that is
// not a regular file is left to SQLite, which reports it.
DWORD prepareStoreFile(const std::string& file, std::string* error) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ERROR_SUCCESS;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return ERROR_SUCCESS;
  if (st.st_uid != ::geteuid()) {
    *error = file + ": belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
             std::to_string(::geteuid()) + "); refusing to use it";
    return ERROR_ACCESS_DENIED;
  }
  for (const std::string& f : {file, file + "-wal", file + "-shm", file + "-journal", changesFile(file)}) {
    struct stat fst {};
    if (::lstat(f.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_uid == ::geteuid() &&
        (fst.st_mode & 0077) != 0)
      ::chmod(f.c_str(), fst.st_mode & 0600);
  }
  return ERROR_SUCCESS;
}

// `path` as the path part of an SQLite file URI.
std::string uriPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || std::strchr("/-._~", ch) != nullptr) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

std::string ReadCache::slot(std::int64_t id, std::string_view name) {
  std::string s = std::to_string(id);
  s.push_back('\0');
  s.reserve(s.size() + name.size());
  for (char ch : name) s.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  return s;
}

const ReadCache::KeyRow* ReadCache::key(std::int64_t id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : &it->second;
}

const ReadCache::KeyRow* ReadCache::child(std::int64_t parent, const std::string& name) const {
  auto it = children_.find(slot(parent, name));
  return it == children_.end() ? nullptr : &it->second;
}

const ReadCache::KeyRow* ReadCache::path(std::int64_t base, std::string_view subKey) const {
  auto it = paths_.find(slot(base, subKey));
  return it == paths_.end() ? nullptr : &it->second;
}

void ReadCache::putPath(std::int64_t base, std::string_view subKey, const KeyRow& row) {
  makeRoom(sizeof(row) + subKey.size());
  paths_[slot(base, subKey)] = row;
}

const ReadCache::ValueRow* ReadCache::value(std::int64_t key, const std::string& name) const {
  auto it = values_.find(slot(key, name));
  return it == values_.end() ? nullptr : &it->second;
}

void ReadCache::makeRoom(std::size_t bytes) {
  if (keys_.size() + children_.size() + paths_.size() + values_.size() >= kCacheMaxEntries || bytes_ + bytes > kCacheMaxBytes)
    clear();
  bytes_ += bytes;
}

void ReadCache::putKey(std::int64_t id, const KeyRow& row) {
  makeRoom(sizeof(row));
  keys_[id] = row;
}

void ReadCache::putChild(std::int64_t parent, const std::string& name, const KeyRow& row) {
  makeRoom(sizeof(row) + name.size());
  children_[slot(parent, name)] = row;
}

void ReadCache::putValue(std::int64_t key, const std::string& name, ValueRow row) {
  makeRoom(sizeof(row) + name.size() + row.data.size());
  values_[slot(key, name)] = std::move(row);
}

void ReadCache::clear() {
  keys_.clear();
  children_.clear();
  paths_.clear();
  values_.clear();
  bytes_ = 0;
}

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
  if (counters_ != nullptr) ::munmap(counters_, sizeof(ChangeCounters));
  if (countersFd_ >= 0) ::close(countersFd_);   // a forked child's close leaves the parent's lock
  if (db_ != nullptr) {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  // Closed only after SQLite: closing any descriptor of the file drops the
  // process's POSIX locks on it.
  if (identityFd_ >= 0) ::close(identityFd_);
}

// Maps the shared change counters. Without them (the file cannot be opened)
// every read goes to the store. When no other process has the counters open
// (no shared lock besides ours can be seen), a write that never finished (its
// process died) is forgotten, so that caching resumes.
void Connection::mapCounters() {
  const std::string path = changesFile(file_);
  countersFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  countersWritable_ = countersFd_ >= 0;
  if (countersFd_ < 0) countersFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (countersFd_ < 0) return;
  struct stat st {};
  if (::fstat(countersFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (static_cast<std::size_t>(st.st_size) < sizeof(ChangeCounters)) {
    if (!countersWritable_ || ::ftruncate(countersFd_, sizeof(ChangeCounters)) != 0) return;
  }
  void* p = ::mmap(nullptr, sizeof(ChangeCounters), PROT_READ | (countersWritable_ ? PROT_WRITE : 0), MAP_SHARED,
                   countersFd_, 0);
  if (p == MAP_FAILED) return;
  counters_ = static_cast<ChangeCounters*>(p);
  if (countersWritable_ && ::flock(countersFd_, LOCK_EX | LOCK_NB) == 0) {
    const std::uint64_t started = counters_->started.load();
    if (counters_->finished.load() != started) counters_->finished.store(started);
  }
  ::flock(countersFd_, LOCK_SH);
}

bool Connection::sameFile() const {
  // The file opened stays reachable by its name while it has a link: another
  // program that replaces registry.db (renames a file over it) or removes it
  // leaves the opened one without links. Asking through the open descriptor
  // costs no path lookup.
  struct stat st {};
  return identityFd_ >= 0 && ::fstat(identityFd_, &st) == 0 && st.st_nlink > 0;
}

ReadCache* Connection::cacheForRead() {
  if (counters_ == nullptr) return nullptr;
  const std::uint64_t started = counters_->started.load(std::memory_order_acquire);
  if (counters_->finished.load(std::memory_order_acquire) != started) return nullptr;
  if (readCacheTag_ != started) {
    readCache_.clear();
    readCacheTag_ = started;
  }
  return &readCache_;
}

bool Connection::beginWrite(std::string* error) {
  if (counters_ == nullptr || !countersWritable_) {
    if (readOnly_) return true;   // SQLite refuses the write itself
    *error = changesFile(file_) + ": cannot record the change for other processes";
    return false;
  }
  counters_->started.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Connection::endWrite() {
  if (counters_ != nullptr && countersWritable_) counters_->finished.fetch_add(1, std::memory_order_acq_rel);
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

DWORD Connection::open(const std::string& file, bool writing, std::unique_ptr<Connection>* out, std::string* error) {
  if (file.empty() || std::filesystem::path(file).parent_path().empty()) {
    *error = "no host root: " + hostroot::rootProblem();
    return ERROR_PATH_NOT_FOUND;
  }
  if (std::error_code ec = hostroot::ensurePrivateDir(std::filesystem::path(file).parent_path(), error))
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ? ERROR_ACCESS_DENIED
                                                                                         : ERROR_PATH_NOT_FOUND;
  // Nothing has been written yet: a read finds nothing and leaves no file.
  // Such a connection is never the file's (sameFile() is false), so the next
  // call opens the file once a write has made it.
  struct stat st {};
  if (!writing && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
    return openLaidOut(file, ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, out, error);
  if (DWORD code = prepareStoreFile(file, error)) return code;
  DWORD code = openAs(file, file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, out, error);
  // A store this user may read but not write, in a folder where SQLite cannot
  // create its shared-memory file: with no write-ahead log beside it nobody
  // can change it through SQLite, so it is read as an unchanging file.
  std::error_code ec;
  if (code != ERROR_SUCCESS && ::access(file.c_str(), W_OK) != 0 && ::access(file.c_str(), R_OK) == 0 &&
      !std::filesystem::exists(file + "-wal", ec)) {
    std::string immutableError;
    if (openAs(file, "file:" + uriPath(file) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, out,
               &immutableError) == ERROR_SUCCESS) {
      error->clear();
      return ERROR_SUCCESS;
    }
  }
  return code;
}

DWORD Connection::openAs(const std::string& file, const std::string& name, int flags,
                         std::unique_ptr<Connection>* out, std::string* error) {
  // Opened before SQLite opens it: if the name is replaced in between, the
  // check of the next call sees this descriptor's file unlinked and reopens.
  const int identityFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<Connection> conn;
  if (DWORD code = openLaidOut(file, name, flags, &conn, error)) {
    if (identityFd >= 0) ::close(identityFd);   // after SQLite closed the file
    return code;
  }
  conn->identityFd_ = identityFd;
  conn->mapCounters();
  *out = std::move(conn);
  return ERROR_SUCCESS;
}

DWORD Connection::openLaidOut(const std::string& file, const std::string& name, int flags,
                              std::unique_ptr<Connection>* out, std::string* error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = file + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return rc == SQLITE_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTOPEN;
  }
  std::unique_ptr<Connection> conn(new Connection(db, file));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  conn->readOnly_ = sqlite3_db_readonly(db, "main") == 1;
  if (DWORD code = conn->layOut(error)) return code;
  *out = std::move(conn);
  return ERROR_SUCCESS;
}

// Reads the header stamp and the number of schema objects inside the caller's
// transaction; ERROR_BADDB with the message when the file is another
// program's database. `*empty` tells a file that was never laid out.
DWORD Connection::checkStamp(bool* empty, std::string* error) {
  std::int64_t appId = 0, objects = 0;
  {
    Statement s = prepare("PRAGMA application_id");
    if (int rc = s.step(); rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    appId = s.columnInt(0);
  }
  {
    Statement s = prepare("SELECT count(*) FROM sqlite_master");
    if (int rc = s.step(); rc != SQLITE_ROW) return win32FromSqlite(rc, false);
    objects = s.columnInt(0);
  }
  *empty = appId == 0 && objects == 0;
  if (appId != kApplicationId && !*empty) {
    *error = file_ + ": not a registry database";
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

// A store this process may only read: it must already be laid out.
DWORD Connection::checkReadOnly(std::string* error) {
  if (DWORD code = exec(db_, "BEGIN")) {
    *error = file_ + ": " + sqlite3_errmsg(db_);
    return code;
  }
  bool empty = false;
  std::string stampError;
  DWORD code = checkStamp(&empty, &stampError);
  if (code == ERROR_SUCCESS && empty) {
    stampError = file_ + ": the registry is empty and this user may not write it";
    code = ERROR_CANTREAD;
  } else if (code != ERROR_SUCCESS && stampError.empty()) {
    stampError = file_ + ": " + sqlite3_errmsg(db_);
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (code != ERROR_SUCCESS) *error = stampError;
  return code;
}

// Switches to WAL, checks that the file is ours and creates the tables. Two
// processes may do this at once; the journal switch can report busy without
// consulting the busy handler, so it is retried up to the busy time-out.
DWORD Connection::layOut(std::string* error) {
  if (readOnly_) return checkReadOnly(error);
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
  // A store already laid out is only checked, without the write lock, so that
  // a process starting while another one writes does not wait for it.
  if (DWORD code = exec(db_, "BEGIN")) return fail(code);
  {
    bool empty = false;
    std::string stampError;
    const DWORD code = checkStamp(&empty, &stampError);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (code == ERROR_SUCCESS && !empty) return ERROR_SUCCESS;
    if (code != ERROR_SUCCESS) {
      *error = stampError.empty() ? file_ + ": " + sqlite3_errmsg(db_) : stampError;
      return code;
    }
  }
  if (DWORD code = exec(db_, "BEGIN IMMEDIATE")) return fail(code);
  auto rollback = [&](DWORD code) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    *error = file_ + ": " + msg;
    return code;
  };
  bool empty = false;
  std::string stampError;
  if (DWORD code = checkStamp(&empty, &stampError)) {
    if (stampError.empty()) return rollback(code);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    *error = stampError;
    return code;
  }
  if (DWORD code = exec(db_, kSchema)) return rollback(code);
  const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                            "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (DWORD code = exec(db_, stamp.c_str())) return rollback(code);
  if (DWORD code = exec(db_, "COMMIT")) return rollback(code);
  return ERROR_SUCCESS;
}

namespace {

// The process's connection to `file`, opened (or reopened) as needed: after a
// fork, after QUL_ROOT moved, and when registry.db is no longer the file the
// connection opened (replaced or removed by another program). Called with the
// store lock held.
Connection* connect(ProcessStore& store, const std::string& file, bool writing, DWORD* code) {
  if (store.connection && store.connection->ownerPid() != store.pid.load(std::memory_order_relaxed)) {
    store.connection->abandon();   // inherited through fork: the parent still uses it
    store.connection.reset();
  }
  if (store.connection && (store.connection->file() != file || !store.connection->sameFile()))
    store.connection.reset();
  if (!store.connection) {
    std::string error;
    if ((*code = Connection::open(file, writing, &store.connection, &error)) != ERROR_SUCCESS) {
      store.connection.reset();
      store.lastError = error;
      return nullptr;
    }
    store.lastError.clear();
  }
  *code = ERROR_SUCCESS;
  return store.connection.get();
}

// One transaction on the open connection; see inTransaction.
DWORD runTransaction(ProcessStore& store, bool writing, const std::function<DWORD(Connection&)>& work) {
  Connection& conn = *store.connection;
  const std::string& file = conn.file();
  if (writing) {
    std::string error;
    if (!conn.beginWrite(&error)) {
      store.lastError = error;
      return ERROR_CANTWRITE;
    }
  }
  DWORD result = exec(conn.db(), writing ? "BEGIN IMMEDIATE" : "BEGIN");
  if (result != ERROR_SUCCESS) {
    store.lastError = file + ": " + sqlite3_errmsg(conn.db());
  } else {
    result = work(conn);
    if (result == ERROR_SUCCESS) result = exec(conn.db(), "COMMIT");
    if (result != ERROR_SUCCESS) {
      if (isStoreFailure(result) || result == ERROR_REGISTRY_CORRUPT)
        store.lastError = file + ": " + sqlite3_errmsg(conn.db());
      sqlite3_exec(conn.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (writing) conn.endWrite();
  if (result == ERROR_BADDB) store.connection.reset();   // reopen (and re-check) next time
  return result;
}

}  // namespace

DWORD inTransaction(const std::string& file, bool writing, const std::function<DWORD(Connection&)>& work) {
  ProcessStore& store = processStore();
  std::lock_guard<std::mutex> guard(store.lock);
  DWORD code = ERROR_SUCCESS;
  if (connect(store, file, writing, &code) == nullptr) return code;
  return runTransaction(store, writing, work);
}

DWORD readCached(const std::string& file, const std::function<DWORD(Connection&)>& work) {
  ProcessStore& store = processStore();
  std::lock_guard<std::mutex> guard(store.lock);
  DWORD code = ERROR_SUCCESS;
  Connection* conn = connect(store, file, false, &code);
  if (conn == nullptr) return code;
  // Taken before the transaction: what it reads is at least as new as the
  // counter value the cache then stands for.
  ReadCache* cache = conn->cacheForRead();
  if (cache != nullptr) {
    conn->setLookupMode(cache, true);
    code = work(*conn);
    conn->setLookupMode(nullptr, false);
    if (code != kNotCached) return code;
  }
  conn->setLookupMode(cache, false);
  code = runTransaction(store, false, work);
  if (store.connection) store.connection->setLookupMode(nullptr, false);
  return code;
}

std::string lastError() {
  ProcessStore& store = processStore();
  std::lock_guard<std::mutex> guard(store.lock);
  return store.lastError;
}

}  // namespace qul::registry::detail
