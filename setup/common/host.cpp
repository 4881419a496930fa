/*
 * Provides helpers for setup code: case-insensitive string tests, printf-style formatting, path
 * joining and comparison, file deletion limited to the files root, registry reads and deletions,
 * and a WinExec built on CreateProcess. Each path check resolves through files::resolve or
 * hostroot::root, so drive-letter paths map into the host root.
 */
#include "setup/common/host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/files/files.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"

namespace qul::setup {

namespace fs = std::filesystem;

std::string toLower(std::string_view s) {
  std::string out(s);
  // Each char is converted through unsigned char because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string formatV(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up its list, so it measures with a copy and leaves args for the real
  // write.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error (negative) or an empty result both return an empty string.
  if (n <= 0) return {};
  // The extra byte holds the terminator that vsnprintf writes; the resize then removes it.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

bool containsNoCase(std::string_view text, std::string_view part) {
  return toLower(text).find(toLower(part)) != std::string::npos;
}

std::optional<fs::path> rootPath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const fs::path p = files::resolve(path);
  // A path is accepted only when it resolves to an absolute path inside the files root; any other
  // path gives nullopt.
  if (!p.is_absolute() || !files::insideRoot(p)) return std::nullopt;
  return p;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  std::string_view n = name;
  while (!n.empty() && (n.front() == '/' || n.front() == '\\')) n.remove_prefix(1);
  // Separators are trimmed on both sides so exactly one slash joins the parts: "a/" and "/b" give
  // "a/b", and an empty dir gives "/b".
  return out + "/" + std::string(n);
}

bool samePath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    std::string s(p);
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    const bool drive = s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
    // A drive path maps into the host root under its lower-case letter, so "C:\\Data\\x" becomes
    // root/c/Data/x.
    if (drive) s = (hostroot::root() / std::string(1, static_cast<char>(std::tolower(s[0])))).string() + "/" + s.substr(2);
    // The comparison ignores case and lexical forms such as "a/./b" and "a/b".
    return toLower(fs::path(s).lexically_normal().generic_string());
  };
  return norm(a) == norm(b);
}

bool baseNameIs(std::string_view path, std::string_view name) {
  const std::size_t cut = path.find_last_of("\\/");
  return equalsNoCase(cut == std::string_view::npos ? path : path.substr(cut + 1), name);
}

bool fileExists(std::string_view path) {
  std::error_code ec;
  return fs::is_regular_file(files::resolve(path), ec);
}

BOOL deleteFileInRoot(std::string_view path) {
  if (!rootPath(path)) {
    // A path outside the root is refused with ERROR_ACCESS_DENIED, and nothing is deleted.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  return DeleteFile(path);
}

std::vector<std::string> subKeyNames(HKEY root, std::string_view path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyEx(key, i, name, &size);
    if (rc == ERROR_MORE_DATA) continue;   // a name longer than keys may have: not ours to touch
    // Any other code, including the end of the list, stops the walk.
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  RegCloseKey(key);
  return names;
}

std::vector<std::string> valueNames(HKEY root, std::string_view path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    std::string name;
    if (RegEnumValue(key, i, &name, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

LONG readString(HKEY root, std::string_view path, std::string_view name, std::string* out, DWORD maxBytes) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(root, path, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::string buf(maxBytes, '\0');
  DWORD size = maxBytes;
  DWORD type = REG_NONE;
  rc = RegQueryValueEx(key, name, &type, buf.data(), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  // A value that is not a string type gives ERROR_INVALID_DATA, and *out is left as it was.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  buf.resize(size);
  const std::size_t nul = buf.find('\0');
  // The text ends at the first NUL, which drops the terminator the stored size includes.
  if (nul != std::string::npos) buf.resize(nul);
  *out = buf;
  return ERROR_SUCCESS;
}

LONG deleteValuesForFile(HKEY root, std::string_view path, std::string_view file) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(root, path, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ERROR_FILE_NOT_FOUND;
  // valueNames opens the key again with read access; the handle opened above is used only for the
  // deletions.
  for (const std::string& name : valueNames(root, path)) {
    const bool bare = name.find_first_of("\\/") == std::string::npos;
    // A bare value name matches the file's base name, and a name with separators must match the
    // whole path. The code kept is that of the last deletion, or ERROR_FILE_NOT_FOUND when no name
    // matches.
    if (samePath(name, file) || (bare && baseNameIs(file, name))) rc = RegDeleteValue(key, name);
  }
  RegCloseKey(key);
  return rc;
}

unsigned WinExec(const std::string& commandLine, int /*show*/) {
  STARTUPINFO startup;
  PROCESS_INFORMATION info;
  if (!CreateProcess(nullptr, commandLine, 0, nullptr, &startup, &info)) {
    switch (GetLastError()) {
      // The results follow the WinExec convention, where a value above 31 means success. 2, 3 and
      // 11 match the listed errors, and 0 stands for every other failure.
      case ERROR_FILE_NOT_FOUND: return 2;
      case ERROR_PATH_NOT_FOUND: return 3;
      case ERROR_BAD_EXE_FORMAT: return 11;
      default: return 0;
    }
  }
  // Both handles are closed at once, so the started process runs on without being waited for.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 33;
}

}  // namespace qul::setup
