// qspool with the real port monitor library, run as a person runs it. The
// monitor's client library is the stand-in, placed in the host root's system
// folder under the client's installed name, where the library search looks first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"
#include "tests/spooler/qspool_runner.h"
#include "tests/support/temp_root.h"

using namespace qul;
using qspooltest::qspool;
using qspooltest::readFile;
namespace fs = std::filesystem;

namespace {

// Each test starts with the monitor added and two printers, Office on TARN1: as the default and
// Lab on TARN2:.
class QspoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUL_PLATFORM", "98", 1);
    // The copied library is loaded under the installed client's name; as the tests read back, it
    // logs its calls to fakeclient-calls.txt and each job's data to fakeclient-N.prn in the
    // temporary folder.
    fs::copy_file(testing_support::binDir() / "qnfktarnclient.so", hostroot::systemDir() / "qnmotarnclient.so");
    ASSERT_EQ(qspool({"add-monitor", "Tarn Port Monitor", "qnmotarnmon.dll"}).code, 0);
    ASSERT_EQ(qspool({"add-printer", "Office", "--port", "TARN1:", "--default"}).code, 0);
    ASSERT_EQ(qspool({"add-printer", "Lab", "--port", "TARN2:"}).code, 0);
  }
  // Clears the variables some tests set, so that a write delay or an init failure does not carry
  // into the next test.
  void TearDown() override {
    unsetenv("QUL_PLATFORM");
    unsetenv("QUL_FAKE_INIT_FAIL");
    unsetenv("QUL_FAKE_WRITE_DELAY_MS");
  }
  // A file of `size` bytes that differ from one another.
  fs::path makeFile(const std::string& name, std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    // A seeded generator gives the same bytes for the same seed, and different seeds give
    // concurrent jobs different contents, so a swapped or mixed job shows up in the comparisons.
    std::mt19937 random(seed);
    for (char& c : data) c = static_cast<char>(random());
    const fs::path path = root_.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // The job id in "job N sent to printer ...".
  static DWORD jobOf(const std::string& out) {
    unsigned id = 0;
    // 0 stands for no id, as when the output does not start with "job N sent"; the single-job test
    // asserts a nonzero id.
    return std::sscanf(out.c_str(), "job %u sent", &id) == 1 ? id : 0;
  }
  // The client's copy of job N's data, for example fakeclient-12.prn for job 12.
  static fs::path received(DWORD job) { return hostroot::tempDir() / ("fakeclient-" + std::to_string(job) + ".prn"); }

  testing_support::TempRoot root_;
};

}  // namespace

// The cases pin the exit codes: 2 for bad usage or a file qspool will not take, 1 for an
// unreadable file, 3 for an unknown printer or port, and 6 for an existing printer.
TEST_F(QspoolTest, HelpUsageAndPlainFailures) {
  const std::string page = makeFile("page.prn", 10, 4).string();
  const std::string folder = root_.path().string();
  const qspooltest::Result help = qspool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"no command", {}, 2, "no command given"},
      {"unknown command", {"frobnicate"}, 2, "unknown command"},
      {"print without a target", {"print", "x.prn"}, 2, "--printer NAME or --port PORT"},
      {"print with both targets", {"print", "x.prn", "--printer", "Office", "--port", "TARN1:"}, 2, "--printer NAME"},
      {"stall of no seconds", {"print", "x.prn", "--port", "TARN1:", "--stall", "0"}, 2, "--stall"},
      {"zero chunk", {"print", "x.prn", "--port", "TARN1:", "--chunk", "0"}, 2, "--chunk"},
      {"file missing", {"print", "/nonexistent/x.prn", "--port", "TARN1:"}, 1, "cannot read /nonexistent/x.prn"},
      {"a folder", {"print", folder, "--port", "TARN1:"}, 2, " is a folder; print takes a file"},
      {"a device without end", {"print", "/dev/zero", "--port", "TARN1:"}, 2, "/dev/zero is not a regular file"},
      {"unknown printer", {"print", page, "--printer", "Nobody"}, 3, "no such printer"},
      {"no printer on the port", {"print", page, "--port", "TARN9:"}, 3, "no printer uses port TARN9:"},
      {"add-printer twice", {"add-printer", "office", "--port", "TARN1:"}, 6, "exists already"},
  };
  // The "add-printer twice" case passes "office" in lower case, so its exit code 6 shows that the
  // existing "Office" counts as the same name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qspooltest::Result r = qspool(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Even the cases that reach a real printer with a readable page leave no job behind.
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_TRUE(jobs.empty()) << "a refused file records no job";
}

