#include "common/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

namespace qul {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBufferSize = 4096;     // formatted text, NUL included
constexpr size_t kMaxWindowsDirChars = 260;
constexpr size_t kComponentColumns = 20;
constexpr DWORD kDefaultMask = 0xFFFF;
// A line is held under the mutex only for one file append; a wait this long
// means the holder is stuck, and the line is then written without it.
constexpr DWORD kLogMutexWaitMs = 60000;
constexpr const char* kLoggerKey = "Logger";

// Process-wide: the cached logging switch and the log mutex handle.
std::atomic<int> gLogging{-1};        // -1 not read yet, 0 off, 1 on
std::mutex gLogMutexLock;             // guards gLogMutex and its creation
HANDLE gLogMutex = nullptr;
bool gCloseAtExitRegistered = false;  // guarded by gLogMutexLock

struct HeaderFlags {
  bool tickCount = false;
  bool clockTime = false;
  bool processId = false;
  bool threadId = false;
};

// A value of the Logger key; a missing one is written back with its default.
// Read with one query into a DWORD buffer: a value of another type or size
// counts as missing, as it does for the key class's two-step read.
DWORD readWithDefault(settings::RegistryKey& key, const char* name, DWORD defaultValue) {
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueEx(key.handle(), name, &type, &value, &size) == ERROR_SUCCESS && type == REG_DWORD &&
      size == sizeof(value))
    return value;
  key.writeDword(name, defaultValue);
  return defaultValue;
}

// What one line needs from the settings: whether it is written (the
// component's mask), and the header switches. The Logger key is opened once
// for all of them; without this installation's key every value is its default.
struct LineSettings {
  bool write = false;
  HeaderFlags flags;
};

LineSettings readLineSettings(const char* component, DWORD level) {
  LineSettings line;
  if (level != LOG_ERROR && !Logger::isLogging()) return line;
  std::string path;
  settings::RegistryKey key;
  const bool haveKey = settings::buildPath(kLoggerKey, settings::SCOPE_LOCAL, &path) && key.open(path, true);
  if (level != LOG_ERROR) {
    const DWORD mask = haveKey ? readWithDefault(key, component, kDefaultMask) : kDefaultMask;
    if ((mask & level) == 0) return line;
  }
  line.write = true;
  if (haveKey) {
    line.flags.tickCount = readWithDefault(key, "Tickcount_In_Header", 0) != 0;
    line.flags.clockTime = readWithDefault(key, "Clocktime_In_Header", 0) != 0;
    line.flags.processId = readWithDefault(key, "Proc_Id_In_Header", 0) != 0;
    line.flags.threadId = readWithDefault(key, "Thread_Id_In_Header", 0) != 0;
  }
  return line;
}

std::string buildHeader(const char* component, const HeaderFlags& flags) {
  char part[64];
  std::string header;
  if (flags.tickCount) {
    std::snprintf(part, sizeof(part), "%08u | ", GetTickCount());
    header += part;
  }
  if (flags.clockTime) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::snprintf(part, sizeof(part), "%04d/%02d/%02d-%02d:%02d:%02d.%03d | ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    header += part;
  }
  if (flags.processId) {
    std::snprintf(part, sizeof(part), "pid=%04u | ", GetCurrentProcessId());
    header += part;
  }
  if (flags.threadId) {
    std::snprintf(part, sizeof(part), "tid=%04u | ", GetCurrentThreadId());
    header += part;
  }
  // "%-20s | ": left-aligned in 20 columns, never cut.
  const std::string_view name(component);
  header += name;
  if (name.size() < kComponentColumns) header.append(kComponentColumns - name.size(), ' ');
  header += " | ";
  return header;
}

void closeLogMutexAtExit() {
  std::lock_guard<std::mutex> lock(gLogMutexLock);
  if (gLogMutex != nullptr) CloseHandle(gLogMutex);
  gLogMutex = nullptr;
}

// The log mutex of this installation, created on first use; null with
// `*error` set when it cannot be created.
HANDLE obtainLogMutex(DWORD* error) {
  std::lock_guard<std::mutex> lock(gLogMutexLock);
  if (gLogMutex != nullptr) return gLogMutex;
  const std::string name = settings::installationPrefix() + " Logging Mutex";
  gLogMutex = CreateMutex(false, name.c_str());
  if (gLogMutex == nullptr) {
    *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
    return nullptr;
  }
  if (!gCloseAtExitRegistered) gCloseAtExitRegistered = std::atexit(closeLogMutexAtExit) == 0;
  return gLogMutex;
}

DWORD errnoOr(DWORD fallback) { return errno != 0 ? win32FromErrno(errno) : fallback; }

