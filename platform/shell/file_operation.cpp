/*
 * Carries out the delete of SHFileOperation on the host file system. pFrom is resolved to a host
 * path and split into a folder and a last component. After the optional confirmation, a plain name
 * is deleted directly. A pattern is instead matched against the folder's entries, which are all
 * collected first and then deleted. deleteEntry recurses and keeps the last error, so one failure
 * does not stop the rest.
 */
#include "platform/shell/file_operation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/files/files.h"
#include "platform/ui/messagebox.h"

namespace qul {

namespace fs = std::filesystem;

namespace {

char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Windows wildcard match without regard to case; "*.*" matches every name.
bool matches(std::string_view pattern, std::string_view name) {
  // The loop gives the same answer for "*", but "*.*" would otherwise require a dot in the name.
  if (pattern == "*.*" || pattern == "*") return true;
  // star is the last '*' seen and mark is the name position where it was last tried; a mismatch
  // lets the star take one more character. Example: "*.inf" on "two.inf" fails '.' against 't',
  // 'w' and 'o', then matches from mark 3.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lowerChar(pattern[p]) == lowerChar(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Deletes one entry; a folder with everything below it that can go. Returns
// 0 or the last error met.
DWORD deleteEntry(const fs::path& entry) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is unlinked and its target is never entered.
  if (::lstat(entry.c_str(), &st) != 0) return win32FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (files::isInUse(entry)) return files::ERROR_SHARING_VIOLATION;
    return ::unlink(entry.c_str()) == 0 ? ERROR_SUCCESS : win32FromErrno(errno);
  }
  DWORD last = ERROR_SUCCESS;
  std::error_code ec;
  for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
    if (DWORD code = deleteEntry(it->path())) last = code;
  }
  // A folder that cannot be read is left in place, with whatever was already deleted from it gone.
  if (ec) return win32FromErrno(ec.value());
  // rmdir fails while anything is left inside, such as a file in use. The earlier error is kept as
  // the one reported.
  if (::rmdir(entry.c_str()) != 0 && last == ERROR_SUCCESS) last = win32FromErrno(errno);
  return last;
}

}  // namespace

int SHFileOperation(SHFILEOPSTRUCT* op) {
  if (op == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
  op->fAnyOperationsAborted = FALSE_;
  if (op->wFunc != FO_DELETE) return static_cast<int>(ERROR_NOT_SUPPORTED);
  const fs::path from = files::resolve(op->pFrom);
  const std::string pattern = from.filename().string();
  const fs::path folder = from.parent_path();
  if (pattern.empty()) return static_cast<int>(ERROR_INVALID_PARAMETER);
  if (!(op->fFlags & FOF_NOCONFIRMATION)) {
    if (MessageBox("Are you sure you want to delete " + op->pFrom + "?", "Confirm File Delete",
                   MB_YESNO | MB_ICONQUESTION) != IDYES) {
      op->fAnyOperationsAborted = TRUE_;
      return static_cast<int>(ERROR_CANCELLED);
    }
  }
  const bool wildcard = pattern.find_first_of("*?") != std::string::npos;
  if (!wildcard) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from, ec))) return static_cast<int>(ERROR_FILE_NOT_FOUND);
    return static_cast<int>(deleteEntry(from));
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return static_cast<int>(ERROR_PATH_NOT_FOUND);
  // The names first: deleting while the folder is being read may skip entries.
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (matches(pattern, it->path().filename().string())) names.push_back(it->path());
  }
  if (ec) return static_cast<int>(win32FromErrno(ec.value()));
  DWORD last = ERROR_SUCCESS;
  for (const fs::path& p : names) {
    if (DWORD code = deleteEntry(p)) last = code;
  }
  return static_cast<int>(last);
}

}  // namespace qul
