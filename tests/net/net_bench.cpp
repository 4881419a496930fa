// Throughput of the print path against the simulator on loopback, as a ratio
// to the stop-and-wait limit measured in the same run: 1400 bytes divided by
// the round-trip time of one 1414-byte data packet and its 14-byte
// acknowledgement, sent by a plain socket.
//
// Three paths: the channel stack alone (transport), the device's write
// without and with the write-behind buffer (timed from the first write until
// the adapter has taken the last byte; startPrint and stopPrint untimed).
// Each trial measures a slice of raw round trips right before its path run,
// so both see the same load; the figures are medians over the trials. Two
// idle-class spinner threads keep both CPUs out of their sleep states
// without taking time from the threads measured.
//   bash scripts/bench.sh net_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/netdevice/tarn_device.h"
#include "server/transport/channel_factory.h"
#include "server/transport/npa_transport_channel.h"
#include "server/transport/tarn_wire.h"
#include "tools/tarnsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStackAdapter = "127.1.0.5";
constexpr const char* kRawAdapter = "127.1.0.6";
constexpr const char* kDeviceAdapter = "127.1.0.7";
constexpr std::size_t kSlice = 8u * 1000u * 1000u;   // bytes per trial
constexpr int kTrials = 15;
constexpr int kRoundTripsPerTrial = 300;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Sink : public qul::transport::Channel {
 public:
  qul::DWORD close() override { return 0; }
  qul::DWORD open() override { return 0; }
  qul::DWORD write(const qul::BYTE*, qul::DWORD, qul::DWORD* w) override { return *w = 0; }
  qul::DWORD acceptVisitor(qul::transport::TarnVisitor*) override { return 0; }
};

// Busy threads of the idle scheduling class: they run only on an otherwise
// idle CPU, so the CPUs never drop into deep sleep between packets.
class Warmers {
 public:
  Warmers() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        sched_param p{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Warmers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One simulator for the whole run: one adapter for each path, one for the
// raw round trips; their print data goes nowhere.
class BenchEnv {
 public:
  static BenchEnv& get() {
    static BenchEnv env;
    return env;
  }

  // Median round-trip time in seconds of `n` data packets of 1400 bytes, each
  // sent by a plain socket after the acknowledgement of the previous one.
  double roundTrip(int n) {
    std::vector<std::uint8_t> chunk(1400, 0x55);
    std::uint8_t reply[64];
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      qul::transport::Packet p = qul::transport::tarnwire::makePacket(qul::transport::tarnwire::kData, rawSequence_, chunk.data(), chunk.size());
      if (::send(raw_, p.data(), p.size(), 0) < 0 || ::recv(raw_, reply, sizeof reply, 0) != 14) {
        throw std::runtime_error("raw round trip failed");
      }
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      rawSequence_ = static_cast<std::uint8_t>(rawSequence_ + 1);
    }
    return median(times);
  }

  // Print data the device's adapter has taken so far.
  std::uint64_t deviceRecorded() {
    tarnsim::AdapterStats stats;
    if (!sim_->stats(kDeviceAdapter, &stats)) throw std::runtime_error("no device adapter");
    return stats.recordedBytes;
  }

  qul::transport::NpaTransportChannel& stack() { return *stack_; }
  qul::netdevice::TarnDevice& device() { return *device_; }
  std::shared_ptr<qul::netdevice::TarnDeviceServices>& services() { return services_; }

 private:
  BenchEnv() {
    ::setenv("QUL_INTERFACES", "127.0.0.1/8", 1);
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, "/tmp"});
    std::string error;
    const char* macs[] = {"000401020304", "000401020305", "000401020306"};
    int i = 0;
    for (const char* address : {kStackAdapter, kRawAdapter, kDeviceAdapter}) {
      tarnsim::AdapterConfig c;
      c.address = address;
      c.mac = macs[i++];
      c.recordPath = "/dev/null";
      if (!sim_->addAdapter(c, &error)) throw std::runtime_error(error);
    }
    if (!sim_->start(&error)) throw std::runtime_error(error);
    ::setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);
    stack_ = qul::transport::createNpaTarnUdp(kStackAdapter);
    stack_->setUpper(&sink_);
    if (stack_->open() != 0) throw std::runtime_error("open failed");
    services_ = std::make_shared<qul::netdevice::TarnDeviceServices>();
    services_->writeBehindWanted = [this] { return writeBehind_; };
    device_ = std::make_unique<qul::netdevice::TarnDevice>(services_);
    device_->setAddressText(kDeviceAdapter);
    device_->setPortHandle(14662);
    if (device_->openPort() != 0) throw std::runtime_error("device open failed");
    openRaw();
  }

  void openRaw() {
    raw_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sim_->port());
    ::inet_pton(AF_INET, kRawAdapter, &to.sin_addr);
    ::connect(raw_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    qul::transport::Packet open = qul::transport::tarnwire::makePacket(qul::transport::tarnwire::kOpen, 0, nullptr, 0);
    std::uint8_t reply[256];
    if (::send(raw_, open.data(), open.size(), 0) < 0 || ::recv(raw_, reply, sizeof reply, 0) < 50) {
      throw std::runtime_error("raw open failed");
    }
  }

 public:
  bool writeBehind_ = false;

 private:
  std::unique_ptr<tarnsim::Simulator> sim_;
  Sink sink_;
  std::unique_ptr<qul::transport::NpaTransportChannel> stack_;
  std::shared_ptr<qul::netdevice::TarnDeviceServices> services_;
  std::unique_ptr<qul::netdevice::TarnDevice> device_;
  int raw_ = -1;
  std::uint8_t rawSequence_ = 1;
};

