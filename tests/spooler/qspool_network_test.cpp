// qspool all the way to the printer: the port monitor library, the client
// library, the server program and its network devices, and the adapter
// simulator on loopback, which records the print data each adapter receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/tarnps/tarnps.h"
#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"
#include "tests/client/client_fixture.h"
#include "tests/client/qtarn_runner.h"
#include "tests/com/installation.h"
#include "tests/spooler/qspool_runner.h"
#include "tests/support/temp_root.h"
#include "tools/tarnsim/simulator.h"

using namespace qul;
using qspooltest::qspool;
using qspooltest::readFile;
namespace fs = std::filesystem;

namespace {

struct Adapter {
  const char* address;
  const char* mac;
  const char* port;
  DWORD handle;
};
constexpr Adapter kOffice = {"127.1.0.5", "000401020304", "K31_OFFICE", 14660};
constexpr Adapter kLab = {"127.1.0.6", "000401020305", "K31_LAB", 14661};

DWORD hostOrder(const char* dotted) { return ntohl(::inet_addr(dotted)); }

// The device record the server keeps for an adapter it has found.
std::string deviceRecord(const Adapter& a) {
  return "class=TarnDevice;ip=" + std::string(a.address) + ";macAddr=" + a.mac + ";nickname=;port=" + a.port +
         ";handle=" + std::to_string(a.handle) + ";ModelNumber=" + std::to_string(comtest::kModel) +
         ";ModelName=Quillon_K31;broadcast=" + std::to_string(hostOrder("127.1.255.255")) +
         ";network=" + std::to_string(hostOrder("127.1.0.0")) + ";teojInterval=0;teojTimeout=0;";
}

class QspoolNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUL_PLATFORM", "98", 1);
    setenv("QUL_INTERFACES", "127.0.0.1/8", 1);
    // LeakSanitizer's tracer can crash at the exit of a program that loaded and
    // unloaded libraries under load, turning a finished job's exit code into 1;
    // the programs these tests start are leak-checked by their own tests.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    sim_ = std::make_unique<tarnsim::Simulator>(tarnsim::Simulator::Options{"0.0.0.0", 0, root_.path().string()});
    for (const Adapter& a : {kOffice, kLab}) {
      tarnsim::AdapterConfig c;
      c.address = a.address;
      c.mac = a.mac;
      c.nickname = a.port;
      c.identification = tarnsim::identificationFor(comtest::kModel);
      std::string error;
      ASSERT_TRUE(sim_->addAdapter(c, &error)) << error;
    }
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    // The server program, started by the client library, inherits these.
    setenv("QUL_ADAPTER_PORT", std::to_string(sim_->port()).c_str(), 1);

    comtest::install((testing_support::binDir() / "qnmotarnsrv").string(), {deviceRecord(kOffice), deviceRecord(kLab)});
    ASSERT_EQ(tarnps::registerInterfaces((testing_support::binDir() / "qnmotarnps.so").string(), comtest::kServerIid,
                                         comtest::kSinkIid),
              S_OK);
    ASSERT_EQ(qspool({"add-monitor", "Tarn Port Monitor", "qnmotarnmon.dll"}).code, 0);
    ASSERT_EQ(qspool({"add-printer", "Office", "--port", kOffice.port}).code, 0);
    ASSERT_EQ(qspool({"add-printer", "Lab", "--port", kLab.port}).code, 0);
  }
  void TearDown() override {
    // The server ends with its last client; wait for it before the root goes.
    for (int pid : clienttest::serverProcesses("qnmotarnsrv")) EXPECT_TRUE(clienttest::waitGone(pid, 60000));
    sim_->stop();
    for (const char* name : {"QUL_PLATFORM", "QUL_INTERFACES", "QUL_ADAPTER_PORT"}) unsetenv(name);
  }
  fs::path makeFile(const std::string& name, std::size_t size, unsigned salt) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 977 + salt);
    const fs::path path = root_.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string recorded(const Adapter& a) {
    tarnsim::Bytes bytes;
    EXPECT_TRUE(sim_->recorded(a.address, &bytes));
    return std::string(bytes.begin(), bytes.end());
  }

  testing_support::TempRoot root_;
  std::unique_ptr<tarnsim::Simulator> sim_;
};

}  // namespace

