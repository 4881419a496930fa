// A 10 MB raw job from qspool through the port monitor, the client library and
// the server program to the adapter simulator, next to the device-level figure
// measured in the same run: the same 10 MB written straight through a network
// device of this process (open, start, write in 64 KiB pieces, stop, close).
// qspool's figure is its job time, StartDocPort to EndDocPort, as it reports it.
//   bash scripts/bench.sh qspool_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tarnps/tarnps.h"
#include "platform/hostroot/hostroot.h"
#include "server/netdevice/tarn_device.h"
#include "server/netdevice/tarn_device_services.h"
#include "tests/com/installation.h"
#include "tools/tarnsim/simulator.h"

// Declared for posix_spawn, which passes this environment to qspool, so the QUL_ variables set by
// BenchEnv reach it and the programs it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ten million bytes, decimal, matching the 1e6 divisor used for MB/s; in 65536-byte pieces that is
// 152 full writes and a last one of 38,528 bytes.
constexpr std::size_t kJobBytes = 10u * 1000u * 1000u;
constexpr const char* kSpoolAdapter = "127.1.0.5";
constexpr const char* kDeviceAdapter = "127.1.0.6";

fs::path programDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

qul::DWORD hostOrder(const char* dotted) { return ntohl(::inet_addr(dotted)); }

// Runs qspool and returns its standard output; throws when it fails.
std::string qspool(const std::vector<std::string>& args) {
  const fs::path out = qul::hostroot::tempDir() / "qspool.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = (programDir() / "qspool").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  // If the spawn fails, status keeps -1, which WIFEXITED does not accept, so that case throws as
  // well.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("qspool failed: " + text.str());
  return text.str();
}

// A host root with the server installed, one printer on the simulated adapter.
class BenchEnv {
 public:
  // Built on the first call only, so the host root, simulator, server installation and job file
  // are set up once per process and shared by every iteration.
  static BenchEnv& get() {
    static BenchEnv env;
    return env;
  }
  const fs::path& jobFile() const { return jobFile_; }
  const std::vector<qul::BYTE>& data() const { return data_; }
  tarnsim::Simulator& sim() { return *sim_; }

 private:
  // Order matters: QUL_ROOT must name the new folder before ensureLayout lays out the host root
  // there, and the simulator must be started before its port can be exported for the server.
  BenchEnv() {
    char dir[] = "/tmp/qspool-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no temporary folder");
    setenv("QUL_ROOT", dir, 1);
    setenv("QUL_PLATFORM", "98", 1);
    setenv("QUL_INTERFACES", "127.0.0.1/8", 1);
    qul::hostroot::ensureLayout();
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, dir});
    std::string error;
    // The first adapter backs the printer qspool prints to, and the second is used only by
    // deviceSeconds, so the two measurements do not share an adapter.
    for (const char* address : {kSpoolAdapter, kDeviceAdapter}) {
      tarnsim::AdapterConfig c;
      c.address = address;
      c.mac = address == kSpoolAdapter ? "000401020304" : "000401020305";
      c.identification = tarnsim::identificationFor(qul::comtest::kModel);
      c.recordPath = "/dev/null";
      if (!sim_->addAdapter(c, &error)) throw std::runtime_error(error);
    }
    if (!sim_->start(&error)) throw std::runtime_error(error);
    // The port is read back only after start() succeeded; the server program started later
    // inherits it through this variable.
    setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);
    // The record's ip, macAddr and port match the first adapter and the printer added below on
    // K31_BENCH, so the server knows the device behind the Bench printer's port.
    const std::string record = "class=TarnDevice;ip=" + std::string(kSpoolAdapter) +
                               ";macAddr=000401020304;nickname=;port=K31_BENCH;handle=14660;ModelNumber=" +
                               std::to_string(qul::comtest::kModel) + ";ModelName=Quillon_K31;broadcast=" +
                               std::to_string(hostOrder("127.1.255.255")) + ";network=" +
                               std::to_string(hostOrder("127.1.0.0")) + ";teojInterval=0;teojTimeout=0;";
    qul::comtest::install((programDir() / "qnmotarnsrv").string(), {record});
    qul::tarnps::registerInterfaces((programDir() / "qnmotarnps.so").string(), qul::comtest::kServerIid,
                                    qul::comtest::kSinkIid);
    qspool({"add-monitor", "Tarn Port Monitor", "qnmotarnmon.dll"});
    qspool({"add-printer", "Bench", "--port", "K31_BENCH"});
    data_.resize(kJobBytes);
    // Because 131 is odd, i * 131 alone would repeat every 256 bytes; the i / 977 term shifts the
    // pattern every 977 bytes. Byte 1000, for example, is (131000 + 1) mod 256 = 185.
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<qul::BYTE>(i * 131 + i / 977);
    jobFile_ = fs::path(dir) / "job.prn";
    std::ofstream(jobFile_, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), data_.size());
  }

  std::unique_ptr<tarnsim::Simulator> sim_;
  std::vector<qul::BYTE> data_;
  fs::path jobFile_;
};

// Seconds for the 10 MB through a network device of this process.
double deviceSeconds(BenchEnv& env) {
  auto device = std::make_shared<qul::netdevice::TarnDevice>(qul::netdevice::defaultDeviceServices());
  device->setAddressText(kDeviceAdapter);
  device->setMacText("000401020305");
  device->setPortName("K31_DEVICE");
  device->setPortHandle(14661);
  device->setNetwork(hostOrder("127.1.0.0"));
  device->setBroadcast(hostOrder("127.1.255.255"));
  // Timing starts before openPort and ends after closePort, so opening and closing count in the
  // device figure.
  const auto start = Clock::now();
  if (device->openPort() != 0 || device->startPrint() != 0) throw std::runtime_error("device start failed");
  const std::vector<qul::BYTE>& data = env.data();
  for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
    const qul::DWORD n = static_cast<qul::DWORD>(std::min<std::size_t>(65536, data.size() - pos));
    qul::DWORD written = 0;
    if (device->write(data.data() + pos, n, &written) != 0 || written != n) throw std::runtime_error("short write");
  }
  device->stopPrint();
  device->closePort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// qspool's own figure for the job, "(... MB/s)" in its report.
double qspoolMegabytesPerSecond(BenchEnv& env) {
  const std::string out = qspool({"print", env.jobFile().string(), "--printer", "Bench", "--no-progress"});
  // The rate is parsed after the last ", " in qspool's report; for a report ending "..., 42.5
  // MB/s)", sscanf reads 42.5. Output without ", " or without a number there throws.
  const std::size_t at = out.rfind(", ");
  double rate = 0;
  if (at == std::string::npos || std::sscanf(out.c_str() + at + 2, "%lf MB/s", &rate) != 1)
    throw std::runtime_error("no rate in: " + out);
  return rate;
}

void BM_QspoolRawJob10MB(benchmark::State& state) {
  BenchEnv& env = BenchEnv::get();
  double spoolRate = 0;
  double deviceRate = 0;
  for (auto _ : state) {
    // Alternating, so that both see the same load of a shared machine.
    deviceRate += kJobBytes / deviceSeconds(env) / 1e6;
    spoolRate += qspoolMegabytesPerSecond(env);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["qspool_MB/s"] = spoolRate / n;
  state.counters["device_MB/s"] = deviceRate / n;
  // The ratio of the sums equals the ratio of the two averages, since both averages divide by the
  // same iteration count.
  state.counters["ratio"] = spoolRate / deviceRate;
}
// Wall-clock time is reported because the work happens in other processes and on the network, not
// on this thread's CPU.
BENCHMARK(BM_QspoolRawJob10MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
