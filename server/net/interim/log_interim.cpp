// Stand-in for the shared logger while it is not yet part of the build: keeps
// error lines on standard error, drops the rest. Used only when no qul_log
// library exists.
#include <cstdio>

#include "common/log/logger.h"

namespace qul {

bool Logger::isLogging() { return false; }
bool Logger::shouldLog(const char*, DWORD level) { return level == LOG_ERROR; }
DWORD Logger::vlog(const char* component, DWORD level, const char* format, va_list args) {
  if (!shouldLog(component, level)) return ERROR_SUCCESS;
  char buf[4096];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::fprintf(stderr, "%-20s | %s\n", component, buf);
  return ERROR_SUCCESS;
}
DWORD Logger::log(const char* component, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DWORD rc = vlog(component, level, format, args);
  va_end(args);
  return rc;
}
DWORD Logger::logText(const char* component, DWORD level, const std::string& text) {
  return log(component, level, "%s", text.c_str());
}
std::string Logger::logFilePath() { return std::string(); }

}  // namespace qul