// Runs the trials of one path: each a slice of raw round trips, then the
// path over kSlice bytes; reports the medians and the median ratio.
void runTrials(benchmark::State& state, const std::function<bool(const std::vector<qul::BYTE>&)>& path,
               const std::function<void()>& before = {}, const std::function<void()>& after = {}) {
  Warmers warm;
  BenchEnv& env = BenchEnv::get();
  std::vector<qul::BYTE> data(kSlice);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<qul::BYTE>(i * 131);
  std::vector<double> rates, limits, rtts, ratios;
  for (auto _ : state) {
    for (int t = 0; t < kTrials; ++t) {
      if (before) before();
      const double rtt = env.roundTrip(kRoundTripsPerTrial);
      auto start = Clock::now();
      if (!path(data)) state.SkipWithError("short write");
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (after) after();
      const double rate = kSlice / seconds / 1e6;
      const double limit = 1400.0 / rtt / 1e6;
      rates.push_back(rate);
      limits.push_back(limit);
      rtts.push_back(rtt * 1e6);
      ratios.push_back(rate / limit);
    }
  }
  state.counters["MB/s"] = median(rates);
  state.counters["limit_MB/s"] = median(limits);
  state.counters["rtt_us"] = median(rtts);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// The channel stack alone: the transport figure.
void BM_Transport(benchmark::State& state) {
  runTrials(state, [](const std::vector<qul::BYTE>& data) {
    qul::DWORD written = 0;
    BenchEnv::get().stack().send(data.data(), static_cast<qul::DWORD>(data.size()), &written);
    return written == data.size();
  });
}

// The print data of a job through the device's write, in 64 kB blocks; with
// the write-behind buffer until the adapter has taken the last byte (the
// buffer's write thread sends it after write returned). The job's own
// exchanges (Start Job with its 100 ms pause, End Job, and the end of job's
// fixed pauses in stopPrint) are outside the timed part: the path, not the
// job overhead, is measured.
bool deviceJob(const std::vector<qul::BYTE>& data, bool writeBehind) {
  BenchEnv& env = BenchEnv::get();
  env.writeBehind_ = writeBehind;
  qul::netdevice::TarnDevice& d = env.device();
  const std::uint64_t target = env.deviceRecorded() + data.size();
  bool complete = true;
  for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
    const qul::DWORD n = static_cast<qul::DWORD>(std::min<std::size_t>(65536, data.size() - pos));
    qul::DWORD written = 0;
    d.write(data.data() + pos, n, &written);
    complete = complete && written == n;
  }
  if (writeBehind) {
    // Looked at twice a millisecond: late by at most that, against tens of
    // milliseconds per trial.
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (env.deviceRecorded() < target && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    complete = complete && env.deviceRecorded() >= target;
  }
  return complete;
}

void startJob(bool writeBehind) {
  BenchEnv::get().writeBehind_ = writeBehind;
  BenchEnv::get().device().startPrint();
}

void BM_DeviceWrite(benchmark::State& state) {
  runTrials(
      state, [](const std::vector<qul::BYTE>& data) { return deviceJob(data, false); }, [] { startJob(false); },
      [] { BenchEnv::get().device().stopPrint(); });
}

void BM_DeviceWriteBehind(benchmark::State& state) {
  runTrials(
      state, [](const std::vector<qul::BYTE>& data) { return deviceJob(data, true); }, [] { startJob(true); },
      [] { BenchEnv::get().device().stopPrint(); });
}

BENCHMARK(BM_Transport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DeviceWrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DeviceWriteBehind)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Cutting a datagram of several NPA replies into packets (the receive path).
void BM_NpaSplitDatagram(benchmark::State& state) {
  Sink top;
  qul::transport::NpaTransportChannel npa(nullptr);
  npa.setUpper(&top);
  std::vector<qul::BYTE> datagram;
  for (int i = 0; i < 8; ++i) {
    const qul::BYTE reply[] = {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};
    datagram.insert(datagram.end(), reply, reply + sizeof reply);
  }
  for (auto _ : state) {
    qul::transport::Packet p(datagram.data(), datagram.size());
    npa.acceptData(p);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_NpaSplitDatagram);

}  // namespace
