#include "regtool/wininit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/sync/sync.h"

namespace qul::wininit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "WinInit.Ini";
constexpr const char* kLockName = "WinInit.Ini lock";
constexpr DWORD kLockTimeoutMs = 30000;

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Holds the host-wide lock around one change of the file.
class FileLock {
 public:
  FileLock() : mutex_(CreateMutex(false, kLockName)) {
    if (mutex_ == nullptr) {
      result_ = GetLastError();
      return;
    }
    const DWORD wait = WaitForSingleObject(mutex_, kLockTimeoutMs);
    owned_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (!owned_) result_ = wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
  }
  ~FileLock() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  DWORD result() const { return owned_ ? ERROR_SUCCESS : result_; }

 private:
  HANDLE mutex_;
  bool owned_ = false;
  DWORD result_ = ERROR_GEN_FAILURE;
};

DWORD readFile(const fs::path& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      content->clear();
      return ERROR_SUCCESS;   // created by the write
    }
    return ERROR_ACCESS_DENIED;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return ERROR_READ_FAULT;
  *content = text.str();
  return ERROR_SUCCESS;
}

// Writes `content` under a temporary name beside `path` and moves it over.
DWORD replaceFile(const fs::path& path, const std::string& content) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const DWORD code = win32FromErrno(ok ? errno : err);
    ::unlink(temp.c_str());
    return code;
  }
  return ERROR_SUCCESS;
}

// Where the "[Rename]" section line ends, or npos.
std::size_t renameSectionEnd(const std::string& content) {
  for (const std::string_view header : {"[Rename]\r\n", "[Rename]\n"}) {
    for (std::size_t at = content.find(header); at != std::string::npos; at = content.find(header, at + 1)) {
      if (at == 0 || content[at - 1] == '\n') return at + header.size();
    }
  }
  return std::string::npos;
}

}  // namespace

fs::path winInitPath() {
  const fs::path dir = hostroot::windowsDir();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (equalNoCase(it->path().filename().string(), kFileName)) return it->path();
  }
  return dir / kFileName;
}

std::string withRenameLine(const std::string& content, const std::string& line) {
  const std::size_t at = renameSectionEnd(content);
  if (at != std::string::npos) return content.substr(0, at) + line + content.substr(at);
  std::string out = content;
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + "[Rename]\r\n" + line;
}

DWORD addRenameLine(const std::string& target, const std::string& source) {
  FileLock lock;
  if (lock.result() != ERROR_SUCCESS) return lock.result();
  const fs::path path = winInitPath();
  std::string content;
  if (const DWORD rc = readFile(path, &content); rc != ERROR_SUCCESS) return rc;
  return replaceFile(path, withRenameLine(content, target + "=" + source + "\r\n"));
}

DWORD scheduleDeleteAtRestart(const std::string& path) { return addRenameLine("NUL", path); }

namespace {

std::vector<RenameLine> parseRenameSections(const std::string& content) {
  std::vector<RenameLine> lines;
  std::istringstream text(content);
  bool inRename = false;
  for (std::string line; std::getline(text, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inRename = equalNoCase(line, "[Rename]");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inRename || line.empty() || line.front() == ';' || eq == std::string::npos || eq == 0) continue;
    lines.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return lines;
}

// Carries out one line; true when done.
bool runLine(const RenameLine& line) {
  std::error_code ec;
  if (equalNoCase(line.target, "NUL")) return fs::remove(line.source, ec) && !ec;
  fs::rename(line.source, line.target, ec);
  return !ec;
}

}  // namespace

std::vector<RenameLine> pendingRenames() {
  FileLock lock;
  std::string content;
  if (lock.result() != ERROR_SUCCESS || readFile(winInitPath(), &content) != ERROR_SUCCESS) return {};
  return parseRenameSections(content);
}

int runPendingRenames(int* failed) {
  FileLock lock;
  int done = 0;
  int skipped = 0;
  const fs::path path = winInitPath();
  std::string content;
  std::error_code ec;
  if (lock.result() == ERROR_SUCCESS && fs::exists(path, ec) && readFile(path, &content) == ERROR_SUCCESS) {
    for (const RenameLine& line : parseRenameSections(content)) runLine(line) ? ++done : ++skipped;
    fs::rename(path, path.parent_path() / "wininit.bak", ec);
  }
  if (failed != nullptr) *failed = skipped;
  return done;
}

}  // namespace qul::wininit
