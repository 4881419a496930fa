#include "platform/hostroot/hostroot.h"

#include "platform/base/ascii.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qul::hostroot {

namespace fs = std::filesystem;

fs::path root() {
  if (const char* r = std::getenv("QUL_ROOT"); r && *r) return fs::path(r);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "quillon-host";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local/share/quillon-host";
}

fs::path driveRoot() { return root() / "c"; }
fs::path windowsDir() { return driveRoot() / "windows"; }
fs::path systemDir() { return windowsDir() / "system"; }
fs::path tempDir() { return driveRoot() / "temp"; }
fs::path runDir() { return root() / "run"; }
fs::path registryFile() { return root() / "registry.db"; }

std::error_code ensureLayout() {
  std::error_code ec;
  for (const fs::path& p : {systemDir(), tempDir(), runDir()}) {
    fs::create_directories(p, ec);
    if (ec) return ec;
  }
  if (::chmod(runDir().c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

namespace {

std::error_code makePrivateDir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code ensureRunDir(const std::string& sub, fs::path* dir) {
  std::error_code ec;
  fs::create_directories(root(), ec);
  if (ec) return ec;
  if ((ec = makePrivateDir(runDir()))) return ec;
  *dir = sub.empty() ? runDir() : runDir() / sub;
  return sub.empty() ? std::error_code() : makePrivateDir(*dir);
}

namespace {

// Appends one component, preferring an existing entry that matches without case.
fs::path appendComponent(const fs::path& dir, const std::string& name) {
  fs::path exact = dir / name;
  std::error_code ec;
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
  if (!hasDrive) return fs::path(p);
  fs::path out = root() / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))));
  size_t pos = 2;
  while (pos < p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    std::string comp = p.substr(pos, next - pos);
    if (!comp.empty() && comp != ".") out = appendComponent(out, comp);
    pos = next + 1;
  }
  return out;
}

}  // namespace qul::hostroot
