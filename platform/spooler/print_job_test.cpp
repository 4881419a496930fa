/*
 * Drives printJob against a monitor scripted by the test, and openJobFile against the kinds of
 * file a path can name. The fixture records a driver and the printer "Office" on port "TARN1:",
 * then fills a MONITOR with the free functions below. Those functions keep no state of their own
 * and act on whatever Script gScript points at, so each case points it at its own Script before
 * calling printJob, and the test resets it to null afterwards. Each case then checks the outcome,
 * the calls the monitor saw, the bytes it received and the job's record in the table.
 */
#include "platform/spooler/print_job.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// A monitor played by the test: what each port function does is set per case,
// and what it received is kept.
struct Script {
  // Each failure sets ERROR_NOT_READY; with more failures than kStartAttempts the port never
  // opens.
  int openFailures = 0;           // OpenPort fails this often first
  bool reportSent = true;         // EndDocPort reports the job as sent to the printer
  std::size_t takeAtMost = 0;     // WritePort takes at most this much (0: all)
  std::size_t failAfter = 0;      // WritePort fails once this much was taken (0: never)
  bool stall = false;             // WritePort takes nothing
  std::atomic<bool>* cancelAfterFirstWrite = nullptr;
  // Read only by printerData, which subtracts it from what was taken to give the acknowledged
  // count.
  std::size_t inFlight = 0;       // taken bytes the printer has not yet acknowledged
  std::string received;
  std::string calls;
  DWORD job = 0;
};
// Must point at the current case's Script whenever printJob may call the port functions, because
// they use it without checking it.
Script* gScript = nullptr;

// Fails while openFailures lasts, counting it down, so {.openFailures = 2} gives two failures and
// then a success on the third call. On success the Script itself serves as the port handle.
BOOL openPort(char*, HPORT* port) {
  gScript->calls += "open ";
  if (gScript->openFailures > 0) {
    --gScript->openFailures;
    SetLastError(ERROR_NOT_READY);
    return FALSE_;
  }
  *port = gScript;
  return TRUE_;
}
// Keeps the job number the spooler passes in, for endDocPort's report.
BOOL startDocPort(HPORT, char*, DWORD job, DWORD, BYTE*) {
  gScript->calls += "start ";
  gScript->job = job;
  return TRUE_;
}
// The stall check comes first, so a stalled port succeeds while taking nothing. failAfter is
// compared with what was taken before this call, so the failing call takes nothing. With chunks of
// 1000 and failAfter 2000, the third call fails with exactly 2000 bytes taken.
BOOL writePort(HPORT, BYTE* data, DWORD size, DWORD* written) {
  *written = 0;
  if (gScript->stall) return TRUE_;
  if (gScript->failAfter != 0 && gScript->received.size() >= gScript->failAfter) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE_;
  }
  DWORD take = size;
  // With takeAtMost 700 each call takes at most 700 of a 1000-byte chunk, yet the first case
  // expects all 4500 bytes to arrive.
  if (gScript->takeAtMost != 0) take = std::min<DWORD>(take, static_cast<DWORD>(gScript->takeAtMost));
  gScript->received.append(reinterpret_cast<const char*>(data), take);
  *written = take;
  // Set after the first take that succeeds, so the cancelled case expects exactly one chunk (1000
  // bytes) to have gone out.
  if (gScript->cancelAfterFirstWrite) *gScript->cancelAfterFirstWrite = true;
  return TRUE_;
}
BOOL endDocPort(HPORT) {
  gScript->calls += "end ";
  // This update is the monitor's report that the job was sent. With reportSent false the case
  // expects stage Report and a status of 0.
  if (gScript->reportSent) spooler::updateJobStatus(gScript->job, JOB_STATUS_COMPLETE, JOB_STATUS_PRINTING);
  return TRUE_;
}
// The printer's acknowledged count: what the port took less what is in flight.
BOOL printerData(HPORT, DWORD controlId, char* name, char*, DWORD, char* out, DWORD outSize, DWORD* returned) {
  // Only the acknowledged-bytes query with room for a DWORD is answered. Anything else returns
  // TRUE_ without filling `out` or `returned`.
  if (controlId != 0 || std::string(name) != kAcknowledgedBytesValue || outSize < sizeof(DWORD)) {
    return TRUE_;
  }
  const std::size_t taken = gScript->received.size();
  // std::min keeps the subtraction from wrapping when fewer bytes were taken than are in flight.
  // For example, taken 1000 with inFlight 1200 gives 0, and taken 3000 gives 1800.
  const DWORD acknowledged = static_cast<DWORD>(taken - std::min(taken, gScript->inFlight));
  std::memcpy(out, &acknowledged, sizeof acknowledged);
  *returned = sizeof acknowledged;
  return TRUE_;
}
BOOL closePort(HPORT) {
  gScript->calls += "close ";
  return TRUE_;
}

