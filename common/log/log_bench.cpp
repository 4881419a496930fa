// Cost of one log line: with logging on (settings re-read from the registry,
// the named mutex, one file append) and with logging off (one cached test).
// The line with logging on is compared with appending a line of the same
// length to a file (open, write, close) measured in the same run (counters
// ref_ns and ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"

namespace {

using namespace qul;

// A private host root with installation "qnmo" for the life of the benchmark.
class BenchRoot {
 public:
  explicit BenchRoot(DWORD startLog) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qulbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("QUL_ROOT", path_.c_str(), 1);
    if (hostroot::ensureLayout()) std::abort();
    settings::setInstallationPrefix("qnmo");
    const std::string logger = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Logger";
    registry::setDword(HKEY_LOCAL_MACHINE, logger, "startLog", startLog);
    for (const char* flag : {"Tickcount_In_Header", "Clocktime_In_Header", "Proc_Id_In_Header", "Thread_Id_In_Header"}) {
      registry::setDword(HKEY_LOCAL_MACHINE, logger, flag, 1);
    }
    Logger::reset();
  }
  ~BenchRoot() {
    Logger::reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Clock = std::chrono::steady_clock;

// Nanoseconds to append `line` to a file, opening and closing it each time.
double appendLineNs(const std::filesystem::path& file, const std::string& line) {
  constexpr int kLines = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kLines; ++i) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
}

void BM_LogLineLoggingOn(benchmark::State& state) {
  BenchRoot root(1);
  DWORD port = 0x0102;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Logger::log("TarnDevice", LOG_TRACE, "openPort(%u): exit rc=%d", port++, 0));
  }
  const double lineNs =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  // The same length as the logged lines (all four header parts on).
  const std::string line = "00123456 | 2026/01/01-12:00:00.000 | pid=1234 | tid=1234 | TarnDevice           | "
                           "openPort(258): exit rc=0\n";
  const double refNs = appendLineNs(root.path() / "c" / "reference.log", line);
  state.counters["line_ns"] = lineNs;
  state.counters["ref_ns"] = refNs;
  state.counters["ratio"] = lineNs / refNs;
}
BENCHMARK(BM_LogLineLoggingOn);

void BM_LogLineLoggingOff(benchmark::State& state) {
  BenchRoot root(0);
  DWORD port = 0x0102;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Logger::log("TarnDevice", LOG_TRACE, "openPort(%u): exit rc=%d", port++, 0));
  }
}
BENCHMARK(BM_LogLineLoggingOff);

}  // namespace
