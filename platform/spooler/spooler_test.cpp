/*
 * Tests for the emulated print spooler: monitor registration, printers, drivers and jobs, and
 * ports served by a monitor library. Results are read back through the spooler calls and also
 * through the registry values the spooler writes. The SpoolerTables fixture installs driver K31
 * for printer and job tests and closes every printer handle it opened. The SpoolerPorts fixture
 * records two monitors and two ports for the Fake monitor, then unloads the monitors after each
 * test. Each test holds a TempRoot for its whole run.
 */
#include "platform/spooler/spooler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {
// Key that AddMonitor writes for a monitor named "Tarn Port Monitor"; its Driver and Environment
// values are what the tests compare.
const std::string kKey = "System\\CurrentControlSet\\Control\\Print\\Monitors\\Tarn Port Monitor";
}

// A level-2 AddMonitor records the DLL as "Driver" and the environment as "Environment". A second
// add of the same name fails without writing anything.
TEST(Spooler, AddMonitorRecordsDriverAndEnvironmentOnce) {
  testing_support::TempRoot root;
  MONITOR_INFO_2 info;
  info.pName = "Tarn Port Monitor";
  info.pEnvironment = "W32X86";
  info.pDLLName = "qnmotarnmon.dll";
  ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
  std::string value;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, kKey, "Driver", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "qnmotarnmon.dll");
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, kKey, "Environment", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "W32X86");

  info.pName = "TARN PORT MONITOR";   // names compare without case
  EXPECT_FALSE(AddMonitor(nullptr, 2, &info));
  EXPECT_EQ(GetLastError(), ERROR_PRINT_MONITOR_ALREADY_INSTALLED);

  // The NT form has no environment.
  MONITOR_INFO_2 nt;
  nt.pName = "Other";
  nt.pDLLName = "qnmotarnmonnt.dll";
  // An empty server string is taken as the local machine, as nullptr is; with no environment
  // given, no Environment value is written, so reading it gives ERROR_FILE_NOT_FOUND.
  ASSERT_TRUE(AddMonitor("", 2, &nt));
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors\\Other",
                                "Environment", &value),
            ERROR_FILE_NOT_FOUND);
}