TEST_F(QspoolTest, ListsMonitorsPortsAndPrinters) {
  const qspooltest::Result monitors = qspool({"monitors"});
  EXPECT_EQ(monitors.code, 0);
  // Each listing is tab-separated, one line per entry with a trailing newline, and the comparisons
  // are exact.
  EXPECT_EQ(monitors.out, "Tarn Port Monitor\tqnmotarnmon.dll\tready\n");
  const qspooltest::Result ports = qspool({"ports"});
  EXPECT_EQ(ports.code, 0) << ports.err;
  EXPECT_EQ(ports.out,
            "TARN1:\tTarn Port Monitor\tFake network port\nTARN2:\tTarn Port Monitor\tFake network port\n");
  const qspooltest::Result printers = qspool({"printers"});
  // Printers are listed by name, as the spooler's registry lists its keys.
  EXPECT_EQ(printers.out, "Lab\tTARN2:\tGeneric Raw\nOffice\tTARN1:\tGeneric Raw\tdefault\n");
  // The monitor started once per process: InitializeMonitorEx refreshed the server's list.
  EXPECT_NE(readFile(hostroot::tempDir() / "fakeclient-calls.txt").find("fullRefresh 0\n"), std::string::npos);
}

TEST_F(QspoolTest, PrintsARawJobInTheSpoolersOrderAndReportsItSent) {
  const fs::path file = makeFile("page.prn", 1'000'003, 1);   // not a whole number of pieces
  // With 4096-byte pieces, the 1,000,003 bytes take 244 full writes and a last one of 579 bytes,
  // so the short tail must arrive too.
  const qspooltest::Result r = qspool({"print", file.string(), "--port", "TARN1:", "--chunk", "4096", "--progress"});
  ASSERT_EQ(r.code, 0) << r.err;
  const DWORD job = jobOf(r.out);
  ASSERT_NE(job, 0u) << r.out;
  EXPECT_NE(r.out.find("sent to printer \"Office\" on port TARN1: (1000003 bytes in "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1.0 of 1.0 MB written (100%)"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(received(job)), readFile(file)) << "every byte arrives, in order";

  spooler::Job record;
  ASSERT_EQ(spooler::getJob(job, &record), ERROR_SUCCESS);
  EXPECT_EQ(record.status, JOB_STATUS_COMPLETE);
  EXPECT_EQ(record.document, "page.prn");
  EXPECT_EQ(record.bytesPrinted, 1'000'003u);

  // The client saw the spooler's order, a raw level-2 start with the spooler's job id.
  const std::string calls = readFile(hostroot::tempDir() / "fakeclient-calls.txt");
  const std::string start = "startDocPort 100 Office " + std::to_string(job) + " 2 raw\n";
  const std::size_t open = calls.find("openPort TARN1:\n");
  const std::size_t started = calls.find(start);
  const std::size_t ended = calls.find("endDocPort 100 (job " + std::to_string(job) + ")\n");
  ASSERT_NE(open, std::string::npos) << calls;
  ASSERT_NE(started, std::string::npos) << calls;
  ASSERT_NE(ended, std::string::npos) << calls;
  // Each call is found at its first occurrence, and the offsets must rise: open before start,
  // start before end.
  EXPECT_LT(open, started);
  EXPECT_LT(started, ended);
  EXPECT_NE(qspool({"jobs"}).out.find("page.prn\tsent to printer\t1000003 of 1000003 bytes"), std::string::npos);
}

TEST_F(QspoolTest, AServerThatCannotBeBoundIsReportedClearly) {
  // Setting this makes the monitor fail to start, as the expected messages show; print then exits
  // with 4 and leaves no job.
  setenv("QUL_FAKE_INIT_FAIL", "1", 1);
  const fs::path file = makeFile("page.prn", 1000, 2);
  const qspooltest::Result r = qspool({"print", file.string(), "--printer", "Office"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("monitor \"Tarn Port Monitor\" (qnmotarnmon.dll) cannot be started: error 1157"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("is the server registered?"), std::string::npos);
  EXPECT_NE(qspool({"monitors"}).out.find("cannot start: error 1157"), std::string::npos);
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_TRUE(jobs.empty()) << "no job is left behind when nothing could be printed";

  // A monitor library that is missing altogether.
  unsetenv("QUL_FAKE_INIT_FAIL");
  // Adding a monitor whose library does not exist succeeds; the failure shows only when monitors
  // tries to start it.
  ASSERT_EQ(qspool({"add-monitor", "Gone", "qnmogonemon.dll"}).code, 0);
  const qspooltest::Result missing = qspool({"monitors"});
  EXPECT_NE(missing.out.find("Gone\tqnmogonemon.dll\tcannot start: error 126"), std::string::npos) << missing.out;
}

TEST_F(QspoolTest, FourJobsOnTwoPortsAtOnce) {
  std::vector<fs::path> files;
  std::vector<std::unique_ptr<qspooltest::SpoolRun>> runs;
  for (int i = 0; i < 4; ++i) {
    // Sizes of 300,000 to 303,000 bytes and seeds 10 to 13 make each file distinct; even i goes to
    // Office and odd i to Lab, two jobs per printer.
    files.push_back(makeFile("job" + std::to_string(i) + ".prn", 300'000 + 1000 * i, 10 + i));
    runs.push_back(std::make_unique<qspooltest::SpoolRun>(
        std::vector<std::string>{"print", files.back().string(), "--printer", i % 2 ? "Lab" : "Office", "--chunk",
                                 "8192"},
        std::to_string(i)));
  }
  // Collected as a set, so a duplicate id from two processes makes its size fall below 4.
  std::set<DWORD> jobs;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const qspooltest::Result r = runs[i]->wait();
    ASSERT_EQ(r.code, 0) << r.err;
    const DWORD job = jobOf(r.out);
    jobs.insert(job);
    EXPECT_EQ(readFile(received(job)), readFile(files[i]));
    spooler::Job record;
    ASSERT_EQ(spooler::getJob(job, &record), ERROR_SUCCESS);
    EXPECT_EQ(record.status, JOB_STATUS_COMPLETE);
    EXPECT_EQ(record.printer, i % 2 ? "Lab" : "Office");
  }
  EXPECT_EQ(jobs.size(), 4u) << "job ids are unique across the processes";

  // A port prints one job at a time: on each printer, a job ends before the next starts.
  std::istringstream calls(readFile(hostroot::tempDir() / "fakeclient-calls.txt"));
  // A printer missing from the map reads as 0, which stands for idle, so a job id of 0 would look
  // like no job.
  std::map<std::string, DWORD> printing;   // printer -> job between its start and end
  std::map<DWORD, std::string> printerOf;
  for (std::string line; std::getline(calls, line);) {
    char printer[32] = {};
    unsigned job = 0;
    // %31s leaves room for the terminator in the 32-byte buffer and stops at the space before the
    // job id.
    if (std::sscanf(line.c_str(), "startDocPort 100 %31s %u", printer, &job) == 2) {
      EXPECT_EQ(printing[printer], 0u) << "job " << job << " started while job " << printing[printer] << " printed";
      printing[printer] = job;
      printerOf[job] = printer;
    } else if (std::sscanf(line.c_str(), "endDocPort 100 (job %u)", &job) == 1) {
      // An end must match the job its printer was printing; clearing the slot lets the next start
      // on that printer pass.
      EXPECT_EQ(printing[printerOf[job]], job);
      printing[printerOf[job]] = 0;
    }
  }
  EXPECT_EQ(printerOf.size(), 4u);
}

TEST_F(QspoolTest, CtrlCEndsTheJobCleanly) {
  // The write delay, over 977 pieces of 4096 bytes for 4,000,000 bytes, keeps the job running long
  // enough to interrupt it part-way.
  setenv("QUL_FAKE_WRITE_DELAY_MS", "20", 1);
  const fs::path file = makeFile("long.prn", 4'000'000, 3);
  qspooltest::SpoolRun run({"print", file.string(), "--printer", "Office", "--chunk", "4096"}, "cancel");
  // Wait until data flows (the stand-in has written part of the job), then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool flowing = false;
  while (!flowing && std::chrono::steady_clock::now() < deadline) {
    std::vector<spooler::Job> jobs;
    spooler::listJobs(&jobs);
    for (const spooler::Job& job : jobs) {
      std::error_code ec;
      // On error, file_size returns (uintmax_t)-1, which is above 0, so ec must be checked too; a
      // job whose data file does not exist yet simply counts as not flowing.
      if (fs::file_size(received(job.id), ec) > 0 && !ec) flowing = true;
    }
    if (!flowing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(flowing);
  // SIGINT is what Ctrl-C sends; the expected result is exit code 8 and a "cancelled after"
  // message.
  run.signal(SIGINT);
  const qspooltest::Result r = run.wait();
  EXPECT_EQ(r.code, 8) << r.err;
  EXPECT_NE(r.err.find("cancelled after"), std::string::npos) << r.err;
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  ASSERT_EQ(jobs.size(), 1u);
  // The monitor was told the job ended (so its hold on the client is released).
  const std::string ended = "endDocPort 100 (job " + std::to_string(jobs[0].id) + ")";
  EXPECT_NE(readFile(hostroot::tempDir() / "fakeclient-calls.txt").find(ended), std::string::npos);
  // The DELETED bit must be set and COMPLETE clear; any other bits may be present.
  EXPECT_EQ(jobs[0].status & (JOB_STATUS_DELETED | JOB_STATUS_COMPLETE), JOB_STATUS_DELETED);
  EXPECT_LT(fs::file_size(received(jobs[0].id)), 4'000'000u);
}

TEST_F(QspoolTest, AJobWhoseQspoolWasKilledEndsInErrorWithTheBytesWritten) {
  setenv("QUL_FAKE_WRITE_DELAY_MS", "20", 1);
  const fs::path file = makeFile("long.prn", 4'000'000, 5);
  qspooltest::SpoolRun run({"print", file.string(), "--printer", "Office", "--chunk", "4096"}, "killed");
  // Wait until the table shows bytes written, then kill qspool without a chance to clean up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  spooler::Job job;
  for (;;) {
    std::vector<spooler::Job> jobs;
    spooler::listJobs(&jobs);
    // Polls every 20 ms until the only job shows bytes printed, so the kill lands mid-job; the 60
    // s deadline fails the test instead of hanging.
    if (!jobs.empty() && jobs[0].bytesPrinted > 0) {
      job = jobs[0];
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no bytes recorded";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(job.status, JOB_STATUS_PRINTING);
  // SIGKILL cannot be caught, so qspool ends without updating the job table; wait() reports -1
  // because the process did not exit normally.
  run.signal(SIGKILL);
  EXPECT_EQ(run.wait().code, -1);

  const qspooltest::Result listed = qspool({"jobs"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_NE(listed.out.find("long.prn\terror: its spooler process ended during the job\t"), std::string::npos)
      << listed.out;
  spooler::Job after;
  ASSERT_EQ(spooler::getJob(job.id, &after), ERROR_SUCCESS);
  EXPECT_EQ(after.status, JOB_STATUS_ERROR);
  // The size stays the whole file, while bytesPrinted lies between the earlier reading and what
  // the client actually received.
  EXPECT_EQ(after.size, 4'000'000u);
  EXPECT_GE(after.bytesPrinted, job.bytesPrinted);
  EXPECT_LE(after.bytesPrinted, fs::file_size(received(job.id))) << "never more than the printer had";

  // The port is free again for the next job.
  const qspooltest::Result next = qspool({"print", makeFile("next.prn", 1000, 6).string(), "--printer", "Office"});
  // A new job on the same printer succeeding shows that the dead process's hold on the port was
  // released.
  EXPECT_EQ(next.code, 0) << next.err;
}
