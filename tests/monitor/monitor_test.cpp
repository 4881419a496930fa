// The port monitor against a stand-in client library: forwarding, failures,
// the job pin, the job table and the report to the spooler, adding a port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "monitor/port_monitor.h"
#include "platform/hostroot/hostroot.h"
#include "platform/library/library.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "platform/sync/sync.h"
#include "tests/monitor/fake_client.h"
#include "tests/support/temp_root.h"

using namespace qul;
using namespace qul::tarnmon;
namespace fs = std::filesystem;

namespace {

// The stand-in clients: "qnfk" has every export, "qnfb" only Initialize and
// Uninitialize, "qnnx" none at all.
constexpr const char* kFull = "qnfk";
// Each prefix picks the client the monitor loads, "<prefix>tarnclient": "qnfk" has all exports,
// "qnfb" is bare, and there is no library for "qnnx".
constexpr const char* kBare = "qnfb";
constexpr const char* kMissing = "qnnx";

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "98" picks the client name without the "nt" suffix, as TheNtLineLooksForItsOwnClient shows.
    setenv("QUL_PLATFORM", "98", 1);
    usePrefix(kFull);
    fake_ = LoadLibrary("qnfktarnclient");
    ASSERT_NE(fake_, nullptr) << lastLoadError();
    state_ = reinterpret_cast<FakeClientStateFn>(GetProcAddress(fake_, "fakeClientState"))();
    // The state lives for the whole process, so counts and answers left by an earlier test are
    // cleared.
    state_->reset();
  }
  void TearDown() override {
    // Each test must end with every job's pin released, or the client would stay bound.
    EXPECT_FALSE(PortMonitor::instance().pin().pinned()) << "a test left the client pinned";
    FreeLibrary(fake_);
    Logger::reset();
    unsetenv("QUL_PLATFORM");
  }

  // The monitor takes its installation prefix from its module file; here the
  // test names it, with logging switched on.
  void usePrefix(const std::string& prefix) {
    settings::setInstallationPrefix(prefix);
    // Both copies of the prefix are set. The monitor's own copy decides the client library name
    // and the event name.
    PortMonitor::instance().settings().prefix = prefix;
    Logger::reset();
    // Logging is switched on under the new prefix's key, so log() finds the lines these tests
    // check.
    ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, std::string(settings::kSettingsRoot) + "Local\\" + prefix + "\\Logger",
                                 "startLog", 1),
              ERROR_SUCCESS);
  }
  std::string log() const {
    std::ifstream file(Logger::logFilePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // A printer of the spooler and one of its jobs, as the spooler has them when
  // it starts the job on the port.
  DWORD spoolerJob(const char* printer) {
    DRIVER_INFO_3 driver{};
    driver.pName = const_cast<char*>("K31");
    AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&driver));
    PRINTER_INFO_2 info{};
    info.pPrinterName = const_cast<char*>(printer);
    info.pPortName = const_cast<char*>("TARN1:");
    info.pDriverName = const_cast<char*>("K31");
    HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    EXPECT_NE(h, nullptr);
    DOC_INFO_1 doc{};
    doc.pDocName = const_cast<char*>("page");
    const DWORD id = StartDocPrinter(h, 1, reinterpret_cast<BYTE*>(&doc));
    ClosePrinter(h);
    return id;
  }
  static DWORD jobStatus(DWORD id) {
    spooler::Job job;
    // 0xDEAD marks a job the spooler cannot find.
    return spooler::getJob(id, &job) == ERROR_SUCCESS ? job.status : 0xDEAD;
  }
  HPORT openPort(const char* name = "TARN1:") {
    HPORT port = nullptr;
    EXPECT_TRUE(QulOpenPort(const_cast<char*>(name), &port));
    return port;
  }
  static BOOL startDoc(HPORT port, const char* printer, DWORD jobId) {
    DOC_INFO_2 doc{};
    doc.pDocName = const_cast<char*>("page");
    doc.pDatatype = const_cast<char*>("RAW");
    doc.dwMode = DI_MODE_RAW;
    return QulStartDocPort(port, const_cast<char*>(printer), jobId, 2, reinterpret_cast<BYTE*>(&doc));
  }

  testing_support::TempRoot root_;
  HMODULE fake_ = nullptr;
  FakeClientState* state_ = nullptr;
};

}  // namespace

