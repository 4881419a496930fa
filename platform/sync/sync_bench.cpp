// Named mutex round trips: every log line of the server takes the log mutex.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/sync/sync.h"

namespace {

// Points QUL_ROOT at a fresh temporary directory for the benchmark's lifetime and deletes the
// directory afterwards.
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

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  BenchRoot root;
  // Created once outside the loop, so each iteration times only an uncontended take and release of
  // the named mutex.
  qul::HANDLE m = qul::CreateMutex(false, "qnmo Logging Mutex");
  for (auto _ : state) {
    benchmark::DoNotOptimize(qul::WaitForSingleObject(m, qul::INFINITE));
    qul::ReleaseMutex(m);
  }
  qul::CloseHandle(m);
}
BENCHMARK(BM_NamedMutexWaitRelease);

void BM_CreateAndCloseNamedMutex(benchmark::State& state) {
  BenchRoot root;
  for (auto _ : state) {
    // Each iteration times a full create and close; closing the only handle removes the object, so
    // the next create makes it anew.
    qul::HANDLE m = qul::CreateMutex(false, "qnmo Logging Mutex");
    qul::CloseHandle(m);
  }
}
BENCHMARK(BM_CreateAndCloseNamedMutex);

void BM_AutoEventSetWait(benchmark::State& state) {
  // An unnamed auto-reset event: the zero-time-out wait consumes each Set, so every iteration
  // starts from the reset state.
  qul::HANDLE e = qul::CreateEvent(false, false, nullptr);
  for (auto _ : state) {
    qul::SetEvent(e);
    benchmark::DoNotOptimize(qul::WaitForSingleObject(e, 0));
  }
  qul::CloseHandle(e);
}
BENCHMARK(BM_AutoEventSetWait);

}  // namespace
