// Speed of the object model across processes, with the test server program:
// one openPort round trip on a warm connection beside a plain Unix-socket
// ping-pong between two processes measured in the same run (and their ratio),
// and a cold activation (no server running) until the first call has its
// answer.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference: a child process that echoes each message back over a Unix
// stream socket pair, the least a call to another process can cost.
class PingPong {
 public:
  PingPong() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      char buf[kMessage];
      while (readFull(fds[1], buf) && ::write(fds[1], buf, kMessage) == kMessage) {
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~PingPong() {
    if (fd_ >= 0) ::close(fd_);   // the child reads end of file and ends
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool ok() const { return fd_ >= 0 && child_ > 0; }
  // Seconds per round trip over `n` round trips.
  double roundTrip(int n) {
    char buf[kMessage] = {};
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (::write(fd_, buf, kMessage) != kMessage || !readFull(fd_, buf)) return 0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
  }

 private:
  // About the size of an openPort request frame.
  static constexpr int kMessage = 48;
  static bool readFull(int fd, char* buf) {
    int got = 0;
    while (got < kMessage) {
      ssize_t r = ::read(fd, buf + got, kMessage - got);
      if (r <= 0) return false;
      got += static_cast<int>(r);
    }
    return true;
  }
  int fd_ = -1;
  pid_t child_ = -1;
};

// Trials alternate a slice of ping-pongs and a slice of calls, so both see
// the same machine; the counters are the medians over the trials.
void BM_OpenPortRoundTrip(benchmark::State& state) {
  constexpr int kTrials = 41;
  constexpr int kPerTrial = 500;
  root();
  ITarnComponent* c = activate();
  if (c == nullptr) {
    state.SkipWithError("activation failed");
    return;
  }
  PingPong reference;
  if (!reference.ok()) {
    state.SkipWithError("no ping-pong peer");
    c->Release();
    return;
  }
  auto callTime = [&](int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      DWORD rc = 0, handle = 0;
      benchmark::DoNotOptimize(c->openPort(&rc, "IP_1", &handle));
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
  };
  callTime(200);   // warm up both sides
  reference.roundTrip(200);
  std::vector<double> calls, pings, ratios;
  for (auto _ : state) {
    for (int t = 0; t < kTrials; ++t) {
      const double ping = reference.roundTrip(kPerTrial);
      const double call = callTime(kPerTrial);
      pings.push_back(ping * 1e6);
      calls.push_back(call * 1e6);
      ratios.push_back(call / ping);
    }
  }
  state.counters["call_us"] = median(calls);
  state.counters["pingpong_us"] = median(pings);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  DWORD pid = CoGetServerProcessId(c);
  c->Release();
  comtest::waitProcessGone(pid, 30000);
}
BENCHMARK(BM_OpenPortRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