TEST_F(QspoolNetworkTest, ARawJobReachesThePrinterByteExact) {
  const qspooltest::Result ports = qspool({"ports"});
  ASSERT_EQ(ports.code, 0) << ports.err;
  EXPECT_NE(ports.out.find(std::string(kOffice.port) + "\tTarn Port Monitor"), std::string::npos) << ports.out;

  const fs::path file = makeFile("page.prn", 1'000'003, 0);
  const qspooltest::Result r = qspool({"print", file.string(), "--printer", "Office"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("sent to printer \"Office\""), std::string::npos) << r.out;
  EXPECT_TRUE(recorded(kOffice) == readFile(file)) << "the printer got " << recorded(kOffice).size() << " bytes";
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JOB_STATUS_COMPLETE);
}

TEST_F(QspoolNetworkTest, FourJobsOnTwoPrintersAtOnce) {
  std::vector<fs::path> files;
  std::vector<std::unique_ptr<qspooltest::SpoolRun>> runs;
  for (int i = 0; i < 4; ++i) {
    files.push_back(makeFile("job" + std::to_string(i) + ".prn", 400'000 + 777 * i, static_cast<unsigned>(i)));
    runs.push_back(std::make_unique<qspooltest::SpoolRun>(
        std::vector<std::string>{"print", files.back().string(), "--printer", i % 2 ? "Lab" : "Office"},
        std::to_string(i)));
  }
  // A person lists the adapters while the jobs run; the list is whole and the jobs go on.
  for (int round = 0; round < 3; ++round) {
    const qul::clienttest::Outcome list = qul::clienttest::qtarn({"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find(kOffice.address), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(kLab.address), std::string::npos) << list.out;
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qspooltest::Result r = runs[i]->wait();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent to printer"), std::string::npos) << r.out;
  }
  // A printer prints one job after the other: its data is the two files whole, in either order.
  const std::string office = recorded(kOffice);
  const std::string lab = recorded(kLab);
  const std::string a = readFile(files[0]), b = readFile(files[1]), c = readFile(files[2]), d = readFile(files[3]);
  EXPECT_TRUE(office == a + c || office == c + a) << "office got " << office.size() << " bytes";
  EXPECT_TRUE(lab == b + d || lab == d + b) << "lab got " << lab.size() << " bytes";
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  ASSERT_EQ(jobs.size(), 4u);
  for (const spooler::Job& job : jobs) EXPECT_EQ(job.status, JOB_STATUS_COMPLETE) << job.id;
}

TEST_F(QspoolNetworkTest, AnAdapterUnpluggedDuringAJobEndsItWithTheDevicesError) {
  qul::clienttest::Qtarn watch({"watch", kOffice.port});
  ASSERT_TRUE(watch.waitForError("watching 1 port(s)", 60000)) << watch.err();
  const fs::path file = makeFile("long.prn", 20'000'000, 3);
  qspooltest::SpoolRun run({"print", file.string(), "--printer", "Office", "--stall", "10"}, "unplugged");
  // Pull the plug once the printer has taken some of the job.
  ASSERT_TRUE(sim_->waitFor(
      kOffice.address, [](const tarnsim::AdapterStats& s) { return s.dataSequences.size() > 20; }, 60000));
  tarnsim::Faults off;
  off.silent = true;
  ASSERT_TRUE(sim_->setFaults(kOffice.address, off));

  const auto start = std::chrono::steady_clock::now();
  const qspooltest::Result r = run.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.code, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("the printer took no data for 10 s"), std::string::npos) << r.err;
  // The count is what the printer acknowledged (a silent adapter records
  // nothing it does not acknowledge), not what the port's buffers took.
  const std::size_t printed = recorded(kOffice).size();
  EXPECT_NE(r.err.find("writing to K31_OFFICE failed after " + std::to_string(printed) + " bytes:"), std::string::npos)
      << "the printer has " << printed << " bytes; " << r.err;
  EXPECT_LT(printed, 20'000'000u);
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status & JOB_STATUS_ERROR, JOB_STATUS_ERROR);
  EXPECT_EQ(jobs[0].status & JOB_STATUS_COMPLETE, 0u);
  EXPECT_EQ(jobs[0].bytesPrinted, printed);
  std::cout << "the job failed " << seconds << " s after the adapter went silent: " << r.err;

  // Whoever watches the port was told the device went off line.
  // Depending on whether a write or the missed keep-alives notice first, the
  // device reports an error state or goes straight to not printing.
  EXPECT_TRUE(watch.waitForOutput(" K31_OFFICE state NOTPRINTING_AND_", 30000)) << watch.out();
  watch.interrupt();
  EXPECT_EQ(watch.finish(), 0) << watch.err();
}
