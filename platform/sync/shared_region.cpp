/*
 * Named synchronization state shared between processes. Each name maps to a file in the run
 * directory's "objects" folder. Every user process maps the file and holds a shared flock on it,
 * so a successful non-blocking exclusive flock shows that nobody uses the file.
 * RegionTable::acquire first reuses this process's Region through a weak-pointer table, then
 * alternates between opening the existing file and publishing a new one through link, retrying
 * when another process wins a race. RegionTable::anonymous makes an unnamed mapping with the same
 * layout and no file.
 */
#include "platform/sync/shared_region.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/hostroot/hostroot.h"

namespace qul::sync {

namespace {

constexpr std::uint32_t kStateMagic = 0x5153594E;   // "QSYN"
// Names longer than this are refused with ERROR_INVALID_NAME before any file is touched.
constexpr std::size_t kMaxNameLength = 260;         // MAX_PATH, as for Windows object names
// Encoded file names never exceed this length; longer ones are cut and given a hash suffix.
constexpr std::size_t kMaxFileName = 200;
// The number of open-or-create rounds before acquire gives up with ERROR_BUSY.
constexpr int kCreateAttempts = 64;

std::filesystem::path objectsDir() { return hostroot::runDir() / "objects"; }

// Names keep letters, digits and ". _ -"; every other byte becomes %XX. Long
// names end in a hash so that distinct names stay distinct files.
std::string fileNameFor(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // For example, the space in "a b" becomes "%20", giving "a%20b". Since '%' is itself
      // escaped, two different names never encode to the same string before truncation.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() > kMaxFileName) {
    std::uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    // 183 characters are kept, then '#' and 16 hex digits of the hash: exactly 200 characters.
    out.resize(kMaxFileName - 17);
    out += '#';
    for (int i = 15; i >= 0; --i) out += hex[(h >> (i * 4)) & 15];
  }
  return out;
}

void initMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Process-shared so that other processes can lock the mutex through the mapping. Robust so that
  // a lock whose owner died is reported to the next locker rather than blocking it.
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  // Only Kind::kMutex objects get a recursive lock; every other kind uses a normal lock only to
  // guard its fields.
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void initState(SharedState* s, const InitialState& init) {
  // Zeroing first leaves every field not set here at zero. The magic is written last, after the
  // mutex and counters.
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->kind = init.kind;
  initMutex(&s->lock, init.kind == Kind::kMutex);
  s->manualReset = init.manualReset ? 1 : 0;
  s->signaled = init.signaled ? 1 : 0;
  s->count = init.count;
  s->maximum = init.maximum;
  s->magic = kStateMagic;
}

SharedState* mapState(int fd) {
  void* p = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedState*>(p);
}

// The process's named regions, so that every handle of one process shares one
// mapping and one flock.
struct Table {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<Region>> regions;   // by file path
};

Table& table() {
  // Never deleted, so Regions destroyed during static teardown can still reach it.
  static Table* t = new Table();   // used until exit, also by handles closed late
  return *t;
}

bool sameFile(int fd, const std::string& path, struct stat* st) {
  struct stat byPath {};
  // Compares device and inode of the open descriptor with what the path names now, to notice a
  // file that was unlinked or replaced after it was opened.
  if (::fstat(fd, st) != 0 || ::stat(path.c_str(), &byPath) != 0) return false;
  return st->st_dev == byPath.st_dev && st->st_ino == byPath.st_ino;
}

// Removes `path` when no process holds the object it names.
void removeIfUnused(const std::string& path, dev_t dev, ino_t ino) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The exclusive lock succeeds only when no process still holds a shared lock. The inode check
  // avoids unlinking a newer file that has since been created under the same path.
  if (::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// kDone: finished, with success or an error in *error. kRetry: the file changed hands, so try
// again. kMissing: no file exists.
enum class Attempt { kDone, kRetry, kMissing };

}  // namespace

std::string objectPath(const std::string& name) { return (objectsDir() / fileNameFor(name)).string(); }

Region::~Region() {
  // The mapping is kept while heldHere is nonzero.
  if (state_ != nullptr && heldHere.load() == 0) ::munmap(state_, sizeof(SharedState));
  if (fd_ >= 0) {
    ::close(fd_);   // drops our shared flock
    // Runs after closing, so this process's own shared lock no longer counts; the last user to
    // leave deletes the file.
    removeIfUnused(path_, dev_, ino_);
  }
}

namespace {

// Tries to open the existing file at `path`.
Attempt openExisting(const std::string& path, Kind kind, Region* region, DWORD* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Attempt::kMissing;
    *error = win32FromErrno(errno);
    return Attempt::kDone;
  }
  // Succeeding here means no process holds the file, so it was left behind by processes that died;
  // it is unlinked only if the path still names this same file.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: left behind by processes that died. Replace it.
    struct stat st {};
    if (sameFile(fd, path, &st)) ::unlink(path.c_str());
    ::close(fd);
    return Attempt::kRetry;
  }
  struct stat st {};
  // Re-checked after taking the shared lock: the last user may have unlinked the file between the
  // open and the lock, and the lock would then hold nothing that others can see.
  if (::flock(fd, LOCK_SH) != 0 || !sameFile(fd, path, &st)) {
    ::close(fd);   // removed by its last user meanwhile
    return Attempt::kRetry;
  }
  // A file shorter than the state structure cannot be mapped as one, so it is refused rather than
  // read past its end.
  if (static_cast<std::size_t>(st.st_size) < sizeof(SharedState)) {
    ::close(fd);
    *error = ERROR_INVALID_HANDLE;
    return Attempt::kDone;
  }
  SharedState* s = mapState(fd);
  if (s == nullptr) {
    *error = win32FromErrno(errno);
    ::close(fd);
    return Attempt::kDone;
  }
  // A name already used by another kind of object, or a file without the magic value, is refused.
  if (s->magic != kStateMagic || s->kind != kind) {
    ::munmap(s, sizeof(SharedState));
    ::close(fd);
    *error = ERROR_INVALID_HANDLE;   // the name belongs to another kind of object
    return Attempt::kDone;
  }
  region->state_ = s;
  region->fd_ = fd;
  region->path_ = path;
  region->dev_ = st.st_dev;
  region->ino_ = st.st_ino;
  *error = ERROR_SUCCESS;
  return Attempt::kDone;
}

