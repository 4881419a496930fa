// Throughput of the channel stack against the simulator on loopback, next to
// the stop-and-wait limit measured in the same run: 1400 bytes divided by the
// round-trip time of one 1414-byte data packet and its 14-byte acknowledgement.
//   bash scripts/bench.sh net_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/net/channel_factory.h"
#include "server/net/npa_transport_channel.h"
#include "server/net/tarn_wire.h"
#include "tools/tarnsim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kStackAdapter = "127.1.0.5";
constexpr const char* kRawAdapter = "127.1.0.6";
constexpr std::size_t kTotal = 20u * 1000u * 1000u;

class Sink : public qul::Channel {
 public:
  qul::DWORD close() override { return 0; }
  qul::DWORD open() override { return 0; }
  qul::DWORD write(const qul::BYTE*, qul::DWORD, qul::DWORD* w) override { return *w = 0; }
  qul::DWORD acceptVisitor(qul::TarnVisitor*) override { return 0; }
};

// One simulator for the whole run, with two adapters whose print data goes nowhere.
class BenchEnv {
 public:
  static BenchEnv& get() {
    static BenchEnv env;
    return env;
  }

  // Mean round-trip time in seconds of `n` data packets of 1400 bytes, each
  // sent by a plain socket after the acknowledgement of the previous one.
  double roundTrip(int n) {
    std::vector<std::uint8_t> chunk(1400, 0x55);
    std::uint8_t reply[64];
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      qul::Packet p = qul::tarnwire::makePacket(qul::tarnwire::kData, rawSequence_, chunk.data(), chunk.size());
      if (::send(raw_, p.data(), p.size(), 0) < 0 || ::recv(raw_, reply, sizeof reply, 0) != 14) {
        throw std::runtime_error("raw round trip failed");
      }
      rawSequence_ = static_cast<std::uint8_t>(rawSequence_ + 1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
  }

  qul::NpaTransportChannel& stack() { return *stack_; }

 private:
  BenchEnv() {
    ::setenv("QUL_INTERFACES", "127.0.0.1/8", 1);
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, "/tmp"});
    std::string error;
    for (const char* address : {kStackAdapter, kRawAdapter}) {
      tarnsim::AdapterConfig c;
      c.address = address;
      c.mac = address == kStackAdapter ? "000401020304" : "000401020305";
      c.recordPath = "/dev/null";
      if (!sim_->addAdapter(c, &error)) throw std::runtime_error(error);
    }
    if (!sim_->start(&error)) throw std::runtime_error(error);
    ::setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);
    stack_ = qul::createNpaTarnUdp(kStackAdapter);
    stack_->setUpper(&sink_);
    if (stack_->open() != 0) throw std::runtime_error("open failed");
    openRaw();
  }

  void openRaw() {
    raw_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sim_->port());
    ::inet_pton(AF_INET, kRawAdapter, &to.sin_addr);
    ::connect(raw_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    qul::Packet open = qul::tarnwire::makePacket(qul::tarnwire::kOpen, 0, nullptr, 0);
    std::uint8_t reply[256];
    if (::send(raw_, open.data(), open.size(), 0) < 0 || ::recv(raw_, reply, sizeof reply, 0) < 50) {
      throw std::runtime_error("raw open failed");
    }
  }

  std::unique_ptr<tarnsim::Simulator> sim_;
  Sink sink_;
  std::unique_ptr<qul::NpaTransportChannel> stack_;
  int raw_ = -1;
  std::uint8_t rawSequence_ = 1;
};

// The 20 MB go in 100 slices of 200 kB, each after a slice of the round-trip
// measurement, so that both see the same load of a shared machine.
void BM_Write20MBThroughStack(benchmark::State& state) {
  constexpr int kSlices = 100;
  constexpr int kRoundTripsPerSlice = 40;
  BenchEnv& env = BenchEnv::get();
  std::vector<qul::BYTE> data(kTotal);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<qul::BYTE>(i * 131);
  const std::size_t slice = kTotal / kSlices;
  double seconds = 0;
  double rtt = 0;
  for (auto _ : state) {
    for (int k = 0; k < kSlices; ++k) {
      rtt += env.roundTrip(kRoundTripsPerSlice) / kSlices;
      auto start = Clock::now();
      qul::DWORD written = 0;
      env.stack().send(data.data() + k * slice, static_cast<qul::DWORD>(slice), &written);
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      if (written != slice) state.SkipWithError("short write");
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double mbPerSecond = kTotal * n / seconds / 1e6;
  const double limit = 1400.0 / (rtt / n) / 1e6;
  state.counters["MB/s"] = mbPerSecond;
  state.counters["limit_MB/s"] = limit;
  state.counters["rtt_us"] = rtt / n * 1e6;
  state.counters["ratio"] = mbPerSecond / limit;
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal * n));
}
BENCHMARK(BM_Write20MBThroughStack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Cutting a datagram of several NPA replies into packets (the receive path).
void BM_NpaSplitDatagram(benchmark::State& state) {
  Sink top;
  qul::NpaTransportChannel npa(nullptr);
  npa.setUpper(&top);
  std::vector<qul::BYTE> datagram;
  for (int i = 0; i < 8; ++i) {
    const qul::BYTE reply[] = {0xA5, 0x00, 0x08, 0x50, 0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};
    datagram.insert(datagram.end(), reply, reply + sizeof reply);
  }
  for (auto _ : state) {
    qul::Packet p(datagram.data(), datagram.size());
    npa.acceptData(p);
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_NpaSplitDatagram);

}  // namespace
