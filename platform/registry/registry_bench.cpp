// Registry reads and writes: the logger re-reads its settings for every line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

void BM_RegistryReadDword(benchmark::State& state) {
  BenchRoot root;
  qul::registry::setDword(qul::HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Logger", "DeviceStore",
                          0xFFFF);
  qul::DWORD v = 0;
  for (auto _ : state) {
    qul::LONG rc = qul::registry::getDword(qul::HKEY_LOCAL_MACHINE, "software\\quillon\\ods\\local\\qnmo\\logger",
                                           "devicestore", &v);
    benchmark::DoNotOptimize(rc);
  }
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
