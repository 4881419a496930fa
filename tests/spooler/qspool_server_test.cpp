// qspool through the installed pieces: the port monitor library, the client
// library and the server program (with the test device class, which counts the
// jobs and bytes it is given and keeps the counts in its saved record).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"
#include "tests/client/client_fixture.h"
#include "tests/com/installation.h"
#include "tests/spooler/qspool_runner.h"
#include "tests/support/temp_root.h"

using namespace qul;
using qspooltest::qspool;
using qspooltest::readFile;
namespace fs = std::filesystem;

namespace {

// Two devices of the test device class, each with its own MAC and port; the printers below use
// ports IP_1 and Tarn_2, and the saved records are later looked up by these MACs.
const std::vector<std::string> kDevices = {
    "class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;",
    "class=TestDevice;ip=127.0.0.22;macAddr=0010f0000002;port=Tarn_2;handle=2;ModelNumber=79168001;",
};

// A number from a saved device record ("...;bytes=123;...").
DWORD recordNumber(const std::string& record, const std::string& key) {
  // The key is matched with its leading ';', and the number starts key.size() + 2 characters on,
  // past ';' and '='; stoul stops at the next ';'. For ";bytes=450017;" and key "bytes" that gives
  // 450017. A key absent from the record gives 0.
  const std::size_t at = record.find(";" + key + "=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(record.substr(at + key.size() + 2)));
}

class QspoolServerTest : public ::testing::Test {
 protected:
  // Only the monitor is added here; each test installs a server, or leaves it out, itself.
  void SetUp() override {
    setenv("QUL_PLATFORM", "98", 1);
    ASSERT_EQ(qspool({"add-monitor", "Tarn Port Monitor", "qnmotarnmon.dll"}).code, 0);
  }
  void TearDown() override { unsetenv("QUL_PLATFORM"); }
  fs::path makeFile(const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    // Bytes follow i * 131 + 7, a pattern that repeats every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    const fs::path path = root_.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testing_support::TempRoot root_;
};

}  // namespace

// No server is installed in this test, so the monitor cannot start: print exits with 4 and the job
// table stays empty.
TEST_F(QspoolServerTest, WithoutARegisteredServerTheMonitorCannotStart) {
  ASSERT_EQ(qspool({"add-printer", "Office", "--port", "IP_1"}).code, 0);
  const qspooltest::Result r = qspool({"print", makeFile("page.prn", 1000).string(), "--printer", "Office"});
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot be started: error 1157"), std::string::npos) << r.err;
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_TRUE(jobs.empty());
}

TEST_F(QspoolServerTest, FourJobsOnTwoPortsReachTheirDevicesWhole) {
  // Office prints to IP_1 (MAC 0010f0000001) and Lab to Tarn_2 (MAC 0010f0000002).
  clienttest::installTestServer(kDevices);
  ASSERT_EQ(qspool({"add-printer", "Office", "--port", "IP_1"}).code, 0);
  ASSERT_EQ(qspool({"add-printer", "Lab", "--port", "Tarn_2"}).code, 0);
  const qspooltest::Result ports = qspool({"ports"});
  ASSERT_EQ(ports.code, 0) << ports.err;
  EXPECT_NE(ports.out.find("IP_1\tTarn Port Monitor"), std::string::npos) << ports.out;
  EXPECT_NE(ports.out.find("Tarn_2\tTarn Port Monitor"), std::string::npos) << ports.out;

  // Jobs 0 and 2 go to Office and 1 and 3 to Lab, so Office should count 200,000 + 250,017 =
  // 450,017 bytes and Lab 300,001 + 123,456 = 423,457.
  const std::size_t sizes[4] = {200'000, 300'001, 250'017, 123'456};
  std::vector<std::unique_ptr<qspooltest::SpoolRun>> runs;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = makeFile("job" + std::to_string(i) + ".prn", sizes[i]);
    runs.push_back(std::make_unique<qspooltest::SpoolRun>(
        std::vector<std::string>{"print", file.string(), "--printer", i % 2 ? "Lab" : "Office", "--chunk", "16384"},
        std::to_string(i)));
  }
  std::set<std::string> jobs;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qspooltest::Result r = runs[i]->wait();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent to printer"), std::string::npos) << r.out;
    // Keeps the output before " sent", such as "job 7"; four distinct prefixes mean four distinct
    // job ids.
    jobs.insert(r.out.substr(0, r.out.find(" sent")));
  }
  EXPECT_EQ(jobs.size(), 4u);
  std::vector<spooler::Job> table;
  ASSERT_EQ(spooler::listJobs(&table), ERROR_SUCCESS);
  ASSERT_EQ(table.size(), 4u);
  for (const spooler::Job& job : table) EXPECT_EQ(job.status, JOB_STATUS_COMPLETE) << job.id;

  // The server ends with its last client and saves its devices with their counts.
  for (int pid : clienttest::serverProcesses("qnmotestsrv")) ASSERT_TRUE(clienttest::waitGone(pid, 60000));
  // Read only after every server process has gone, because the server saves the counts when it
  // ends.
  const std::string office = comtest::storedRecord("0010f0000001");
  const std::string lab = comtest::storedRecord("0010f0000002");
  EXPECT_EQ(recordNumber(office, "jobs"), 2u) << office;
  EXPECT_EQ(recordNumber(office, "bytes"), sizes[0] + sizes[2]) << office;
  EXPECT_EQ(recordNumber(lab, "jobs"), 2u) << lab;
  EXPECT_EQ(recordNumber(lab, "bytes"), sizes[1] + sizes[3]) << lab;
}