TEST_F(MonitorTest, InitializeFillsTheTableRefreshesAndLetsTheClientGo) {
  MONITOR table{};
  ASSERT_TRUE(initializeMonitorEx(nullptr, &table));
  // Initialize is called once and only fullRefresh is forwarded. A bindings count of 0 then means
  // Initialize was paired with Uninitialize before returning.
  EXPECT_EQ(state_->takeCalls(), std::vector<std::string>{"fullRefresh 0"});
  EXPECT_EQ(state_->bindings(), 0);
  EXPECT_EQ(state_->initializeCalls, 1);

  EXPECT_EQ(table.pfnEnumPorts, &QulEnumPorts);
  EXPECT_EQ(table.pfnOpenPort, &QulOpenPort);
  EXPECT_EQ(table.pfnStartDocPort, &QulStartDocPort);
  EXPECT_EQ(table.pfnWritePort, &QulWritePort);
  EXPECT_EQ(table.pfnEndDocPort, &QulEndDocPort);
  EXPECT_EQ(table.pfnAddPort, &QulAddPort);
  EXPECT_EQ(table.pfnDeletePort, &QulDeletePort);
  // The extended and configuration entries stay null; the monitor does not supply them.
  EXPECT_EQ(table.pfnOpenPortEx, nullptr);
  EXPECT_EQ(table.pfnConfigurePort, nullptr);
  EXPECT_EQ(table.pfnSetPortTimeOuts, nullptr);
  BYTE byte = 0;
  DWORD count = 0;
  EXPECT_FALSE(table.pfnReadPort(toPortHandle(5), &byte, 1, &count));
  // ClosePort succeeds even for a handle never opened.
  EXPECT_TRUE(table.pfnClosePort(toPortHandle(12345)));   // never opened: still TRUE
  EXPECT_TRUE(table.pfnGetPrinterDataFromPort(toPortHandle(5), 0, nullptr, nullptr, 0, nullptr, 0, &count));
  EXPECT_TRUE(state_->takeCalls().empty()) << "ReadPort, ClosePort and GetPrinterDataFromPort call nobody";

  const std::string text = log();
  EXPECT_NE(text.find("PassThruPortMon      | InitializeMonitorEx:  entering...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("InitializeMonitorEx():  exiting rc=TRUE\n"), std::string::npos);
}

TEST_F(MonitorTest, InitializeFailsWhenTheServerCannotBeBound) {
  struct Case {
    const char* what;
    const char* prefix;
    bool initializeAnswer;
    DWORD error;
    const char* line;
  } cases[] = {
      {"client missing", kMissing, true, ERROR_DLL_NOT_FOUND,
       "InitializePrintMonitorEx(): exiting lastError=ERROR_DLL_NOT_FOUND"},
      {"server not registered (Initialize fails)", kFull, false, ERROR_DLL_NOT_FOUND,
       "InitializePrintMonitorEx(): exiting lastError=ERROR_DLL_NOT_FOUND"},
      {"no fullRefresh export", kBare, true, ERROR_INVALID_FUNCTION,
       "InitializePrintMonitorEx(): exiting lastError=ERROR_INVALID_FUNCTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usePrefix(c.prefix);
    state_->initializeAnswer = c.initializeAnswer;
    MONITOR table{};
    EXPECT_FALSE(initializeMonitorEx(nullptr, &table));
    EXPECT_EQ(GetLastError(), c.error);
    // The table is filled even when initialization fails, so failure shows only in the result and
    // the last error.
    EXPECT_EQ(table.pfnStartDocPort, &QulStartDocPort) << "the table is filled in every case";
    EXPECT_NE(log().find(c.line), std::string::npos);
    // No case may leave a binding behind, including the bare client whose Initialize succeeded.
    EXPECT_EQ(state_->bindings(), 0);
  }
}

TEST_F(MonitorTest, EveryForwarderReportsAMissingClientOrExport) {
  struct Forwarder {
    const char* name;
    std::function<BOOL()> call;
    const char* notLoaded;
    const char* exportMissing;
  };
  BYTE buffer[256];
  DWORD a = 0;
  DWORD b = 0;
  HPORT port = nullptr;
  // Each forwarder comes with the log line it writes when the client cannot be loaded and the one
  // it writes when the export is missing.
  const Forwarder forwarders[] = {
      {"EnumPorts", [&] { return QulEnumPorts(nullptr, 1, buffer, sizeof(buffer), &a, &b); },
       "QulEnumPorts[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulEnumPorts[W](): exiting lastError=ERROR_INVALID_FUNCTION"},
      {"OpenPort", [&] { return QulOpenPort(const_cast<char*>("TARN1:"), &port); },
       "QulOpenPort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulOpenPort[W](): exiting lastError=ERROR_INVALID_FUNCTION"},
      {"WritePort", [&] { return QulWritePort(toPortHandle(100), buffer, 10, &a); },
       "QulWritePort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulWritePort[W](): exiting lastError=ERROR_INVALID_FUNCTION"},
      {"DeletePort", [&] { return QulDeletePort(nullptr, nullptr, const_cast<char*>("TARN1:")); },
       "QulDeletePort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulDeletePort[W](): exiting lastError=ERROR_INVALID_FUNCTION"},
      {"StartDocPort", [&] { return startDoc(toPortHandle(100), "P", 1); },
       "QulStartDocPort:  exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulStartDocPort:  exiting lastError=ERROR_INVALID_FUNCTION"},
      {"EndDocPort", [&] { return QulEndDocPort(toPortHandle(100)); },
       "QulEndDocPort(): exiting lastError=ERROR_DLL_NOT_FOUND",
       "QulEndDocPort(): exiting lastError=ERROR_INVALID_FUNCTION"},
  };
  struct Client {
    const char* what;
    const char* prefix;
    bool initializeAnswer;
    DWORD error;
    bool missingExport;
  } clients[] = {
      {"missing library", kMissing, true, ERROR_DLL_NOT_FOUND, false},
      {"Initialize fails", kFull, false, ERROR_DLL_NOT_FOUND, false},
      {"export missing", kBare, true, ERROR_INVALID_FUNCTION, true},
  };
  // 3 clients times 6 forwarders makes 18 calls, and every one must fail.
  for (const Client& client : clients) {
    usePrefix(client.prefix);
    state_->initializeAnswer = client.initializeAnswer;
    for (const Forwarder& f : forwarders) {
      SCOPED_TRACE(std::string(client.what) + ": " + f.name);
      // The error is cleared first, so one left over from the previous call cannot pass the check.
      SetLastError(0);
      EXPECT_FALSE(f.call());
      EXPECT_EQ(GetLastError(), client.error);
      EXPECT_NE(log().find(client.missingExport ? f.exportMissing : f.notLoaded), std::string::npos);
    }
    EXPECT_EQ(state_->bindings(), 0) << "every Initialize that succeeded was paired";
    EXPECT_TRUE(state_->takeCalls().empty());
  }
  // No forwarded StartDocPort reached the client, so the job table must still be empty.
  EXPECT_TRUE(PortMonitor::instance().jobs().size() == 0) << "a failed start records no job";
}

TEST_F(MonitorTest, EnumPortsWithoutABufferAnswersWithoutTheClient) {
  DWORD needed = 0;
  DWORD count = 7;
  // Without a buffer, the size is answered at once: 2048 bytes needed, 0 ports. The client is
  // never initialized, and the entering line is not logged.
  EXPECT_FALSE(QulEnumPorts(nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 2048u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(state_->initializeCalls, 0);
  EXPECT_EQ(log().find("QulEnumPorts level="), std::string::npos);

  std::vector<BYTE> buffer(needed);
  // With the 2048 bytes, the client fills in its default ports TARN1: and TARN2:.
  ASSERT_TRUE(QulEnumPorts(nullptr, 2, buffer.data(), needed, &needed, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(reinterpret_cast<PORT_INFO_2*>(buffer.data())[1].pPortName, "TARN2:");
  const std::string text = log();
  EXPECT_NE(text.find("QulEnumPorts level=2:  entering...\n"), std::string::npos);
  EXPECT_NE(text.find("QulEnumPorts():  exiting lastError=0, rc=1\n"), std::string::npos);
}

TEST_F(MonitorTest, ForwardersPassArgumentsResultsAndTheClientsLastError) {
  HPORT port = openPort();
  EXPECT_EQ(fromPortHandle(port), 100u);
  BYTE data[] = {1, 2, 3, 4, 5};
  DWORD written = 0;
  ASSERT_TRUE(QulWritePort(port, data, sizeof(data), &written));
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(state_->data[100], std::string("\1\2\3\4\5", 5));

  // A failing export's last error survives the client's Uninitialize.
  state_->results[kWritePort] = FALSE_;
  state_->errors[kWritePort] = ERROR_WRITE_FAULT;
  EXPECT_FALSE(QulWritePort(port, data, sizeof(data), &written));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  state_->results[kOpenPort] = FALSE_;
  state_->errors[kOpenPort] = ERROR_UNKNOWN_PORT;
  // The preset value 77 shows that a failed open leaves the caller's handle as it was.
  HPORT untouched = toPortHandle(77);
  EXPECT_FALSE(QulOpenPort(const_cast<char*>("NOPE:"), &untouched));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
  EXPECT_EQ(fromPortHandle(untouched), 77u);

  EXPECT_TRUE(QulDeletePort(const_cast<char*>("server"), nullptr, const_cast<char*>("TARN2:")));
  EXPECT_EQ(state_->takeCalls(),
            (std::vector<std::string>{"openPort TARN1:", "openPort NOPE:", "deletePort TARN2:"}));
  EXPECT_EQ(state_->bindings(), 0) << "outside a job every call lets the client go";
  const std::string text = log();
  for (const char* line : {"QulOpenPort: entering\n", "QulOpenPort: exiting rc=1\n",
                           "QulWritePort received 5 bytes to write\n", "QulDeletePort[W](): entering\n",
                           "QulDeletePort():  exiting rc=1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(MonitorTest, AJobPinsTheClientAndIsReportedAsSentToThePrinter) {
  const DWORD job = spoolerJob("Office K31");
  HPORT port = openPort();
  const DWORD handle = fromPortHandle(port);
  ASSERT_TRUE(startDoc(port, "Office K31", job));
  // A started job marks this handle and holds one client binding until EndDocPort.
  EXPECT_EQ(PortMonitor::instance().pin().flag(handle), 1u);
  EXPECT_EQ(state_->bindings(), 1) << "the pin holds one binding through the job";
  // The spooler may start the same port's job again (a retry): the mark is already set.
  ASSERT_TRUE(startDoc(port, "Office K31", job));
  EXPECT_EQ(PortMonitor::instance().pin().flag(handle), 1u);
  BYTE data[100] = {};
  DWORD written = 0;
  ASSERT_TRUE(QulWritePort(port, data, sizeof(data), &written));
  EXPECT_EQ(state_->bindings(), 1);

  ASSERT_TRUE(QulEndDocPort(port));
  EXPECT_EQ(PortMonitor::instance().pin().flag(handle), 0u);
  EXPECT_FALSE(PortMonitor::instance().pin().pinned());
  EXPECT_EQ(state_->bindings(), 0);
  // Ending the job removes the handle's entry, and -1 then means no job.
  EXPECT_EQ(PortMonitor::instance().jobs().jobId(handle), static_cast<DWORD>(-1));
  // EndDocPort marks the spooler's job complete.
  EXPECT_EQ(jobStatus(job) & JOB_STATUS_COMPLETE, JOB_STATUS_COMPLETE);

  const std::vector<std::string> calls = state_->takeCalls();
  // openPort, two startDocPort calls and endDocPort; writes are not recorded.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "startDocPort 100 Office K31 " + std::to_string(job) + " 2 raw");
  EXPECT_EQ(calls[3], "endDocPort 100 (job " + std::to_string(job) + ")");
  const std::string text = log();
  EXPECT_NE(text.find("QulEndDocPort(): JobID: " + std::to_string(job) + ", PrinterName: Office K31\n"),
            std::string::npos);
  EXPECT_NE(text.find("QulEndDocPort: exiting rc=1\n"), std::string::npos);
}

TEST_F(MonitorTest, EndDocPortSucceedsWhenTheClientOrTheSpoolerFails) {
  // The client's endDocPort fails: the job is still reported and the call succeeds.
  const DWORD job = spoolerJob("P");
  HPORT port = openPort();
  ASSERT_TRUE(startDoc(port, "P", job));
  state_->results[kEndDocPort] = FALSE_;
  state_->errors[kEndDocPort] = ERROR_NOT_READY;
  EXPECT_TRUE(QulEndDocPort(port));
  EXPECT_EQ(jobStatus(job) & JOB_STATUS_COMPLETE, JOB_STATUS_COMPLETE);
  // The client's failure shows up only in the logged rc=0, while the call itself still returns
  // TRUE.
  EXPECT_NE(log().find("QulEndDocPort: exiting rc=0\n"), std::string::npos);

  // No job for the port: OpenPrinter has no name; only the log says so.
  EXPECT_TRUE(QulEndDocPort(toPortHandle(555)));
  EXPECT_NE(log().find("QulEndDocPort(): Error calling OpenPrinter: 1801\n"), std::string::npos);

  // A job the spooler no longer has: SetJob fails, logged.
  ASSERT_TRUE(startDoc(port, "P", 999999));
  EXPECT_TRUE(QulEndDocPort(port));
  EXPECT_NE(log().find("QulEndDocPort(): Error calling SetJob: 87\n"), std::string::npos);
  // Every pin taken in this test was released, even on the two failing paths.
  EXPECT_EQ(state_->bindings(), 0);
}

TEST_F(MonitorTest, AStartThatFailedLeavesNoStaleJobForTheNextOne) {
  const DWORD first = spoolerJob("P");
  DOC_INFO_1 doc{};
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinter("P", &printer, nullptr));
  const DWORD second = StartDocPrinter(printer, 1, reinterpret_cast<BYTE*>(&doc));
  ClosePrinter(printer);
  HPORT port = openPort();
  state_->results[kStartDocPort] = FALSE_;
  state_->errors[kStartDocPort] = ERROR_NOT_READY;
  // The failed start must not leave "first" recorded for the port. Otherwise EndDocPort would
  // complete the wrong job.
  EXPECT_FALSE(startDoc(port, "P", first));   // the spooler gives this job up
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  state_->results[kStartDocPort] = TRUE_;
  ASSERT_TRUE(startDoc(port, "P", second));
  ASSERT_TRUE(QulEndDocPort(port));
  EXPECT_EQ(jobStatus(second) & JOB_STATUS_COMPLETE, JOB_STATUS_COMPLETE);
  // Only the job that actually ran is marked complete, and "first" stays untouched.
  EXPECT_EQ(jobStatus(first) & JOB_STATUS_COMPLETE, 0u);
}

TEST_F(MonitorTest, PinAndUnpinDirectly) {
  EXPECT_TRUE(QulPersistanceDllController(JobPin::kPin, 1));
  EXPECT_TRUE(QulPersistanceDllController(JobPin::kPin, 2));
  // Two ports pinned, but the client is bound only once.
  EXPECT_EQ(state_->bindings(), 1) << "one persistent load for every pinned port";
  EXPECT_TRUE(QulPersistanceDllController(7, 1)) << "other operations do nothing";
  EXPECT_TRUE(QulPersistanceDllController(JobPin::kUnpin, 1));
  // Port 2 still holds the pin after port 1 is released.
  EXPECT_TRUE(PortMonitor::instance().pin().pinned());
  EXPECT_TRUE(QulPersistanceDllController(JobPin::kUnpin, 99)) << "an unknown port";
  EXPECT_TRUE(QulPersistanceDllController(JobPin::kUnpin, 2));
  EXPECT_FALSE(PortMonitor::instance().pin().pinned());
  EXPECT_EQ(state_->bindings(), 0);

  struct Case {
    const char* prefix;
    bool initializeAnswer;
    DWORD error;
    const char* line;
  } cases[] = {
      {kMissing, true, ERROR_DLL_NOT_FOUND, "QulPersistanceDllController(): exiting lastError=ERROR_DLL_NOT_FOUND"},
      {kFull, false, ERROR_INVALID_FUNCTION,
       "QulPersistanceDllController(): exiting lastError=ERROR_INVALID_FUNCTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    usePrefix(c.prefix);
    state_->initializeAnswer = c.initializeAnswer;
    EXPECT_FALSE(QulPersistanceDllController(JobPin::kPin, 1));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_NE(log().find(c.line), std::string::npos);
    // A pin that failed leaves port 1 unmarked.
    EXPECT_EQ(PortMonitor::instance().pin().flag(1), 0u);
  }
}

TEST_F(MonitorTest, TheJobTableKeepsALongPrinterNameWhole) {
  JobTable table;
  const std::string name259(259, 'n');
  // 259 characters fit whole. Longer names are cut to 259, a repeated add keeps the first entry,
  // and an unknown handle gives -1 with no name.
  table.add(1, name259, 10);
  EXPECT_EQ(table.printerName(1).value(), name259);
  table.add(2, name259 + "tail", 11);
  EXPECT_EQ(table.printerName(2).value(), name259) << "cut to 259 characters";
  table.add(1, "other", 10);   // the same job again: the first entry stays
  EXPECT_EQ(table.printerName(1).value(), name259);
  EXPECT_EQ(table.jobId(3), static_cast<DWORD>(-1));
  EXPECT_FALSE(table.printerName(3).has_value());
}

TEST_F(MonitorTest, TheNtLineLooksForItsOwnClient) {
  // "xp" makes the monitor look for "qnfktarnclientnt". No such library exists, so starting fails
  // with ERROR_DLL_NOT_FOUND, and the platform is then set back to "98".
  setenv("QUL_PLATFORM", "xp", 1);
  EXPECT_EQ(PortMonitor::instance().settings().clientLibraryName(), "qnfktarnclientnt");
  MONITOR table{};
  EXPECT_FALSE(initializeMonitorEx(nullptr, &table));   // only the Windows 9x client exists here
  EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  setenv("QUL_PLATFORM", "98", 1);
  EXPECT_EQ(PortMonitor::instance().settings().clientLibraryName(), "qnfktarnclient");
}

TEST_F(MonitorTest, AModuleWithoutAPrefixCannotStart) {
  // With an empty prefix, initialization stops before the client is loaded: Initialize is never
  // called.
  PortMonitor::instance().settings().prefix = "";
  MONITOR table{};
  EXPECT_FALSE(initializeMonitorEx(nullptr, &table));
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(state_->initializeCalls, 0);
}

// ---- adding a port through the configuration utility ------------------------------

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TEST_F(MonitorTest, AddPortRunsTheConfigurationUtilityAndWaitsForIt) {
  // The utility in the system directory, under a folder name with a space.
  const fs::path standIn = testing_support::binDir() / "cfgstandin";
  fs::copy_file(standIn, hostroot::systemDir() / "qnfkcfg");
  ASSERT_TRUE(QulAddPort(nullptr, nullptr, const_cast<char*>("Tarn Port Monitor")));
  // The utility runs with "/noaddport" while the monitor holds the event "qnfkcfg" open.
  EXPECT_EQ(readFile(hostroot::tempDir() / "cfgstandin.txt"), "event=open\narg=/noaddport\n");
  HANDLE event = OpenEvent(SYNCHRONIZE, false, "qnfkcfg");
  // Once the utility has ended, nothing holds the event any more.
  EXPECT_EQ(event, nullptr) << "the event is closed once the utility has ended";
  if (event) CloseHandle(event);
  const std::string text = log();
  EXPECT_NE(text.find("QulAddPort[W]()(): entering\n"), std::string::npos);
  EXPECT_NE(text.find("QulAddPort[W](): exiting rc=TRUE\n"), std::string::npos);

  // A setting may name the utility elsewhere; a path with a space still runs it.
  const fs::path spaced = root_.path() / "Program Files" / "qnfkcfg";
  fs::create_directories(spaced.parent_path());
  fs::copy_file(standIn, spaced);
  // The old output is removed, so the check below can only pass if the utility really ran from the
  // configured path.
  fs::remove(hostroot::tempDir() / "cfgstandin.txt");
  // The ConfigUtility setting points to a path containing a space, and this time AddPort is called
  // with no monitor name.
  ASSERT_TRUE(settings::writeString("PortMonitor", "ConfigUtility", spaced.string(), settings::SCOPE_LOCAL));
  ASSERT_TRUE(QulAddPort(nullptr, nullptr, nullptr));
  EXPECT_EQ(readFile(hostroot::tempDir() / "cfgstandin.txt"), "event=open\narg=/noaddport\n");
}

TEST_F(MonitorTest, AddPortWithoutTheUtilitySaysSoAndFails) {
  // No utility exists, so AddPort fails with ERROR_FILE_NOT_FOUND and shows a message, which
  // appears in messagebox.log.
  EXPECT_FALSE(QulAddPort(nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(readFile(hostroot::runDir() / "messagebox.log").find("ERROR: Problem starting configuration utility"),
            std::string::npos);
  HANDLE event = OpenEvent(SYNCHRONIZE, false, "qnfkcfg");
  // The event is gone even though the utility never started.
  EXPECT_EQ(event, nullptr) << "no event left behind";
  if (event) CloseHandle(event);
}
