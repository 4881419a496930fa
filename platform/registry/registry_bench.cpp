// Registry reads and writes: the logger re-reads its settings for every line.
// The read is compared with a lookup in an in-memory table measured in the
// same run (counters ref_ns and ratio).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "platform/registry/registry.h"

namespace {

// A private host root for the run, removed at the end.
struct BenchRoot {
  std::string path;
  BenchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qulbench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("QUL_ROOT", path.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

using Clock = std::chrono::steady_clock;

// Nanoseconds per lookup of a DWORD in an in-memory table keyed by the same
// path and name text.
double tableLookupNs() {
  std::unordered_map<std::string, qul::DWORD> table;
  for (int i = 0; i < 64; ++i) table["software\\quillon\\ods\\local\\qnmo\\logger\\value" + std::to_string(i)] = i;
  table["software\\quillon\\ods\\local\\qnmo\\logger\\devicestore"] = 0xFFFF;
  constexpr int kLookups = 1000000;
  const auto start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    std::string key = "software\\quillon\\ods\\local\\qnmo\\logger";
    key += "\\devicestore";
    auto it = table.find(key);
    benchmark::DoNotOptimize(it->second);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
}

void BM_RegistryReadDword(benchmark::State& state) {
  BenchRoot root;
  qul::registry::setDword(qul::HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Logger", "DeviceStore",
                          0xFFFF);
  qul::DWORD v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    qul::LONG rc = qul::registry::getDword(qul::HKEY_LOCAL_MACHINE, "software\\quillon\\ods\\local\\qnmo\\logger",
                                           "devicestore", &v);
    benchmark::DoNotOptimize(rc);
  }
  const double readNs =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  const double refNs = tableLookupNs();
  state.counters["read_ns"] = readNs;
  state.counters["ref_ns"] = refNs;
  state.counters["ratio"] = readNs / refNs;
}
BENCHMARK(BM_RegistryReadDword);

void BM_RegistryWriteDword(benchmark::State& state) {
  BenchRoot root;
  qul::DWORD i = 0;
  for (auto _ : state) {
    qul::LONG rc = qul::registry::setDword(qul::HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", "counter", ++i);
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_RegistryWriteDword);

}  // namespace