// Appends `line` to the file with one write; opened and closed for every line
// so that other processes' lines interleave whole and the file may be removed
// at any time. The file is created readable by this user only, like
// everything else in the host root.
DWORD appendToFile(const std::string& path, const std::string& line) {
  errno = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errnoOr(ERROR_OPEN_FAILED);
  std::size_t done = 0;
  DWORD rc = ERROR_SUCCESS;
  while (done < line.size()) {   // a regular file takes it at once unless the disk is full
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = errnoOr(ERROR_WRITE_FAULT);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && rc == ERROR_SUCCESS) rc = errnoOr(ERROR_WRITE_FAULT);
  return rc;
}

// The message text as "%s" would print it: up to its first NUL.
std::string_view asCString(const std::string& text) { return std::string_view(text.c_str()); }

DWORD writeWithoutMutex(const std::string& path, const HeaderFlags& flags, DWORD error,
                        const std::string& text) {
  const std::string header = buildHeader("Logger", flags);
  char errorPart[64];
  std::snprintf(errorPart, sizeof(errorPart), "%d", static_cast<int>(error));
  std::string line = header + "Unable to create mutex Logger::log(), rc = " + errorPart + " (";
  line.append(asCString(text));
  line += ")\n";
  const DWORD rc = appendToFile(path, line);
  return rc != ERROR_SUCCESS ? rc : error;
}

DWORD writeLine(const char* component, const HeaderFlags& flags, const std::string& text) {
  const std::string path = Logger::logFilePath();
  DWORD mutexError = ERROR_SUCCESS;
  HANDLE mutex = obtainLogMutex(&mutexError);
  if (mutex == nullptr) return writeWithoutMutex(path, flags, mutexError, text);

  const DWORD wait = WaitForSingleObject(mutex, kLogMutexWaitMs);
  const bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;   // abandoned: now ours
  const DWORD waitError = owned ? ERROR_SUCCESS : (wait == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError());
  std::string line = buildHeader(component, flags);
  line.append(asCString(text));
  line += '\n';
  const DWORD rc = appendToFile(path, line);
  const DWORD releaseError = owned && !ReleaseMutex(mutex) ? GetLastError() : ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  return waitError != ERROR_SUCCESS ? waitError : releaseError;
}

// The drive root of a host path inside the host root: root/<letter>.
std::string driveRootOf(const std::string& windowsDir) {
  std::string root = hostroot::root().string();
  if (!root.empty() && root.back() != '/') root.push_back('/');
  if (root.size() > 1 && windowsDir.compare(0, root.size(), root) == 0) {
    const std::size_t end = windowsDir.find('/', root.size());
    if (end != root.size()) return windowsDir.substr(0, end);
  }
  return hostroot::fromWindowsPath("c:\\").string();
}

}  // namespace

bool Logger::isLogging() {
  int state = gLogging.load(std::memory_order_acquire);
  if (state < 0) {
    state = settings::readDwordDefault(kLoggerKey, "startLog", 0, settings::SCOPE_LOCAL) != 0 ? 1 : 0;
    gLogging.store(state, std::memory_order_release);
  }
  return state == 1;
}

bool Logger::shouldLog(const char* component, DWORD level) {
  if (level == LOG_ERROR) return true;
  if (!isLogging()) return false;
  const DWORD mask = settings::readDwordDefault(kLoggerKey, component ? component : "", kDefaultMask, settings::SCOPE_LOCAL);
  return (mask & level) != 0;
}

DWORD Logger::log(const char* component, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const DWORD rc = vlog(component, level, format, args);
  va_end(args);
  return rc;
}

DWORD Logger::vlog(const char* component, DWORD level, const char* format, va_list args) {
  if (component == nullptr) component = "";
  const LineSettings line = readLineSettings(component, level);
  if (!line.write) return ERROR_SUCCESS;
  char buffer[kMessageBufferSize];
  const int n = std::vsnprintf(buffer, sizeof(buffer), format ? format : "", args);
  if (n < 0) buffer[0] = '\0';
  return writeLine(component, line.flags, std::string(buffer));
}

DWORD Logger::logText(const char* component, DWORD level, const std::string& text) {
  if (component == nullptr) component = "";
  const LineSettings line = readLineSettings(component, level);
  if (!line.write) return ERROR_SUCCESS;
  return writeLine(component, line.flags, text.substr(0, kMessageBufferSize - 1));
}

std::string Logger::logFilePath() {
  const std::string windowsDir = GetWindowsDirectory();
  const std::string drive = windowsDir.empty() || windowsDir.size() > kMaxWindowsDirChars
                                ? hostroot::fromWindowsPath("c:\\").string()
                                : driveRootOf(windowsDir);
  return drive + "/" + settings::installationPrefix() + ".log";
}

void Logger::reset() {
  gLogging.store(-1, std::memory_order_release);
  std::lock_guard<std::mutex> lock(gLogMutexLock);
  if (gLogMutex != nullptr) CloseHandle(gLogMutex);
  gLogMutex = nullptr;
}

}  // namespace qul