// Each malformed request fails with its own last error, and none of them leaves a monitor key
// behind.
TEST(Spooler, BadRequestsAreRefused) {
  testing_support::TempRoot root;
  MONITOR_INFO_2 ok;
  ok.pName = "M";
  ok.pDLLName = "m.dll";
  MONITOR_INFO_2 noDll;
  noDll.pName = "M";
  MONITOR_INFO_2 slash;
  slash.pName = "A\\B";
  slash.pDLLName = "m.dll";
  // One row per refusal: the server, level and info passed to AddMonitor, and the last error
  // expected.
  struct Case {
    const char* what;
    const char* server;
    DWORD level;
    const MONITOR_INFO_2* info;
    DWORD error;
  } cases[] = {
      {"remote server", "\\\\elsewhere", 2, &ok, ERROR_INVALID_NAME},
      {"level 1", nullptr, 1, &ok, ERROR_INVALID_LEVEL},
      {"no info", nullptr, 2, nullptr, ERROR_INVALID_PARAMETER},
      {"no dll", nullptr, 2, &noDll, ERROR_INVALID_PARAMETER},
      {"backslash in name", nullptr, 2, &slash, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AddMonitor(c.server, c.level, c.info));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Checked once after the loop, this proves that no case, including the one whose name holds a
  // backslash, created key "M".
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors\\M"));
}

// DeleteMonitor matches the name without regard to case and removes the monitor's whole key,
// subkeys included, while the parent Monitors key remains.
TEST(Spooler, DeleteMonitorRemovesTheRecord) {
  testing_support::TempRoot root;
  EXPECT_FALSE(DeleteMonitor(nullptr, nullptr, "Tarn Port Monitor"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINT_MONITOR);
  MONITOR_INFO_2 info;
  info.pName = "Tarn Port Monitor";
  info.pDLLName = "qnmotarnmon.dll";
  ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
  // A Ports subkey under the monitor key, so the delete at the next step has to remove a key that
  // has children.
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kKey + "\\Ports\\TARN1", "x", "y"), ERROR_SUCCESS);
  ASSERT_TRUE(DeleteMonitor(nullptr, nullptr, "tarn port monitor"));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors"));
  EXPECT_FALSE(DeleteMonitor(nullptr, nullptr, "Tarn Port Monitor"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINT_MONITOR);
}

// ---- printers, drivers and jobs ---------------------------------------------

namespace {

// Fixture for printer, driver and job tests. SetUp sets QUL_PLATFORM and installs driver K31.
// Every handle returned by addPrinter or open is kept in open_ and closed in TearDown.
class SpoolerTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before addDriver runs, so the driver is installed with the variable in effect; TearDown
    // clears it only after closing the handles.
    setenv("QUL_PLATFORM", "98", 1);
    addDriver("K31");
  }
  void TearDown() override {
    // Handles are closed while the variable is still set.
    for (HANDLE h : open_) ClosePrinter(h);
    unsetenv("QUL_PLATFORM");
  }

  // Static and void so that ASSERT_TRUE can be used inside it; a failed install stops SetUp and
  // prints the last error.
  static void addDriver(const char* name) {
    DRIVER_INFO_3 driver{};
    driver.cVersion = 0x400;
    driver.pName = const_cast<char*>(name);
    driver.pDriverPath = const_cast<char*>("QNTRdrv.drv");
    // A multi-string list: "a.dll" NUL "b.hlp" NUL, and the literal's own terminator adds the
    // final NUL. That makes 13 bytes, the count checked when the registry value is read back.
    driver.pDependentFiles = const_cast<char*>("a.dll\0b.hlp\0");
    ASSERT_TRUE(AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&driver))) << GetLastError();
  }
  // Returns nullptr on failure, with the last error set by AddPrinter. A handle that succeeds is
  // recorded for TearDown.
  HANDLE addPrinter(const std::string& name, const char* port, DWORD attributes = 0) {
    PRINTER_INFO_2 info{};
    info.pPrinterName = const_cast<char*>(name.c_str());
    info.pPortName = const_cast<char*>(port);
    info.pDriverName = const_cast<char*>("K31");
    info.Attributes = attributes;
    HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    if (h) open_.push_back(h);
    return h;
  }
  // PRINTER_ACCESS_USE is the default access; DeletePrinter refuses a handle opened that way. A
  // failed open returns nullptr and is not recorded.
  HANDLE open(const char* name, DWORD access = PRINTER_ACCESS_USE) {
    PRINTER_DEFAULTS defaults;
    defaults.DesiredAccess = access;
    HANDLE h = nullptr;
    if (OpenPrinter(name, &h, &defaults)) open_.push_back(h);
    return h;
  }
  // PRINTER_INFO_2 the way a caller reads it: a small buffer first, then the size asked for.
  static std::vector<BYTE> printerInfo(HANDLE h) {
    // The first call either fits in 84 bytes or fails with ERROR_INSUFFICIENT_BUFFER and fills in
    // needed. The returned vector owns the strings that the structure points to, so it must
    // outlive every read through those pointers.
    std::vector<BYTE> buffer(84);
    DWORD needed = 0;
    if (GetPrinter(h, 2, buffer.data(), 84, &needed)) return buffer;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    buffer.assign(needed, 0);
    EXPECT_TRUE(GetPrinter(h, 2, buffer.data(), needed, &needed));
    return buffer;
  }
  // Returns the new job id, or 0 when StartDocPrinter refuses.
  static DWORD startJob(HANDLE h, const char* document) {
    DOC_INFO_1 doc{};
    doc.pDocName = const_cast<char*>(document);
    return StartDocPrinter(h, 1, reinterpret_cast<BYTE*>(&doc));
  }
  // Returns 0xDEAD when spooler::getJob cannot find the job, so tests can expect a job to be gone,
  // as after DeletePrinter.
  static DWORD statusOf(DWORD id) {
    spooler::Job job;
    return spooler::getJob(id, &job) == ERROR_SUCCESS ? job.status : 0xDEAD;
  }

  testing_support::TempRoot root_;
  std::vector<HANDLE> open_;
};

}  // namespace