class MemorySource : public spooler::JobSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  // offset_ never passes data_.size(), so the difference cannot wrap. At the end *got is 0, the
  // end signal JobSource asks for.
  DWORD read(BYTE* buffer, std::size_t size, std::size_t* got) override {
    *got = std::min(size, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, *got);
    offset_ += *got;
    return ERROR_SUCCESS;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

class PrintJob : public ::testing::Test {
 protected:
  // The driver is added first because AddPrinter refuses a driver that is not recorded for the
  // local environment.
  void SetUp() override {
    DRIVER_INFO_3 driver{};
    driver.pName = const_cast<char*>("Generic Raw");
    ASSERT_TRUE(AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&driver)));
    PRINTER_INFO_2 info{};
    info.pPrinterName = const_cast<char*>("Office");
    info.pPortName = const_cast<char*>("TARN1:");
    info.pDriverName = const_cast<char*>("Generic Raw");
    HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    ASSERT_NE(h, nullptr);
    ClosePrinter(h);
    ASSERT_EQ(spooler::getPrinter("Office", &printer_), ERROR_SUCCESS);
    monitor_.pfnOpenPort = openPort;
    monitor_.pfnStartDocPort = startDocPort;
    monitor_.pfnWritePort = writePort;
    monitor_.pfnEndDocPort = endDocPort;
    monitor_.pfnClosePort = closePort;
    // With 1000-byte chunks the 4500 test bytes need five WritePort calls, so failures and cancels
    // can fall between chunks. The short stall and retry times keep those cases quick.
    options_.chunk = 1000;
    options_.stallSeconds = 1;
    options_.firstRetryMs = 1;
  }

  testing_support::TempRoot root_;
  spooler::Printer printer_;
  // Port functions not set in SetUp stay null. pfnGetPrinterDataFromPort is set only by the test
  // that checks acknowledged counts.
  MONITOR monitor_{};
  spooler::PrintOptions options_;
};

}  // namespace

TEST_F(PrintJob, EachWayAJobEndsLeavesItsRecord) {
  const std::string data(4500, 'x');
  std::atomic<bool> cancelled{false};
  // `written` serves as both the expected outcome count and the table's bytesPrinted, since this
  // test installs no printerData function.
  struct Case {
    const char* what;
    Script script;
    spooler::PrintStage stage;
    DWORD code;
    std::size_t written;
    DWORD status;
    const char* calls;
  } cases[] = {
      {"sent, in pieces smaller than asked", {.takeAtMost = 700}, spooler::PrintStage::Done, ERROR_SUCCESS, 4500,
       JOB_STATUS_COMPLETE, "open start end close "},
      {"a port that opens at the third try", {.openFailures = 2}, spooler::PrintStage::Done, ERROR_SUCCESS, 4500,
       JOB_STATUS_COMPLETE, "open open open start end close "},
      {"a port that never opens", {.openFailures = 99}, spooler::PrintStage::Start, ERROR_NOT_READY, 0,
       JOB_STATUS_ERROR, "open open open open open "},
      {"the data went out but no report", {.reportSent = false}, spooler::PrintStage::Report, ERROR_SUCCESS, 4500, 0,
       "open start end close "},
      {"the port fails part-way", {.failAfter = 2000}, spooler::PrintStage::Write, ERROR_WRITE_FAULT, 2000,
       JOB_STATUS_ERROR, "open start end close "},
      {"the port takes nothing", {.stall = true}, spooler::PrintStage::Write, ERROR_WRITE_FAULT, 0, JOB_STATUS_ERROR,
       "open start end close "},
      {"cancelled while writing", {.cancelAfterFirstWrite = &cancelled}, spooler::PrintStage::Write, ERROR_CANCELLED,
       1000, JOB_STATUS_DELETED, "open start end close "},
  };
  // The port that never opens shows five OpenPort calls and neither EndDocPort nor ClosePort,
  // since no port was opened. Every other case ends with end and close, even after a failure or a
  // cancel.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `cancelled` is shared by all cases, so it is cleared before each one.
    cancelled = false;
    gScript = &c.script;
    MemorySource source(data);
    spooler::PrintObserver quiet;
    const spooler::PrintOutcome r =
        spooler::printJob(monitor_, printer_, "doc.prn", source, data.size(), options_, cancelled, quiet);
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.stalled, c.script.stall);
    EXPECT_EQ(c.script.calls, c.calls);
    // The received bytes must be exactly the first `written` bytes of the data: pieces arrived in
    // order, with none repeated.
    EXPECT_EQ(c.script.received, data.substr(0, c.written));
    spooler::Job job;
    ASSERT_EQ(spooler::getJob(r.job, &job), ERROR_SUCCESS);
    EXPECT_EQ(job.status, c.status) << spooler::jobStatusText(job.status);
    EXPECT_EQ(job.bytesPrinted, c.written) << "the table counts what the port took";
    EXPECT_EQ(job.size, data.size());
  }
  gScript = nullptr;
}

