/*
 * Keeps one appended log file behind a mutex so the flow and the plug-in callbacks can share it.
 * open() drops any file already open, gets a descriptor from openLogFileNoFollow, wraps it in a
 * stdio stream and writes the dated header. Until then write() does nothing.
 */
#include "updater/update_log.h"

#include <unistd.h>

#include <ctime>

#include "updater/download_root.h"

namespace qul::updater {

namespace {
std::string now(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which gives an empty string.
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}
}  // namespace

UpdateLog::~UpdateLog() { close(); }

bool UpdateLog::open(const std::filesystem::path& path, const std::string& modelPrefix, std::string* why) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
  std::string reason;
  int fd = openLogFileNoFollow(path, &reason);
  if (fd >= 0) {
    file_ = ::fdopen(fd, "a");
    // When fdopen fails the descriptor is still open and unowned, so it is closed here.
    if (!file_) {
      reason = "it cannot be written";
      ::close(fd);
    }
  }
  if (!file_) {
    if (why) *why = reason;
    return false;
  }
  // Set only after success, so path() stays empty when open fails.
  path_ = path;
  std::fprintf(file_, "**** Web update for %s performed on %s ****\n", modelPrefix.c_str(), now("%x").c_str());
  std::fflush(file_);
  return true;
}

std::filesystem::path UpdateLog::path() const {
  std::lock_guard<std::mutex> guard(lock_);
  return path_;
}

bool UpdateLog::isOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return file_ != nullptr;
}

void UpdateLog::write(const std::string& message) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!file_) return;
  std::fprintf(file_, "%s -> %s\n", now("%X").c_str(), message.c_str());
  std::fflush(file_);
}

void UpdateLog::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  path_.clear();
}

}  // namespace qul::updater
