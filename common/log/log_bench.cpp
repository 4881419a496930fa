// Cost of one log line: with logging on (settings re-read from the registry,
// the named mutex, one file append) and with logging off (one cached test).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
    runtime::setInstallationPrefix("qnmo");
    const std::string logger = std::string(kSettingsRoot) + "Local\\qnmo\\Logger";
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

 private:
  std::filesystem::path path_;
};

void BM_LogLineLoggingOn(benchmark::State& state) {
  BenchRoot root(1);
  DWORD port = 0x0102;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Logger::log("TarnDevice", LOG_TRACE, "openPort(%u): exit rc=%d", port++, 0));
  }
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