// The figures a person sees (the outcome, the last progress report and the
// table) count what the printer acknowledged, when the monitor can tell.
TEST_F(PrintJob, CountsWhatThePrinterAcknowledged) {
  struct LastProgress : spooler::PrintObserver {
    void progress(DWORD, std::uint64_t written, std::uint64_t) override { last = written; }
    std::uint64_t last = 0;
  };
  monitor_.pfnGetPrinterDataFromPort = printerData;
  const std::string data(4500, 'x');
  struct Case {
    const char* what;
    Script script;
    DWORD code;
    std::size_t counted;
  } cases[] = {
      {"the port fails with data in flight", {.failAfter = 3000, .inFlight = 1200}, ERROR_WRITE_FAULT, 1800},
      {"a job that ends as sent was taken whole", {.inFlight = 1200}, ERROR_SUCCESS, 4500},
  };
  // When the port fails at 3000 with 1200 in flight, the printer has acknowledged 1800, which the
  // outcome, the last progress report and the table must all show. A job reported as sent counts
  // all 4500 bytes despite the 1200 in flight.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    gScript = &c.script;
    MemorySource source(data);
    LastProgress observer;
    std::atomic<bool> cancel{false};
    const spooler::PrintOutcome r =
        spooler::printJob(monitor_, printer_, "doc.prn", source, data.size(), options_, cancel, observer);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.written, c.counted);
    EXPECT_EQ(observer.last, c.counted);
    spooler::Job job;
    ASSERT_EQ(spooler::getJob(r.job, &job), ERROR_SUCCESS);
    EXPECT_EQ(job.bytesPrinted, c.counted);
  }
  gScript = nullptr;
}

TEST_F(PrintJob, AMonitorWithoutPortFunctionsRecordsNoJob) {
  // Without WritePort, printJob gives ERROR_INVALID_FUNCTION before recording anything, so the
  // outcome has job 0 and the table stays empty.
  monitor_.pfnWritePort = nullptr;
  MemorySource source("x");
  spooler::PrintObserver quiet;
  std::atomic<bool> cancel{false};
  const spooler::PrintOutcome r = spooler::printJob(monitor_, printer_, "doc", source, 1, options_, cancel, quiet);
  EXPECT_EQ(r.code, ERROR_INVALID_FUNCTION);
  EXPECT_EQ(r.job, 0u);
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_TRUE(jobs.empty());
}

// The last case names a path below a regular file, and expects ERROR_PATH_NOT_FOUND rather than
// ERROR_FILE_NOT_FOUND.
TEST_F(PrintJob, OnlyARegularFileOpensForPrinting) {
  const fs::path dir = root_.path() / "files";
  fs::create_directories(dir);
  std::ofstream(dir / "page.prn") << "12345";
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A bound Unix socket leaves a socket file at sockPath. ASSERT_LT leaves room in sun_path for
  // the terminating NUL, which memcpy copies along.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = (dir / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Case {
    std::string path;
    DWORD code;
  } cases[] = {
      {(dir / "page.prn").string(), ERROR_SUCCESS},
      {dir.string(), ERROR_DIRECTORY},
      {"/dev/zero", ERROR_BAD_FILE_TYPE},
      {"/dev/null", ERROR_BAD_FILE_TYPE},
      {(dir / "fifo").string(), ERROR_BAD_FILE_TYPE},   // and opening it does not wait for a writer
      {sockPath, ERROR_BAD_FILE_TYPE},
      {(dir / "missing.prn").string(), ERROR_FILE_NOT_FOUND},
      {(dir / "page.prn/x").string(), ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<spooler::JobSource> source;
    // Starts at 99 so the success case shows that openJobFile really wrote 5.
    std::uint64_t size = 99;
    EXPECT_EQ(spooler::openJobFile(c.path, &source, &size), c.code);
    // A source is handed back only on success.
    EXPECT_EQ(source != nullptr, c.code == ERROR_SUCCESS);
    if (c.code != ERROR_SUCCESS) continue;
    EXPECT_EQ(size, 5u);
    BYTE buffer[16];
    std::size_t got = 0;
    ASSERT_EQ(source->read(buffer, sizeof(buffer), &got), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "12345");
  }
  // Only the descriptor is closed; the socket file stays in the test's directory.
  close(sock);
}