// Makes a new object under a temporary name and links it to `path`.
Attempt createNew(const std::string& path, const InitialState& init, bool initialOwner, Region* region,
                  DWORD* error) {
  std::string tmp = (objectsDir() / ".new-XXXXXX").string();
  // A temporary file in the same directory, so that link can publish it under the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = win32FromErrno(errno);
    return Attempt::kDone;
  }
  auto fail = [&](int err) {
    *error = win32FromErrno(err);
    ::unlink(tmp.c_str());
    ::close(fd);
    return Attempt::kDone;
  };
  if (::ftruncate(fd, sizeof(SharedState)) != 0) return fail(errno);
  SharedState* s = mapState(fd);
  if (s == nullptr) return fail(errno);
  initState(s, init);
  // Locked before the file has a public name, so no other process can take the mutex first.
  if (initialOwner) pthread_mutex_lock(&s->lock);   // nobody else can see it yet
  ::flock(fd, LOCK_SH);
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (initialOwner) pthread_mutex_unlock(&s->lock);
    ::munmap(s, sizeof(SharedState));
    ::close(fd);
    // EEXIST means another process published the name first; the retry then opens that file.
    if (linkErr == EEXIST) return Attempt::kRetry;   // another process was quicker
    *error = win32FromErrno(linkErr);
    return Attempt::kDone;
  }
  struct stat st {};
  ::fstat(fd, &st);
  region->state_ = s;
  region->fd_ = fd;
  region->path_ = path;
  region->dev_ = st.st_dev;
  region->ino_ = st.st_ino;
  if (initialOwner) region->heldHere = 1;
  *error = ERROR_SUCCESS;
  return Attempt::kDone;
}

}  // namespace

DWORD RegionTable::acquire(const std::string& name, Kind kind, const InitialState* init, bool initialOwner,
                           std::shared_ptr<Region>* out, bool* existed) {
  // A 261-character name fails here, before the objects directory is created.
  if (name.size() > kMaxNameLength) return ERROR_INVALID_NAME;
  std::filesystem::path dir;
  if (std::error_code ec = hostroot::ensureRunDir("objects", &dir)) return win32FromErrno(ec.value());
  const std::string path = objectPath(name);

  Table& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  // While this process still has a live Region under the name, it is returned, so this process
  // keeps a single mapping and a single flock per name.
  if (auto it = t.regions.find(path); it != t.regions.end()) {
    if (std::shared_ptr<Region> region = it->second.lock()) {
      if (region->state()->kind != kind) return ERROR_INVALID_HANDLE;
      *out = std::move(region);
      *existed = true;
      return ERROR_SUCCESS;
    }
    // The weak entry has expired, so it is dropped and the file is looked up afresh.
    t.regions.erase(it);
  }
  std::shared_ptr<Region> region(new Region());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    DWORD error = ERROR_SUCCESS;
    Attempt a = openExisting(path, kind, region.get(), &error);
    if (a == Attempt::kDone) {
      if (error != ERROR_SUCCESS) return error;
      *existed = true;
      t.regions[path] = region;
      *out = std::move(region);
      return ERROR_SUCCESS;
    }
    if (a == Attempt::kRetry) continue;
    // With no initial state the caller only opens existing objects, so a missing file ends the
    // search.
    if (init == nullptr) return ERROR_FILE_NOT_FOUND;
    a = createNew(path, *init, initialOwner, region.get(), &error);
    if (a == Attempt::kDone) {
      if (error != ERROR_SUCCESS) return error;
      *existed = false;
      t.regions[path] = region;
      *out = std::move(region);
      return ERROR_SUCCESS;
    }
  }
  // Every one of the 64 rounds raced with another process.
  return ERROR_BUSY;   // the name kept changing hands; give up rather than spin
}

DWORD RegionTable::anonymous(const InitialState& init, bool initialOwner, std::shared_ptr<Region>* out) {
  // An anonymous shared mapping: no file, no name and no flock, and it is not entered in the
  // table.
  void* p = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  std::shared_ptr<Region> region(new Region());
  region->state_ = static_cast<SharedState*>(p);
  initState(region->state_, init);
  if (initialOwner) {
    pthread_mutex_lock(&region->state_->lock);
    region->heldHere = 1;
  }
  *out = std::move(region);
  return ERROR_SUCCESS;
}

}  // namespace qul::sync
