/*
 * Implements the Win32 file calls on POSIX. Each call first maps its argument to a host path
 * through files::resolve, then works with stat, flock and rename, turning errno into Win32 codes
 * kept as the last error. isInUse probes for another holder's lock with an exclusive non-blocking
 * flock, and DeleteFile, CopyFile and MoveFile consult it before touching a file. CopyFile writes
 * a temporary beside the target and renames it over the target, and GetFileVersion scans the file
 * for the version record's signature.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "platform/hostroot/hostroot.h"

namespace qul {

namespace fs = std::filesystem;

namespace {

// ERROR_RESOURCE_TYPE_NOT_FOUND, returned when the file holds no version record.
constexpr DWORD kResourceTypeNotFound = 1813;

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE_;
}

BOOL failErrno() { return fail(win32FromErrno(errno)); }

BOOL failEc(const std::error_code& ec) { return fail(win32FromErrno(ec.value())); }

// A drive letter followed by a colon, as in "C:"; only such paths go through the Windows mapping
// directly.
bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
}

}  // namespace

namespace files {

fs::path resolve(std::string_view path) {
  if (hasDrive(path)) return hostroot::fromWindowsPath(path);
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A host path inside the root: match its drive-relative components without
  // case through the same mapping as a Windows path.
  const fs::path root = hostroot::root().lexically_normal();
  // Example with root /r: "/r/c/WINDOWS/inf" gives rel "c/WINDOWS/inf". Its one-letter first
  // component is taken as the drive, so the path becomes "c:\WINDOWS/inf" and each component is
  // matched without case. A path outside the root gives a rel starting with "..", and the root
  // itself gives "."; both are kept as given.
  const fs::path rel = fs::path(p).lexically_normal().lexically_relative(root);
  const std::string relText = rel.generic_string();
  if (!rel.empty() && relText.rfind("..", 0) != 0 && relText != ".") {
    const std::string first = rel.begin()->string();
    if (first.size() == 1 && std::isalpha(static_cast<unsigned char>(first[0]))) {
      return hostroot::fromWindowsPath(first + ":\\" + fs::path(relText).lexically_relative(first).generic_string());
    }
  }
  return fs::path(p);
}

bool isInUse(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // If another holder has any lock, the exclusive attempt fails with EWOULDBLOCK. Any other error,
  // or getting the lock, counts as not in use. O_NOFOLLOW makes opening a symbolic link fail, so a
  // link is never reported as in use.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);   // closing drops the probe's own lock, if it got one
  return locked;
}

bool insideRoot(const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(hostroot::root(), ec);
  if (ec) return false;
  // After normalising, a path that ends in a separator has an empty filename and is refused.
  const fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec || abs.filename().empty()) return false;
  // Follow links along the folders, not the last component: deleting a link
  // inside the root is deleting something inside the root.
  const fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return false;
  const fs::path rel = (parent / abs.filename()).lexically_relative(root);
  // A rel of "." means the root itself and a leading ".." means outside it; neither counts as
  // inside.
  return !rel.empty() && rel.native().rfind("..", 0) != 0 && rel != ".";
}

}  // namespace files

BOOL DeleteFile(std::string_view path) {
  const fs::path p = files::resolve(path);
  struct stat st {};
  // lstat rather than stat, so a symbolic link is removed itself and a link to a folder is not
  // refused as a folder.
  if (::lstat(p.c_str(), &st) != 0) return failErrno();
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (files::isInUse(p)) return fail(files::ERROR_SHARING_VIOLATION);
  if (::unlink(p.c_str()) != 0) return failErrno();
  return TRUE_;
}

BOOL CopyFile(std::string_view from, std::string_view to, BOOL failIfExists) {
  const fs::path src = files::resolve(from);
  const fs::path dst = files::resolve(to);
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) return fail(ec ? win32FromErrno(ec.value()) : ERROR_FILE_NOT_FOUND);
  if (fs::exists(dst, ec)) {
    if (failIfExists) return fail(ERROR_FILE_EXISTS);
    if (files::isInUse(dst)) return fail(files::ERROR_SHARING_VIOLATION);
  }
  // The temporary name carries the process id, so two processes copying to the same target use
  // different temporaries. It sits in the target's folder, so the rename stays within one
  // filesystem.
  const fs::path tmp = dst.parent_path() / (".copy-" + dst.filename().string() + "-" + std::to_string(::getpid()));
  // A temporary of the same name that already exists is overwritten.
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return failEc(ec);
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return failEc(ec);
  }
  return TRUE_;
}

BOOL MoveFile(std::string_view from, std::string_view to) {
  const fs::path src = files::resolve(from);
  const fs::path dst = files::resolve(to);
  std::error_code ec;
  // symlink_status looks at the entries themselves, so a dangling link still counts as existing on
  // either side.
  if (!fs::exists(fs::symlink_status(src, ec))) return fail(ERROR_FILE_NOT_FOUND);
  if (fs::exists(fs::symlink_status(dst, ec))) return fail(ERROR_ALREADY_EXISTS);
  if (files::isInUse(src)) return fail(files::ERROR_SHARING_VIOLATION);
  fs::rename(src, dst, ec);
  return ec ? failEc(ec) : TRUE_;
}

BOOL CreateDirectory(std::string_view path) {
  const fs::path p = files::resolve(path);
  // mkdir makes a single level only, so a missing parent fails with the mapped ENOENT code.
  if (::mkdir(p.c_str(), 0755) != 0) return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : win32FromErrno(errno));
  return TRUE_;
}

BOOL RemoveDirectory(std::string_view path) {
  const fs::path p = files::resolve(path);
  if (::rmdir(p.c_str()) != 0) {
    return fail(errno == ENOTEMPTY || errno == EEXIST ? files::ERROR_DIR_NOT_EMPTY : win32FromErrno(errno));
  }
  return TRUE_;
}

DWORD GetFileAttributes(std::string_view path) {
  const fs::path p = files::resolve(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    SetLastError(win32FromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Only the owner's write bit decides between NORMAL and READONLY.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL SetFileAttributes(std::string_view path, DWORD attributes) {
  const fs::path p = files::resolve(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return failErrno();
  mode_t mode = st.st_mode & 07777;
  // READONLY clears the write bits of owner, group and others; any other value adds only the
  // owner's write bit. For example, 0444 becomes 0644 under NORMAL, and 0664 becomes 0444 under
  // READONLY.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (::chmod(p.c_str(), mode) != 0) return failErrno();
  return TRUE_;
}

DWORD GetTempFileName(std::string_view dir, std::string_view prefix, DWORD unique, std::string* name) {
  const fs::path folder = files::resolve(dir);
  const std::string pre(prefix.substr(0, 3));
  auto nameFor = [&](DWORD n) {
    char hex[8];
    // Uses only the low 16 bits, in upper-case hex without padding: 0x1A2B3 gives "A2B3".
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return folder / (pre + hex + ".TMP");
  };
  if (unique != 0) {
    *name = nameFor(unique).string();
    return unique & 0xFFFF;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::random_device rd;
  // A random 16-bit start, made odd so it is never 0. The loop then tries up to 65536 values in
  // turn and maps 0 to 1, because a return of 0 means failure.
  const DWORD start = (rd() & 0xFFFF) | 1;
  for (DWORD i = 0; i < 0x10000; ++i) {
    const DWORD n = ((start + i) & 0xFFFF) == 0 ? 1 : ((start + i) & 0xFFFF);
    const fs::path candidate = nameFor(n);
    // O_EXCL makes the check and the creation one step. A name already taken gives EEXIST and the
    // next number is tried; any other error stops the search.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      *name = candidate.string();
      return n;
    }
    if (errno != EEXIST) {
      SetLastError(win32FromErrno(errno));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

BOOL GetFileVersion(std::string_view path, DWORD* versionMS, DWORD* versionLS) {
  const fs::path p = files::resolve(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fs::exists(p) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  // Scans in blocks with an overlap, so a record across a block edge is found.
  static constexpr unsigned char kSignature[4] = {0xBD, 0x04, 0xEF, 0xFE};
  constexpr std::size_t kRecord = 16;   // signature, structure version, two words
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<unsigned char> buf;
  while (true) {
    // Carries the last 15 bytes of the previous data in front of the next read. A record that
    // starts in them can be completed by the new bytes, while a record lying wholly inside them
    // was already checked.
    const std::size_t keep = buf.size() >= kRecord ? kRecord - 1 : buf.size();
    std::vector<unsigned char> next(buf.end() - static_cast<std::ptrdiff_t>(keep), buf.end());
    next.resize(keep + kBlock);
    in.read(reinterpret_cast<char*>(next.data() + keep), kBlock);
    next.resize(keep + static_cast<std::size_t>(in.gcount()));
    buf.swap(next);
    for (std::size_t i = 0; i + kRecord <= buf.size(); ++i) {
      if (std::memcmp(&buf[i], kSignature, 4) != 0) continue;
      auto word = [&](std::size_t at) {
        return DWORD(buf[at]) | DWORD(buf[at + 1]) << 8 | DWORD(buf[at + 2]) << 16 | DWORD(buf[at + 3]) << 24;
      };
      *versionMS = word(i + 8);
      *versionLS = word(i + 12);
      return TRUE_;
    }
    // Once the stream has reached end of file or an error and the remaining data has been scanned,
    // no further block can bring a record.
    if (!in) return fail(kResourceTypeNotFound);
  }
}

}  // namespace qul
