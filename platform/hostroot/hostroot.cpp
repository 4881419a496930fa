/*
 * Finds the host root and builds the fixed layout under it. QUL_ROOT comes first, then a system
 * root the current user may use, then the XDG and home locations. The drive, windows, system,
 * temp, run and registry helpers derive from root() on each call and are empty when no root is
 * found. ensurePrivateDir and ensureLayout create the folders owner-only and refuse a root owned
 * by another user, and fromWindowsPath maps drive paths into the root, matching each component
 * without case.
 */
#include "platform/hostroot/hostroot.h"

#include "platform/base/ascii.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qul::hostroot {

namespace fs = std::filesystem;

// The root when QUL_ROOT does not name one.
fs::path defaultRoot();

namespace {

constexpr const char* kRootName = "quillon-host";

// An environment variable that names an absolute folder; empty otherwise
// (relative values are ignored, as the XDG rules ask).
fs::path absoluteFromEnv(const char* name) {
  const char* v = std::getenv(name);
  // Only absolute values count; an unset, empty or relative value yields an empty path, so the
  // caller tries the next source.
  if (v == nullptr || *v != '/') return {};
  return fs::path(v);
}

// The home folder of the user's passwd entry.
fs::path passwdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), in which case 16384 bytes are used for the strings of
  // getpwuid_r.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  // A relative home or "/" is refused, so the root never lands at /.local/share.
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/' || std::strcmp(found->pw_dir, "/") == 0) return {};
  return fs::path(found->pw_dir);
}

fs::path under(const char* name) {
  const fs::path r = root();
  return r.empty() ? fs::path() : r / name;
}

std::error_code makePrivateDir(const fs::path& p) {
  // An existing entry of that name counts as success even when it is not a folder; for the root,
  // ensurePrivateDir checks the type itself.
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return {errno, std::generic_category()};
}

}  // namespace

fs::path root() {
  // An empty QUL_ROOT counts as unset.
  if (const char* r = std::getenv("QUL_ROOT"); r && *r) return fs::path(r);
  return defaultRoot();
}

std::string registryFileText() {
  // The common case without building paths: it runs for every registry call.
  if (const char* r = std::getenv("QUL_ROOT"); r && *r) {
    std::string file(r);
    // Adds the separator only when QUL_ROOT lacks one, so "/r" and "/r/" both give
    // "/r/registry.db".
    if (file.back() != '/') file.push_back('/');
    return file + "registry.db";
  }
  return registryFile().string();
}

bool usesSystemRoot(const fs::path& systemRoot) {
  struct stat st {};
  if (::stat(systemRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Usable when running as root, or by the user who owns the folder.
  return ::geteuid() == 0 || st.st_uid == ::geteuid();
}

fs::path defaultRoot() {
  if (usesSystemRoot(kSystemRoot)) return fs::path(kSystemRoot);
  if (fs::path x = absoluteFromEnv("XDG_DATA_HOME"); !x.empty()) return x / kRootName;
  if (fs::path h = absoluteFromEnv("HOME"); !h.empty()) return h / ".local/share" / kRootName;
  if (fs::path h = passwdHome(); !h.empty()) return h / ".local/share" / kRootName;
  // XDG_RUNTIME_DIR is the last resort; with none of these the root is empty and rootProblem
  // explains why.
  if (fs::path x = absoluteFromEnv("XDG_RUNTIME_DIR"); !x.empty()) return x / kRootName;
  return {};
}

std::string rootProblem() {
  if (!root().empty()) return {};
  return "QUL_ROOT, XDG_DATA_HOME, HOME and XDG_RUNTIME_DIR are not set and this user has no home "
         "folder; set QUL_ROOT to a folder of your own";
}

fs::path driveRoot() { return under("c"); }
fs::path windowsDir() { return driveRoot().empty() ? fs::path() : driveRoot() / "windows"; }
fs::path systemDir() { return windowsDir().empty() ? fs::path() : windowsDir() / "system"; }
fs::path tempDir() { return driveRoot().empty() ? fs::path() : driveRoot() / "temp"; }
fs::path runDir() { return under("run"); }
fs::path registryFile() { return under("registry.db"); }

std::error_code ensurePrivateDir(const fs::path& dir, std::string* message) {
  std::error_code ec;
  if (dir.empty()) {
    *message = "no host root: " + rootProblem();
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (!fs::exists(dir, ec)) {
    // Parents are made with default permissions; only the last folder is created private with mode
    // 0700.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (!ec) ec = makePrivateDir(dir);
    if (ec) {
      *message = dir.string() + ": cannot create the folder: " + ec.message();
      return ec;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ec = std::error_code(S_ISDIR(st.st_mode) ? errno : ENOTDIR, std::generic_category());
    *message = dir.string() + ": not a usable folder: " + ec.message();
    return ec;
  }
  // Root may work in the system root, which belongs to the service's user.
  const bool rootInSystemRoot = ::geteuid() == 0 && dir == fs::path(kSystemRoot);
  if (st.st_uid != ::geteuid() && !rootInSystemRoot) {
    *message = dir.string() + ": the host root belongs to user " + std::to_string(st.st_uid) +
               ", not to this user (" + std::to_string(::geteuid()) +
               "); refusing to use it (set QUL_ROOT to a folder of your own)";
    return std::make_error_code(std::errc::permission_denied);
  }
  // Only this user's own folder gets here; a read-only one stays as it is.
  if ((st.st_mode & 0077) != 0 && !rootInSystemRoot) ::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

std::error_code ensureLayout() {
  std::string message;
  if (std::error_code ec = ensurePrivateDir(root(), &message)) return ec;
  // Listed parents first, because makePrivateDir creates one level only: windows needs the drive
  // folder and system needs windows.
  for (const fs::path& p : {driveRoot(), windowsDir(), systemDir(), tempDir(), runDir()}) {
    if (std::error_code ec = makePrivateDir(p)) return ec;
  }
  // Sets 0700 whatever the umask or an earlier mode left on an existing run folder.
  if (::chmod(runDir().c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code ensureRunDir(const std::string& sub, fs::path* dir) {
  std::string message;
  if (std::error_code ec = ensurePrivateDir(root(), &message)) return ec;
  if (std::error_code ec = makePrivateDir(runDir())) return ec;
  *dir = sub.empty() ? runDir() : runDir() / sub;
  return sub.empty() ? std::error_code() : makePrivateDir(*dir);
}

namespace {

// Appends one component, preferring an existing entry that matches without case.
fs::path appendComponent(const fs::path& dir, const std::string& name) {
  fs::path exact = dir / name;
  std::error_code ec;
  // An exact spelling wins without a scan. Otherwise the first entry that is equal without case,
  // in directory order, is used, and with no match the given spelling is kept.
  if (fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (ascii::equalsNoCase(entry, name)) return it->path();
  }
  return exact;
}

}  // namespace

fs::path fromWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const bool hasDrive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
  // Without a drive letter only the backslashes become slashes, and the root is not involved.
  if (!hasDrive) return fs::path(p);
  if (root().empty()) return {};
  // The drive letter becomes a lower-case folder: "C:\WINDOWS\inf" starts at root/c, then matches
  // WINDOWS and inf against what exists.
  fs::path out = root() / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))));
  size_t pos = 2;
  while (pos < p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string comp = p.substr(pos, next - pos);
    // Empty components from doubled or trailing separators are dropped, as is "."; ".." is passed
    // on as a component.
    if (!comp.empty() && comp != ".") out = appendComponent(out, comp);
    pos = next + 1;
  }
  return out;
}

}  // namespace qul::hostroot
