// Speed of the object model across processes, with the test server program:
// one openPort round trip on a warm connection, and a cold activation (no
// server running) until the first call has its answer.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/com/rpc.h"
#include "platform/hostroot/hostroot.h"
#include "tests/com/installation.h"

namespace {

using namespace qul;

// A private host root for the whole run, with the test server installed.
class BenchRoot {
 public:
  BenchRoot() {
    char tmpl[] = "/tmp/qulbench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::setenv("QUL_ROOT", path_.c_str(), 1);
    hostroot::ensureLayout();
    auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    comtest::install((self / "qnmotestsrv").string(),
                     {"class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;"});
    comtest::useProxies();
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

BenchRoot& root() {
  static BenchRoot r;
  return r;
}

ITarnComponent* activate() {
  ITarnComponent* c = nullptr;
  CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, comtest::kServerIid, reinterpret_cast<void**>(&c));
  return c;
}

void BM_OpenPortRoundTrip(benchmark::State& state) {
  root();
  ITarnComponent* c = activate();
  if (c == nullptr) {
    state.SkipWithError("activation failed");
    return;
  }
  for (auto _ : state) {
    DWORD rc = 0, handle = 0;
    benchmark::DoNotOptimize(c->openPort(&rc, "IP_1", &handle));
  }
  DWORD pid = CoGetServerProcessId(c);
  c->Release();
  comtest::waitProcessGone(pid, 30000);
}
BENCHMARK(BM_OpenPortRoundTrip)->UseRealTime();

void BM_ColdActivationToFirstAnswer(benchmark::State& state) {
  root();
  for (auto _ : state) {
    ITarnComponent* c = activate();
    if (c == nullptr) {
      state.SkipWithError("activation failed");
      return;
    }
    DWORD rc = 0, handle = 0;
    c->openPort(&rc, "IP_1", &handle);
    state.PauseTiming();
    DWORD pid = CoGetServerProcessId(c);
    c->Release();
    comtest::waitProcessGone(pid, 30000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdActivationToFirstAnswer)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
