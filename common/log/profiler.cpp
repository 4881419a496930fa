/*
 * The profiler reads its switch, file name and delimiter once, at construction, from the Profiling
 * key in local scope. Marks pair each start with a stop or an average in a map keyed by name. Each
 * result is appended to the file as one "name, delimiter, number" line. One mutex guards the
 * switch and the map. writeLine runs under the lock mark already holds, and it turns profiling off
 * for good when the file cannot be opened.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"

namespace qul {

namespace {
constexpr const char* kProfilingKey = "Profiling";
}

// Profiling is on only for a nonzero Enabled value.
Profiler::Profiler()
    : enabled_(settings::readDwordOrZero(kProfilingKey, "Enabled", settings::SCOPE_LOCAL) != 0),
      fileName_(settings::readStringDefault(kProfilingKey, "FileName", "CurentProfile.txt", settings::SCOPE_LOCAL)),
      delimiter_(settings::readStringDefault(kProfilingKey, "Delimiter", ".", settings::SCOPE_LOCAL)) {}

bool Profiler::enabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return enabled_;
}

void Profiler::mark(const std::string& name, DWORD kind, DWORD value) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!enabled_) return;
  switch (kind) {
    case kStart:
    case kStartAlso:
      // Both start kinds overwrite any earlier entry and reset its count to 1: starts at 5 and
      // then 7, stopped at 10, write 3.
      entries_[name] = Entry{value, 1};
      return;
    case kStop: {
      auto it = entries_.find(name);
      if (it == entries_.end()) return;
      const DWORD stored = it->second.value;
      entries_.erase(it);
      // The difference is absolute: start 250, stop 100 gives 150. The entry is erased first, so a
      // second stop of the same name writes nothing.
      writeLine(name, value > stored ? value - stored : stored - value);
      return;
    }
    // The stop value is added to the accumulated sum but does not raise the count: start 10,
    // accumulate 20 and 30 (sum 60, count 3), stop 40 gives (40 + 60) / 3 = 33.
    case kStopAverage: {
      auto it = entries_.find(name);
      if (it == entries_.end()) return;
      // In 64 bits: the sum of two 32-bit values must not wrap.
      const std::uint64_t average =
          (static_cast<std::uint64_t>(value) + it->second.value) / std::max<DWORD>(it->second.count, 1);
      entries_.erase(it);
      writeLine(name, average);
      return;
    }
    case kAccumulate: {
      auto it = entries_.find(name);
      if (it == entries_.end()) return;
      // The sum is kept in the entry's 32-bit value, and each accumulate raises the count. A name
      // that was never started is ignored.
      it->second.value += value;
      ++it->second.count;
      return;
    }
    // Needs no entry; the value is written as it is.
    case kWriteNow:
      writeLine(name, value);
      return;
    default:
      return;
  }
}

// The file is opened in append mode and closed again for every line, so each line is on disk once
// mark returns. The name goes through fromWindowsPath to get a host path.
void Profiler::writeLine(const std::string& name, std::uint64_t value) {
  std::FILE* file = std::fopen(hostroot::fromWindowsPath(fileName_).c_str(), "a");
  if (file == nullptr) {
    // An unwritable profile stays unwritable; stop measuring instead of failing on every mark.
    enabled_ = false;
    Logger::log("Profiler", LOG_TRACE, "cannot open profile file %s (errno %d); profiling switched off",
                fileName_.c_str(), errno);
    return;
  }
  std::fprintf(file, "%s%s%llu\n", name.c_str(), delimiter_.c_str(), static_cast<unsigned long long>(value));
  // A failed close is only logged; profiling stays on.
  if (std::fclose(file) != 0) {
    Logger::log("Profiler", LOG_TRACE, "writing profile file %s failed (errno %d)", fileName_.c_str(), errno);
  }
}

}  // namespace qul
