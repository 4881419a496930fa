// The updater's log file: appended to, one line per message as
// "<time> -> <message>", flushed at once. Messages before it is open are dropped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace qul::updater {

class UpdateLog {
 public:
  UpdateLog() = default;
  ~UpdateLog();
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  // Opens `path` for appending (created when missing) and writes the header
  // line "**** Web update for <prefix> performed on <date> ****". A symbolic
  // link, or a file that is not this user's, is not written to: false, with
  // the reason in `why` (may be null).
  bool open(const std::filesystem::path& path, const std::string& modelPrefix, std::string* why = nullptr);
  bool isOpen() const;
  // The file the log is written to (empty while none is open).
  std::filesystem::path path() const;
  void write(const std::string& message);
  void close();

 private:
  mutable std::mutex lock_;   // plug-in callbacks and the flow share the file
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

}  // namespace qul::updater
