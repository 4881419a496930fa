/*
 * Keeps the download folder open as one descriptor and does all later work relative to it. open
 * creates the folder and checks it; from then on, each file operation walks a RelativePath from a
 * duplicate of that descriptor through openParent, one openat per component with O_NOFOLLOW, so a
 * link is refused at every step. createFile, openForReading and remove use openParent directly,
 * and readText, fileSize and checksum go through openForReading. empty recurses through
 * emptyFolder. Until open succeeds, openParent fails with EBADF and empty does nothing.
 */
#include "updater/download_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/profile/profile.h"
#include "updater/checksum.h"

namespace qul::updater {

namespace fs = std::filesystem;

namespace {

// O_DIRECTORY makes a non-folder fail with ENOTDIR, and O_NOFOLLOW makes a link in the last
// component fail with ELOOP.
constexpr int kNoFollowDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from hanging on a FIFO or device placed in the folder; openForReading
// clears it once the entry proves to be a regular file.
constexpr int kNoFollowRead = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

std::string errnoText(int error) { return std::strerror(error); }

// A component that names something inside its folder.
bool plainComponent(const std::string& c) { return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos; }

// Empties the folder `dir` (not closed), reporting what it cannot delete under `shown`.
void emptyFolder(int dir, const fs::path& shown, const std::function<void(const std::string&)>& onError) {
  // Listing uses a duplicate because closedir closes the descriptor given to fdopendir, while
  // `dir` stays the caller's and is still needed for unlinkat below.
  int listFd = ::dup(dir);
  if (listFd < 0) {
    onError("\"" + shown.string() + "\": " + errnoText(errno));
    return;
  }
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    onError("\"" + shown.string() + "\": " + errnoText(errno));
    return;
  }
  // Names are gathered and the stream closed before anything is deleted, so no entry is removed
  // while the listing is still being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    // Plain unlinkat removes files and links themselves; on a folder it fails with EISDIR or
    // EPERM, depending on the system, and that choice selects the recursive branch.
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      onError("\"" + (shown / name).string() + "\": " + errnoText(errno));
      continue;
    }
    // A folder (never a link: unlinkat deletes those): empty it, then remove it.
    UniqueFd sub(::openat(dir, name.c_str(), kNoFollowDir));
    // This also fails when the entry was replaced by a link after the unlinkat, since kNoFollowDir
    // refuses links.
    if (!sub) {
      onError("\"" + (shown / name).string() + "\": " + errnoText(errno));
      continue;
    }
    emptyFolder(sub.get(), shown / name, onError);
    // The sub-folder descriptor is closed before its AT_REMOVEDIR, so open descriptors grow only
    // with nesting depth.
    sub.reset();
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      onError("\"" + (shown / name).string() + "\": " + errnoText(errno));
    }
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Checks are made with fstat on the descriptor already open, so they describe the object actually
// opened, not what the path names later; e.g. a folder owned by uid 0, checked by a process with
// effective uid 1000, gives "it belongs to another user (uid 0)".
std::string checkOwnedByUser(int fd, bool wantFolder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoText(errno);
  if (wantFolder && !S_ISDIR(st.st_mode)) return "it is not a folder";
  if (!wantFolder && !S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return "";
}

int openLogFileNoFollow(const fs::path& path, std::string* why) {
  // O_NOFOLLOW covers only the last component, and mode 0600 applies only when the file is
  // created; an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : errnoText(errno);
    return -1;
  }
  *why = checkOwnedByUser(fd, false);
  // A file that is not regular or belongs to someone else is closed and refused, leaving the
  // reason in `why`.
  if (!why->empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// path_ is set and the old descriptor dropped before any check, so after a refusal isOpen is false
// while path() still reports the refused path.
std::string DownloadRoot::open(const fs::path& path) {
  path_ = path;
  fd_.reset();
  // EEXIST is accepted so a folder left from an earlier run is reused; its existing mode is kept,
  // and only its type and owner are checked below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "it cannot be created: " + errnoText(errno);
  UniqueFd fd(::open(path.c_str(), kNoFollowDir));
  if (!fd) {
    if (errno == ELOOP) return "it is a symbolic link";
    if (errno == ENOTDIR) return "it is not a folder";
    return errnoText(errno);
  }
  std::string why = checkOwnedByUser(fd.get(), true);
  if (!why.empty()) return why;
  // The descriptor is kept only once the owner check passes.
  fd_ = std::move(fd);
  return "";
}

// Compares device and inode of the held descriptor with lstat of the path; lstat does not follow a
// final link, so a link, even one to this folder, fails S_ISDIR.
bool DownloadRoot::stillAtPath() const {
  struct stat held {};
  struct stat named {};
  return fd_ && ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Builds a display path only, with no checks; e.g. {"FRA","aide.hlp"} under /tmp/dl gives
// /tmp/dl/FRA/aide.hlp.
fs::path DownloadRoot::pathOf(const RelativePath& relative) const {
  fs::path p = path_;
  for (const auto& c : relative) p /= c;
  return p;
}

void DownloadRoot::empty(const std::function<void(const std::string&)>& onError) {
  if (fd_) emptyFolder(fd_.get(), path_, onError);
}

// Each openat replaces `at`, and the move closes the previous level. E.g. {"FRA","sub","x"} opens
// FRA, then sub, and returns sub; a one-component path returns the duplicate of the root itself.
UniqueFd DownloadRoot::openParent(const RelativePath& relative, bool create) const {
  if (!fd_ || relative.empty()) {
    errno = EBADF;
    return UniqueFd();
  }
  UniqueFd at(::dup(fd_.get()));
  // The loop stops at the first failed openat, leaving that call's errno (ENOENT, ELOOP, ENOTDIR)
  // for the caller.
  for (size_t i = 0; at && i + 1 < relative.size(); ++i) {
    const std::string& c = relative[i];
    // Refusing empty names, ".", "..", and names with "/" keeps each step one entry below the
    // folder already held.
    if (!plainComponent(c)) {
      errno = EINVAL;
      return UniqueFd();
    }
    // EEXIST is fine here, because the openat that follows still refuses a link or a non-folder.
    if (create && ::mkdirat(at.get(), c.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
    at = UniqueFd(::openat(at.get(), c.c_str(), kNoFollowDir));
  }
  // The last component is validated here too, so callers can pass relative.back() straight to
  // their own openat.
  if (at && !plainComponent(relative.back())) {
    errno = EINVAL;
    return UniqueFd();
  }
  return at;
}

UniqueFd DownloadRoot::createFile(const RelativePath& relative) const {
  UniqueFd dir = openParent(relative, true);
  if (!dir) return UniqueFd();
  const char* name = relative.back().c_str();
  // Deleting first and then opening with O_EXCL|O_NOFOLLOW makes the open fail, rather than write
  // through it, if anything reappears in between; ENOENT only means nothing was there.
  if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT) return UniqueFd();
  return UniqueFd(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

UniqueFd DownloadRoot::openForReading(const RelativePath& relative) const {
  UniqueFd dir = openParent(relative, false);
  if (!dir) return UniqueFd();
  UniqueFd fd(::openat(dir.get(), relative.back().c_str(), kNoFollowRead));
  struct stat st {};
  // A failed openat keeps its own errno; only an opened entry that is not a regular file becomes
  // EINVAL.
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (fd) ::fcntl(fd.get(), F_SETFL, 0);   // back to blocking reads
  return fd;
}

bool DownloadRoot::remove(const RelativePath& relative) const {
  UniqueFd dir = openParent(relative, false);
  // A missing intermediate folder means the file is already gone, so it counts as removed; other
  // walk failures, such as a link component, do not.
  if (!dir) return errno == ENOENT;
  return ::unlinkat(dir.get(), relative.back().c_str(), 0) == 0 || errno == ENOENT;
}

DWORD DownloadRoot::readText(const RelativePath& relative, std::uint64_t limit, std::string* out) const {
  out->clear();
  UniqueFd fd = openForReading(relative);
  // Every open failure, including a link or a non-regular entry, is reported as not found.
  if (!fd) return ERROR_FILE_NOT_FOUND;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_FILE_NOT_FOUND;
    if (n == 0) return ERROR_SUCCESS;
    // The limit is checked before appending: with limit 10, a 10-byte file succeeds, while an
    // 11-byte one returns ERROR_FILE_TOO_LARGE and leaves `out` empty.
    if (out->size() + static_cast<size_t>(n) > limit) {
      out->clear();
      return ERROR_FILE_TOO_LARGE;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

std::int64_t DownloadRoot::fileSize(const RelativePath& relative) const {
  UniqueFd fd = openForReading(relative);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::string DownloadRoot::checksum(const RelativePath& relative) const {
  UniqueFd fd = openForReading(relative);
  // A file that cannot be opened yields formatChecksum(0) instead of an error.
  return fd ? fdChecksum(fd.get()) : formatChecksum(0);
}

}  // namespace qul::updater
