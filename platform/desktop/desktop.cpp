/*
 * Emulates top-level windows with files. Each window is a file in the run directory's windows
 * folder, named by its handle value as eight lowercase hex digits and holding the class name, a
 * newline, then the text. Creating a window claims a random free name, lookups and text changes
 * read or rewrite that file, and destroying deletes it, so processes sharing the run directory see
 * the same windows. Debug output is appended to a shared log file in the run directory.
 */
#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/hostroot/hostroot.h"

namespace qul {

namespace fs = std::filesystem;

namespace {

// ensureRunDir reports failure with a nonzero result, so this returns true when the directory is
// ready.
bool windowsDir(fs::path* dir) { return !hostroot::ensureRunDir("windows", dir); }

fs::path windowFile(const fs::path& dir, std::uint32_t value) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", value);
  return dir / name;
}

bool readWindow(const fs::path& file, std::string* className, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Only the first line is the class name; the text is everything after it, newlines included.
  std::getline(in, *className);
  std::ostringstream rest;
  rest << in.rdbuf();
  *text = rest.str();
  return true;
}

bool writeWindow(const fs::path& file, std::string_view className, std::string_view text, bool create) {
  // The content goes to a .new file first so readers never see a half-written window.
  const fs::path tmp = file.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << className << '\n' << text;
    if (!out.flush()) return false;
  }
  if (create) {
    // link() refuses an existing name, so two creators never share a handle.
    const bool ok = ::link(tmp.c_str(), file.c_str()) == 0;
    ::unlink(tmp.c_str());
    return ok;
  }
  std::error_code ec;
  // An update replaces the file by rename, which swaps it in whole.
  fs::rename(tmp, file, ec);
  return !ec;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

HWND windowFromValue(std::uint32_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }
std::uint32_t windowValue(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

HWND CreateStandInWindow(std::string_view className, std::string_view text) {
  fs::path dir;
  // A class name containing a newline is refused, because the file's first line must hold it
  // alone.
  if (!windowsDir(&dir) || className.find('\n') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The mask clears the two low bits and the top byte, and bit 16 is then set. Values therefore
    // stay nonzero and below 0x01000000, so they fit eight hex digits. Up to 64 tries are made
    // before ERROR_ALREADY_EXISTS.
    const std::uint32_t value = (rd() & 0x00FFFFFCu) | 0x10000u;   // never 0, like window handles
    if (writeWindow(windowFile(dir, value), className, text, true)) return windowFromValue(value);
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return nullptr;
}

BOOL DestroyWindow(HWND window) {
  fs::path dir;
  // An unknown handle makes unlink fail and is reported as ERROR_INVALID_HANDLE.
  if (!windowsDir(&dir) || ::unlink(windowFile(dir, windowValue(window)).c_str()) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  return TRUE_;
}

BOOL IsWindow(HWND window) {
  fs::path dir;
  std::error_code ec;
  return window != nullptr && windowsDir(&dir) && fs::is_regular_file(windowFile(dir, windowValue(window)), ec);
}

HWND FindWindow(const char* className, const char* windowName) {
  fs::path dir;
  if (!windowsDir(&dir)) return nullptr;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names other than exactly eight lowercase hex digits, such as .new files being written, are
    // skipped; this check also keeps stoul below from throwing.
    if (name.size() != 8 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    std::string cls, text;
    if (!readWindow(it->path(), &cls, &text)) continue;
    // A null className or windowName matches anything. The class compares without case and the
    // text exactly, and the first match in directory order is returned.
    if (className && !equalsNoCase(cls, className)) continue;
    if (windowName && text != windowName) continue;
    return windowFromValue(static_cast<std::uint32_t>(std::stoul(name, nullptr, 16)));
  }
  return nullptr;
}

BOOL SetWindowText(HWND window, std::string_view text) {
  fs::path dir;
  std::string cls, old;
  if (!windowsDir(&dir) || !readWindow(windowFile(dir, windowValue(window)), &cls, &old)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  // The class name read back is written again unchanged.
  return writeWindow(windowFile(dir, windowValue(window)), cls, text, false) ? TRUE_ : FALSE_;
}

std::string GetWindowText(HWND window) {
  fs::path dir;
  std::string cls, text;
  if (!windowsDir(&dir) || !readWindow(windowFile(dir, windowValue(window)), &cls, &text)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  return text;
}

std::string debuggerLogPath() { return (hostroot::runDir() / "debugger.log").string(); }

void OutputDebugString(std::string_view text) {
  if (std::getenv("QUL_DEBUG_STDERR")) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  fs::path dir;
  // The stderr copy above is written even when the run directory is unavailable.
  if (hostroot::ensureRunDir("", &dir)) return;
  // One write per message, appended under a lock, so messages of several
  // processes never interleave.
  const int fd = ::open(debuggerLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  std::size_t done = 0;
  // Short writes are continued, and a failed or zero write drops the rest of the message; close()
  // then releases the flock.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace qul