// Name length 220 is accepted, and the 221-character name in BadPrinterRequestsAreRefused is not.
// The record must read back the same through GetPrinter and through the registry keys that
// installers open.
TEST_F(SpoolerTables, PrinterRecordReadsBackThroughGetPrinterAndTheRegistry) {
  const std::string longName(220, 'P');   // the longest printer name
  HANDLE h = addPrinter(longName, "TARN1:");
  ASSERT_NE(h, nullptr) << GetLastError();
  std::vector<BYTE> buffer = printerInfo(h);
  const auto* info = reinterpret_cast<const PRINTER_INFO_2*>(buffer.data());
  EXPECT_EQ(std::string(info->pPrinterName), longName);
  EXPECT_STREQ(info->pPortName, "TARN1:");
  EXPECT_STREQ(info->pDriverName, "K31");
  EXPECT_STREQ(info->pDatatype, "RAW");
  EXPECT_EQ(info->Attributes & PRINTER_ATTRIBUTE_DEFAULT, 0u);
  // Strings lie inside the caller's buffer.
  EXPECT_GE(reinterpret_cast<const BYTE*>(info->pPortName), buffer.data() + sizeof(PRINTER_INFO_2));
  // Together with the check above, this bounds the port string between the end of the structure
  // and the end of the buffer.
  EXPECT_LT(reinterpret_cast<const BYTE*>(info->pPortName), buffer.data() + buffer.size());

  // Where installers look for the printer's driver and port.
  std::string value;
  const std::string key = "System\\CurrentControlSet\\control\\Print\\Printers\\" + longName;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, key, "Printer Driver", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "K31");
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, key, "Port", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "TARN1:");
  std::vector<BYTE> files;
  DWORD type = 0;
  HKEY driver = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                         "System\\CurrentControlSet\\Control\\Print\\Environments\\Windows 4.0\\Drivers\\K31", 0,
                         KEY_READ, &driver),
            ERROR_SUCCESS);
  // Large enough for the 13 bytes expected; on return, size holds the byte count that was read.
  char list[64];
  DWORD size = sizeof(list);
  EXPECT_EQ(RegQueryValueEx(driver, "Dependent Files", &type, list, &size), ERROR_SUCCESS);
  RegCloseKey(driver);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // "a.dll" (5) plus NUL, "b.hlp" (5) plus NUL, plus the closing NUL: 13 bytes, stored as
  // REG_MULTI_SZ.
  EXPECT_EQ(std::string(list, size), std::string("a.dll\0b.hlp\0\0", 13));
}

