/*
 * Keeps the "[Rename]" section of WinInit.Ini: adds lines to it, lists them, and carries them out.
 * Each addition is one read-modify-write under FolderLock on the Windows directory: readFile loads
 * the whole file (empty when missing), withRenameLine inserts the line after the first section
 * header that renameSectionEnd finds, and replaceFile writes a temporary file and renames it over
 * the old one. runPendingRenames takes the same lock, runs the entries in file order, then renames
 * the file to wininit.bak so that a second run finds nothing.
 */
#include "regtool/wininit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/profile/profile.h"

namespace qul::wininit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "WinInit.Ini";
constexpr const char* kSection = "Rename";
// How long FolderLock keeps retrying, in 5 ms steps, before giving up with ERROR_BUSY.
constexpr auto kLockWait = std::chrono::seconds(30);

// ASCII case folding byte by byte; different lengths never match, so "nul" equals "NUL" but "NUL "
// does not.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Exclusive use of the Windows directory's profile files for one
// read-modify-write: the same lock the profile-file writes take (on the
// folder itself), so that they and these changes take turns.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      // A missing folder gives ERROR_PATH_NOT_FOUND, and callers return it without creating the
      // folder.
      result_ = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // A non-blocking attempt in a loop instead of a blocking flock gives the wait a deadline;
    // EINTR just retries.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        result_ = win32FromErrno(errno);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result_ = ERROR_BUSY;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result_ = ERROR_SUCCESS;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);   // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  DWORD result() const { return result_; }

 private:
  int fd_;
  DWORD result_ = ERROR_GEN_FAILURE;
};

DWORD readFile(const fs::path& path, std::string* content) {
  content->clear();
  std::error_code ec;
  // A missing file is not an error: content stays empty and withRenameLine then yields
  // "[Rename]\r\n" plus the line.
  if (!fs::exists(path, ec)) return ERROR_SUCCESS;   // created by the write
  std::ifstream in(path, std::ios::binary);
  if (!in) return ERROR_ACCESS_DENIED;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return ERROR_READ_FAULT;
  *content = text.str();
  return ERROR_SUCCESS;
}

// Writes `content` under a temporary name beside `path` and moves it over.
DWORD replaceFile(const fs::path& path, const std::string& content) {
  // The temporary name is hidden by a leading dot and sits in the same folder, so the final rename
  // stays inside one file system; for "WinInit.Ini" it is ".WinInit.Ini.XXXXXX" with the X's
  // filled in by mkostemp.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
  struct stat st {};
  // The new file keeps the old file's permission bits, or gets 0644 when there was none.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close can change it; it reports a failed write or fsync, while a failed
  // rename reports its own errno.
  const int err = errno;
  ::close(fd);
  // On any failure the temporary file is removed and the original file stays as it was.
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const DWORD code = win32FromErrno(ok ? errno : err);
    ::unlink(temp.c_str());
    return code;
  }
  return ERROR_SUCCESS;
}

// Where the first "[Rename]" section line ends (after its line break), or
// npos. The line is found by the profile-file rules, the same that readers of
// the section use: any case, blanks around the name, either line end.
// `addBreak` is set when that line is the file's last and has no break.
std::size_t renameSectionEnd(const std::string& content, bool* addBreak) {
  // Each line is stripped of its "\r\n" or "\n" before parsing, so either line end matches.
  std::size_t at = 0;
  while (at < content.size()) {
    const std::size_t nl = content.find('\n', at);
    const std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view line(content.data() + at, end - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const profile::ProfileLine parsed = profile::parseLine(line);
    if (parsed.kind == profile::ProfileLine::Kind::header && equalNoCase(parsed.name, kSection)) {
      *addBreak = nl == std::string::npos;
      return end;
    }
    at = end;
  }
  return std::string::npos;
}

}  // namespace

fs::path winInitPath() {
  const fs::path dir = hostroot::windowsDir();
  std::error_code ec;
  // Matching in any case keeps a name already there, such as "wininit.ini"; an error while listing
  // ends the search and falls back to the standard name.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (equalNoCase(it->path().filename().string(), kFileName)) return it->path();
  }
  return dir / kFileName;
}

std::string withRenameLine(const std::string& content, const std::string& line) {
  bool addBreak = false;
  const std::size_t at = renameSectionEnd(content, &addBreak);
  // Inserting right after the header puts the new line before the older ones, so the newest comes
  // first.
  if (at != std::string::npos) return content.substr(0, at) + (addBreak ? "\r\n" : "") + line + content.substr(at);
  std::string out = content;
  // Example: "[a]\r\nk=v" first gets "\r\n", so the appended header starts its own line.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + "[Rename]\r\n" + line;
}

DWORD addRenameLine(const std::string& target, const std::string& source) {
  // Checking the joined names once rejects a break in either of them.
  if ((target + source).find_first_of("\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
  const fs::path path = winInitPath();
  FolderLock lock(path.parent_path());
  if (lock.result() != ERROR_SUCCESS) return lock.result();
  std::string content;
  if (const DWORD rc = readFile(path, &content); rc != ERROR_SUCCESS) return rc;
  // The lock lives until return, covering both read and replace, so concurrent callers cannot drop
  // each other's lines.
  return replaceFile(path, withRenameLine(content, target + "=" + source + "\r\n"));
}

DWORD scheduleDeleteAtRestart(const std::string& path) { return addRenameLine("NUL", path); }

namespace {

// The section's entries, read by the profile-file rules.
std::vector<RenameLine> renameLines(const fs::path& path) {
  std::vector<RenameLine> lines;
  const auto raw = profile::readSectionLines(path, kSection);
  if (!raw) return lines;
  for (const std::string& text : *raw) {
    const profile::ProfileLine parsed = profile::parseLine(text);
    // Comments, headers and lines with an empty name are left out.
    if (parsed.kind == profile::ProfileLine::Kind::entry && !parsed.name.empty()) {
      lines.push_back({parsed.name, parsed.value});
    }
  }
  return lines;
}

// Carries out one line; true when done.
bool runLine(const RenameLine& line) {
  std::error_code ec;
  // fs::remove returns false for a file that does not exist, so deleting a missing file counts as
  // failed.
  if (equalNoCase(line.target, "NUL")) return fs::remove(line.source, ec) && !ec;
  fs::rename(line.source, line.target, ec);
  return !ec;
}

}  // namespace

std::vector<RenameLine> pendingRenames() { return renameLines(winInitPath()); }

int runPendingRenames(int* failed) {
  const fs::path path = winInitPath();
  FolderLock lock(path.parent_path());
  int done = 0;
  int skipped = 0;
  std::error_code ec;
  // When the lock cannot be taken or there is no file, nothing runs and both counts stay 0.
  if (lock.result() == ERROR_SUCCESS && fs::exists(path, ec)) {
    // Lines run in file order and a failed line does not stop the later ones.
    for (const RenameLine& line : renameLines(path)) runLine(line) ? ++done : ++skipped;
    // The file is set aside even when lines failed, so failed lines are not tried again.
    fs::rename(path, path.parent_path() / "wininit.bak", ec);
  }
  if (failed != nullptr) *failed = skipped;
  return done;
}

}  // namespace qul::wininit
