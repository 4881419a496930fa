#include "updater/update_log.h"

#include <ctime>

namespace qul::updater {

namespace {
std::string now(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[128];
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}
}  // namespace

UpdateLog::~UpdateLog() { close(); }

bool UpdateLog::open(const std::filesystem::path& path, const std::string& modelPrefix) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) return false;
  std::fprintf(file_, "**** Web update for %s performed on %s ****\n", modelPrefix.c_str(), now("%x").c_str());
  std::fflush(file_);
  return true;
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
}

}  // namespace qul::updater