// Adding a printer with PRINTER_ATTRIBUTE_DEFAULT moves the default away from the previous
// printer, and SetDefaultPrinter moves it back. Exactly one printer carries the attribute at any
// time.
TEST_F(SpoolerTables, OneDefaultPrinterAtATime) {
  ASSERT_NE(addPrinter("First", "LPT1:", PRINTER_ATTRIBUTE_DEFAULT), nullptr);
  ASSERT_NE(addPrinter("Second", "LPT2:", PRINTER_ATTRIBUTE_DEFAULT), nullptr);
  char name[64];
  DWORD size = sizeof(name);
  ASSERT_TRUE(GetDefaultPrinter(name, &size));
  EXPECT_STREQ(name, "Second");
  // The temporary vector from printerInfo lives until the end of this full expression, so reading
  // Attributes through it is valid here.
  EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_2*>(printerInfo(open("First")).data())->Attributes &
                PRINTER_ATTRIBUTE_DEFAULT,
            0u);
  // "first" finds printer "First": the name is matched without regard to case.
  ASSERT_TRUE(SetDefaultPrinter("first"));
  EXPECT_NE(reinterpret_cast<const PRINTER_INFO_2*>(printerInfo(open("First")).data())->Attributes &
                PRINTER_ATTRIBUTE_DEFAULT,
            0u);
  EXPECT_EQ(reinterpret_cast<const PRINTER_INFO_2*>(printerInfo(open("Second")).data())->Attributes &
                PRINTER_ATTRIBUTE_DEFAULT,
            0u);
  // A 3-byte buffer is too small for "First".
  size = 3;
  EXPECT_FALSE(GetDefaultPrinter(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The reported size is 5 letters plus the terminator.
  EXPECT_EQ(size, 6u);
}

// Each bad AddPrinter call returns nullptr with the listed error. OpenPrinter, ClosePrinter and
// GetPrinter also refuse missing names, null handles and unknown levels.
TEST_F(SpoolerTables, BadPrinterRequestsAreRefused) {
  ASSERT_NE(addPrinter("Dup", "LPT1:"), nullptr);
  struct Case {
    const char* what;
    std::string name;
    const char* driver;
    DWORD error;
  } cases[] = {
      {"existing name, other case", "DUP", "K31", ERROR_PRINTER_ALREADY_EXISTS},
      {"unknown driver", "New", "Nope", ERROR_UNKNOWN_PRINTER_DRIVER},
      {"backslash reaches another key", "..\\Monitors\\X", "K31", ERROR_INVALID_PRINTER_NAME},
      {"comma", "a,b", "K31", ERROR_INVALID_PRINTER_NAME},
      {"too long", std::string(221, 'x'), "K31", ERROR_INVALID_PRINTER_NAME},
      {"empty", "", "K31", ERROR_INVALID_PRINTER_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PRINTER_INFO_2 info{};
    info.pPrinterName = const_cast<char*>(c.name.c_str());
    info.pPortName = const_cast<char*>("LPT1:");
    info.pDriverName = const_cast<char*>(c.driver);
    EXPECT_EQ(AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&info)), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE h = nullptr;
  EXPECT_FALSE(OpenPrinter("Missing", &h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_FALSE(OpenPrinter(nullptr, &h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_FALSE(ClosePrinter(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD needed = 0;
  BYTE buffer[512];
  // The handle from open is tracked, so TearDown closes it; level 3 is refused before any buffer
  // is filled.
  EXPECT_FALSE(GetPrinter(open("Dup"), 3, buffer, sizeof(buffer), &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

// DeletePrinter needs PRINTER_ALL_ACCESS. Deleting removes the printer's jobs and makes its name
// and its old handles unusable. Only after that can driver K31 be deleted.
TEST_F(SpoolerTables, DeletingAPrinterNeedsTheRightAndTakesItsJobs) {
  ASSERT_NE(addPrinter("Gone", "LPT1:"), nullptr);
  HANDLE user = open("Gone", PRINTER_ACCESS_USE);
  const DWORD job = startJob(user, "doc");
  ASSERT_NE(job, 0u);
  // A use-only handle is refused, and the printer and its job remain.
  EXPECT_FALSE(DeletePrinter(user));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The driver cannot go while a printer uses it.
  EXPECT_FALSE(DeletePrinterDriver(nullptr, nullptr, "K31"));
  EXPECT_EQ(GetLastError(), ERROR_PRINTER_DRIVER_IN_USE);

  HANDLE admin = open("Gone", PRINTER_ALL_ACCESS);
  ASSERT_TRUE(DeletePrinter(admin)) << GetLastError();
  EXPECT_EQ(statusOf(job), 0xDEADu);
  HANDLE again = nullptr;
  EXPECT_FALSE(OpenPrinter("Gone", &again, nullptr));
  DWORD needed = 0;
  EXPECT_FALSE(GetPrinter(user, 2, nullptr, 0, &needed));   // the old handle no longer reaches it
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A wrong environment name is reported as ERROR_INVALID_ENVIRONMENT, not as an unknown driver.
  EXPECT_FALSE(DeletePrinterDriver(nullptr, "Windows 3.1", "K31"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ENVIRONMENT);
  // "k31" matches K31 without regard to case once no printer uses it.
  EXPECT_TRUE(DeletePrinterDriver(nullptr, "Windows 4.0", "k31"));
  // The driver is gone, so a second delete reports ERROR_UNKNOWN_PRINTER_DRIVER.
  EXPECT_FALSE(DeletePrinterDriver(nullptr, nullptr, "K31"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINTER_DRIVER);
}

// A new job starts as JOB_STATUS_SPOOLING and is moved to printing through
// spooler::updateJobStatus. SetJob commands then change the status that statusOf, GetJob and
// EnumJobs read.
TEST_F(SpoolerTables, SetJobCommandsChangeTheStatusOthersRead) {
  ASSERT_NE(addPrinter("P", "TARN1:"), nullptr);
  HANDLE h = open("P");
  const DWORD id = startJob(h, "report.prn");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(statusOf(id), JOB_STATUS_SPOOLING);
  ASSERT_EQ(spooler::updateJobStatus(id, JOB_STATUS_PRINTING, JOB_STATUS_SPOOLING), ERROR_SUCCESS);
  // The steps run in order, and each expected status builds on the one before. Pause adds PAUSED
  // and resume removes it. SENT_TO_PRINTER replaces PRINTING with COMPLETE. LAST_PAGE_EJECTED adds
  // PRINTED, and RESTART adds RESTART while keeping both.
  struct Step {
    DWORD command;
    DWORD status;
  } steps[] = {
      {JOB_CONTROL_PAUSE, JOB_STATUS_PRINTING | JOB_STATUS_PAUSED},
      {JOB_CONTROL_RESUME, JOB_STATUS_PRINTING},
      {JOB_CONTROL_SENT_TO_PRINTER, JOB_STATUS_COMPLETE},
      {JOB_CONTROL_LAST_PAGE_EJECTED, JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED},
      {JOB_CONTROL_RESTART, JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED | JOB_STATUS_RESTART},
  };
  for (const Step& step : steps) {
    // The trace shows the numeric command value of a failing step.
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(SetJob(h, id, 0, nullptr, step.command)) << GetLastError();
    EXPECT_EQ(statusOf(id), step.status);
  }

  // GetJob / EnumJobs read the same record.
  DWORD needed = 0;
  // With no buffer, GetJob fails and reports in needed the size of JOB_INFO_1 plus its strings.
  EXPECT_FALSE(GetJob(h, id, 1, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetJob(h, id, 1, buffer.data(), needed, &needed));
  const auto* info = reinterpret_cast<const JOB_INFO_1*>(buffer.data());
  EXPECT_EQ(info->JobId, id);
  EXPECT_STREQ(info->pDocument, "report.prn");
  EXPECT_STREQ(info->pDatatype, "RAW");
  EXPECT_STREQ(info->pPrinterName, "P");
  // Checks that the submission time is filled in rather than left zeroed.
  EXPECT_GE(info->Submitted.wYear, 2020);

  ASSERT_TRUE(SetJob(h, id, 0, nullptr, JOB_CONTROL_DELETE));
  // count starts nonzero, so the expectation below proves that EnumJobs writes it.
  DWORD count = 7;
  EXPECT_TRUE(EnumJobs(h, 0, 10, 1, nullptr, 0, &needed, &count));
  EXPECT_EQ(count, 0u);
}

// Every refused SetJob leaves the job untouched: it is still spooling at the end.
TEST_F(SpoolerTables, SetJobRefusals) {
  ASSERT_NE(addPrinter("P", "TARN1:"), nullptr);
  ASSERT_NE(addPrinter("Q", "TARN2:"), nullptr);
  HANDLE p = open("P");
  HANDLE q = open("Q");
  const DWORD id = startJob(p, "doc");
  struct Case {
    const char* what;
    HANDLE printer;
    DWORD job;
    DWORD level;
    DWORD command;
    DWORD error;
  } cases[] = {
      {"job of another printer", q, id, 0, JOB_CONTROL_SENT_TO_PRINTER, ERROR_INVALID_PARAMETER},
      {"no such job (the monitor's -1)", p, 0xFFFFFFFF, 0, JOB_CONTROL_SENT_TO_PRINTER, ERROR_INVALID_PARAMETER},
      {"not a printer handle", nullptr, id, 0, JOB_CONTROL_SENT_TO_PRINTER, ERROR_INVALID_HANDLE},
      {"level 1", p, id, 1, JOB_CONTROL_SENT_TO_PRINTER, ERROR_INVALID_LEVEL},
      {"no command", p, id, 0, 0, ERROR_INVALID_PRINTER_COMMAND},
      {"unknown command", p, id, 0, 99, ERROR_INVALID_PRINTER_COMMAND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(SetJob(c.printer, c.job, c.level, nullptr, c.command));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(statusOf(id), JOB_STATUS_SPOOLING);
}

// Four forked children each open printer P and start 15 jobs, sending every id through a pipe. All
// 60 ids must be distinct. Jobs left spooling by processes that have exited are marked as errors
// when they are next read, and that mark is stored.
TEST_F(SpoolerTables, JobIdsAreUniqueAcrossProcesses) {
  ASSERT_NE(addPrinter("P", "TARN1:"), nullptr);
  constexpr int kChildren = 4;
  constexpr int kJobsEach = 15;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Child exit codes are 1 when OpenPrinter fails and 2 when a job cannot be started or its id
    // cannot be written. _exit skips the parent's exit handlers and gtest teardown in the child.
    if (pid == 0) {
      close(fds[0]);
      HANDLE h = nullptr;
      int rc = OpenPrinter("P", &h, nullptr) ? 0 : 1;
      for (int i = 0; i < kJobsEach && rc == 0; ++i) {
        DWORD id = startJob(h, "child");
        if (id == 0 || write(fds[1], &id, sizeof(id)) != sizeof(id)) rc = 2;
      }
      _exit(rc);
    }
    children.push_back(pid);
  }
  // The parent must close its write end; otherwise read would never see end of file after the
  // children exit.
  close(fds[1]);
  std::vector<DWORD> ids;
  DWORD id = 0;
  while (read(fds[0], &id, sizeof(id)) == sizeof(id)) ids.push_back(id);
  close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 children times 15 jobs gives 60 ids.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kChildren * kJobsEach));
  EXPECT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), ids.size());
  std::vector<spooler::Job> jobs;
  ASSERT_EQ(spooler::listJobs(&jobs), ERROR_SUCCESS);
  EXPECT_EQ(jobs.size(), ids.size());
  // The children ended with their jobs still spooling: whoever reads them next ends them.
  for (const spooler::Job& job : jobs) {
    // spooler::listJobs itself reports each of these jobs as JOB_STATUS_ERROR with this failure
    // text.
    EXPECT_EQ(job.status, JOB_STATUS_ERROR) << job.id;
    EXPECT_EQ(job.failure, "its spooler process ended during the job");
  }
  EXPECT_EQ(statusOf(jobs[0].id), JOB_STATUS_ERROR) << "the mark is recorded, not only reported";
  // A job of a process that still runs is left as it is.
  const DWORD own = startJob(open("P"), "own");
  EXPECT_EQ(statusOf(own), JOB_STATUS_SPOOLING);
}

// ---- ports through a monitor -----------------------------------------------

namespace {

// Records monitor Fake, whose library is qnmofakemon.dll, and monitor Missing, whose library fails
// to load with ERROR_MOD_NOT_FOUND. Then it writes two ports under Fake's key, which Fake lists
// from the registry. TearDown unloads the monitors so that each test loads them again.
class SpoolerPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    MONITOR_INFO_2 info;
    info.pName = "Fake";
    info.pDLLName = "qnmofakemon.dll";
    ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
    info.pName = "Missing";
    info.pDLLName = "qnmonosuchmon.dll";
    ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
    addPort("TARN1:", "Network port one");
    addPort("TARN2:", "Network port two");
  }
  void TearDown() override { spooler::unloadMonitors(); }
  static void addPort(const std::string& name, const std::string& description) {
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kFake + "\\Ports\\" + name, "Description", description),
              ERROR_SUCCESS);
  }
  // Fake's monitor key; the Fake library reads its ports, its FailInit value and its LastAddPort
  // value there.
  static inline const std::string kFake = "System\\CurrentControlSet\\Control\\Print\\Monitors\\Fake";
  testing_support::TempRoot root_;
};

}  // namespace

// Only Fake contributes ports, because Missing cannot load. The same two ports are packed at
// levels 1 and 2, and a remote server or level 3 is refused.
TEST_F(SpoolerPorts, EnumPortsAsksEachMonitorAtBothLevels) {
  DWORD needed = 0;
  DWORD count = 9;
  // A sizing call: it fails, sets needed, and resets count from 9 to 0.
  EXPECT_FALSE(EnumPorts(nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Each port needs 7 bytes for "TARN1:" or "TARN2:", 5 for "Fake" and 17 for "Network port one",
  // all with terminators: 29 bytes per port on top of the two structures.
  const DWORD expected2 = 2 * sizeof(PORT_INFO_2) + (7 + 5 + 17) + (7 + 5 + 17);
  EXPECT_EQ(needed, expected2);
  EXPECT_EQ(count, 0u);
  std::vector<BYTE> small(needed - 1);
  // One byte short of needed still fails.
  EXPECT_FALSE(EnumPorts(nullptr, 2, small.data(), needed - 1, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumPorts(nullptr, 2, buffer.data(), needed, &needed, &count)) << GetLastError();
  ASSERT_EQ(count, 2u);
  const auto* ports = reinterpret_cast<const PORT_INFO_2*>(buffer.data());
  EXPECT_STREQ(ports[0].pPortName, "TARN1:");
  EXPECT_STREQ(ports[0].pMonitorName, "Fake");
  EXPECT_STREQ(ports[0].pDescription, "Network port one");
  EXPECT_EQ(ports[0].fPortType, PORT_TYPE_WRITE);
  EXPECT_STREQ(ports[1].pPortName, "TARN2:");
  // The first string ends at the last byte of the buffer.
  EXPECT_EQ(reinterpret_cast<const BYTE*>(ports[0].pPortName) + 7, buffer.data() + buffer.size());

  ASSERT_FALSE(EnumPorts(nullptr, 1, nullptr, 0, &needed, &count));
  // At level 1 only the names are stored: 7 + 7 = 14 bytes.
  EXPECT_EQ(needed, 2 * sizeof(PORT_INFO_1) + 14);
  buffer.assign(needed, 0);
  ASSERT_TRUE(EnumPorts(nullptr, 1, buffer.data(), needed, &needed, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(reinterpret_cast<const PORT_INFO_1*>(buffer.data())[1].pName, "TARN2:");

  EXPECT_FALSE(EnumPorts(nullptr, 3, buffer.data(), needed, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_FALSE(EnumPorts("\\\\far", 1, buffer.data(), needed, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// AddPort with monitor name "fake" reaches Fake's pfnAddPort despite the different case. Fake
// records the name exactly as given and adds port ADDED2, since it already had 2 ports, which
// brings the count to 3.
TEST_F(SpoolerPorts, AddPortReachesTheMonitorsEntry) {
  ASSERT_TRUE(AddPort(nullptr, nullptr, "fake")) << GetLastError();
  std::string given;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, kFake, "LastAddPort", &given), ERROR_SUCCESS);
  EXPECT_EQ(given, "fake");
  DWORD needed = 0;
  DWORD count = 0;
  // A sizing call only; its result is ignored.
  EnumPorts(nullptr, 1, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(EnumPorts(nullptr, 1, buffer.data(), needed, &needed, &count));
  EXPECT_EQ(count, 3u);

  struct Case {
    const char* what;
    const char* monitor;
    DWORD error;
  } cases[] = {
      {"not recorded", "Nobody", ERROR_UNKNOWN_PRINT_MONITOR},
      {"library missing", "Missing", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AddPort(nullptr, nullptr, c.monitor));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// With FailInit set, Fake's InitializeMonitorEx fails with that error, which AddPort passes on;
// EnumPorts still succeeds, reporting 0 bytes and 0 ports. The failure is not kept: once FailInit
// is removed, the next call loads Fake and reports a nonzero size.
TEST_F(SpoolerPorts, AMonitorThatFailsToStartReportsItsErrorAndListsNoPorts) {
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kFake, "FailInit", ERROR_DLL_NOT_FOUND), ERROR_SUCCESS);
  EXPECT_FALSE(AddPort(nullptr, nullptr, "Fake"));
  EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  // Both values start nonzero, so the expectations prove that EnumPorts writes them.
  DWORD needed = 5;
  DWORD count = 5;
  EXPECT_TRUE(EnumPorts(nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(count, 0u);
  // Once the monitor can start, it is loaded on the next use.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kFake, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, "FailInit"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(EnumPorts(nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_GT(needed, 0u);
}
