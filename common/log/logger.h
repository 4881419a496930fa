// The diagnostic log shared by the server, the port monitor and the client
// library: one text file per installation (drive root + prefix + ".log"),
// one line per message, serialised across processes by the named mutex
// "<prefix> Logging Mutex". Level 8 (errors) is always written; other levels
// only when "startLog" is on and the component's mask has the bit.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/win32.h"

namespace qul {

constexpr DWORD LOG_TRACE = 1;    // entry/exit
constexpr DWORD LOG_INFO = 2;
constexpr DWORD LOG_DETAIL = 4;
constexpr DWORD LOG_ERROR = 8;    // always written
constexpr DWORD LOG_PACKET = 16;  // packet dumps

class Logger {
 public:
  // True when "startLog" is non-zero; read on the first call, then cached.
  static bool isLogging();
  static bool shouldLog(const char* component, DWORD level);
  // Formats (printf rules, cut to 4095 characters) and writes one line.
  // Returns 0 or the error that kept the line from being written.
  static DWORD log(const char* component, DWORD level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static DWORD vlog(const char* component, DWORD level, const char* format, va_list args);
  static DWORD logText(const char* component, DWORD level, const std::string& text);
  // The log file of this installation (a host path).
  static std::string logFilePath();
  // Forgets the cached switch and closes the log mutex, as if the process had
  // just started. For tests that change the host root; no other thread may be
  // logging at the time.
  static void reset();
};

// Named timings and counters written to the profile file (server singleton).
class Profiler {
 public:
  enum Kind : DWORD {
    kStart = 0, kStop = 1, kStartAlso = 2, kStopAverage = 3, kAccumulate = 4, kWriteNow = 5
  };
  Profiler();   // reads "Enabled", "FileName", "Delimiter"
  void mark(const std::string& name, DWORD kind, DWORD value);
  bool enabled() const;

 private:
  struct Entry {
    DWORD value;
    DWORD count;
  };
  // Appends one line; on failure switches the profiler off. Called with lock_ held.
  void writeLine(const std::string& name, std::uint64_t value);

  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
  bool enabled_ = false;
  std::string fileName_;
  std::string delimiter_;
};

}  // namespace qul
