// qspool through the installed pieces: the port monitor library, the client
// library and the server program (with the test device class, which counts the
// jobs and bytes it is given and keeps the counts in its saved record).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"
#include "tests/client/client_fixture.h"
#include "tests/com/installation.h"
#include "tests/support/temp_root.h"

extern char** environ;

using namespace qul;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kDevices = {
    "class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;",
    "class=TestDevice;ip=127.0.0.22;macAddr=0010f0000002;port=Tarn_2;handle=2;ModelNumber=79168001;",
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// One qspool process.
class Spool {
 public:
  Spool(const std::vector<std::string>& args, const std::string& tag) {
    out_ = hostroot::tempDir() / ("qspool-" + tag + ".out");
    err_ = hostroot::tempDir() / ("qspool-" + tag + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = (testing_support::binDir() / "qspool").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spool() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Result wait() {
    Result r;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    r.out = readFile(out_);
    r.err = readFile(err_);
    return r;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

Result qspool(const std::vector<std::string>& args) { return Spool(args, "one").wait(); }

// A number from a saved device record ("...;bytes=123;...").
DWORD recordNumber(const std::string& record, const std::string& key) {
  const std::size_t at = record.find(";" + key + "=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(record.substr(at + key.size() + 2)));
}

class QspoolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUL_PLATFORM", "98", 1);
    ASSERT_EQ(qspool({"add-monitor", "Tarn Port Monitor", "qnmotarnmon.dll"}).code, 0);
  }
  void TearDown() override { unsetenv("QUL_PLATFORM"); }
  fs::path makeFile(const std::string& name, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    const fs::path path = root_.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testing_support::TempRoot root_;
};

}  // namespace

TEST_F(QspoolServerTest, WithoutARegisteredServerTheMonitorCannotStart) {
  ASSERT_EQ(qspool({"add-printer", "Office", "--port", "IP_1"}).code, 0);
  const Result r = qspool({"print", makeFile("page.prn", 1000).string(), "--printer", "Office"});
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot be started: error 1157"), std::string::npos) << r.err;
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_TRUE(jobs.empty());
}

TEST_F(QspoolServerTest, FourJobsOnTwoPortsReachTheirDevicesWhole) {
  clienttest::installTestServer(kDevices);
  ASSERT_EQ(qspool({"add-printer", "Office", "--port", "IP_1"}).code, 0);
  ASSERT_EQ(qspool({"add-printer", "Lab", "--port", "Tarn_2"}).code, 0);
  const Result ports = qspool({"ports"});
  ASSERT_EQ(ports.code, 0) << ports.err;
  EXPECT_NE(ports.out.find("IP_1\tTarn Port Monitor"), std::string::npos) << ports.out;
  EXPECT_NE(ports.out.find("Tarn_2\tTarn Port Monitor"), std::string::npos) << ports.out;

  const std::size_t sizes[4] = {200'000, 300'001, 250'017, 123'456};
  std::vector<std::unique_ptr<Spool>> runs;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = makeFile("job" + std::to_string(i) + ".prn", sizes[i]);
    runs.push_back(std::make_unique<Spool>(
        std::vector<std::string>{"print", file.string(), "--printer", i % 2 ? "Lab" : "Office", "--chunk", "16384"},
        std::to_string(i)));
  }
  std::set<std::string> jobs;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Result r = runs[i]->wait();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent to printer"), std::string::npos) << r.out;
    jobs.insert(r.out.substr(0, r.out.find(" sent")));
  }
  EXPECT_EQ(jobs.size(), 4u);
  std::vector<spooler::Job> table;
  ASSERT_EQ(spooler::listJobs(&table), ERROR_SUCCESS);
  ASSERT_EQ(table.size(), 4u);
  for (const spooler::Job& job : table) EXPECT_EQ(job.status, JOB_STATUS_COMPLETE) << job.id;

  // The server ends with its last client and saves its devices with their counts.
  for (int pid : clienttest::serverProcesses("qnmotestsrv")) ASSERT_TRUE(clienttest::waitGone(pid, 60000));
  const std::string office = comtest::storedRecord("0010f0000001");
  const std::string lab = comtest::storedRecord("0010f0000002");
  EXPECT_EQ(recordNumber(office, "jobs"), 2u) << office;
  EXPECT_EQ(recordNumber(office, "bytes"), sizes[0] + sizes[2]) << office;
  EXPECT_EQ(recordNumber(lab, "jobs"), 2u) << lab;
  EXPECT_EQ(recordNumber(lab, "bytes"), sizes[1] + sizes[3]) << lab;
}
