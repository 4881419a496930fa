// qspool: plays the print spooler of a host root. It loads the port monitors
// recorded there, lists their ports, keeps the spooler's printers and jobs,
// and prints a file to a port as a raw job, calling the monitor in the order a
// spooler does: OpenPort, StartDocPort, WritePort piece by piece, EndDocPort,
// ClosePort.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/library/library.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"
#include "platform/sync/sync.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr int kExitMonitor = 4;
constexpr int kExitPrint = 5;
constexpr int kExitSpooler = 6;
constexpr int kExitNotReported = 7;
constexpr int kExitCancelled = 8;
constexpr int kExitPortBusy = 9;

const char* const kHelp =
    "qspool - the print spooler of a host root\n"
    "\n"
    "Usage:\n"
    "  qspool print FILE (--printer NAME | --port PORT) [--document NAME]\n"
    "               [--chunk BYTES] [--wait SECONDS] [--stall SECONDS]\n"
    "               [--progress | --no-progress]\n"
    "                            print FILE as a raw job: the port's monitor gets\n"
    "                            OpenPort, StartDocPort, WritePort in pieces of\n"
    "                            BYTES (default 65536), EndDocPort and ClosePort\n"
    "  qspool monitors           the recorded port monitors and whether each starts\n"
    "  qspool ports              the ports every monitor lists\n"
    "  qspool printers           the printers (name, port, driver, default)\n"
    "  qspool jobs               the job table (id, printer, status, bytes)\n"
    "  qspool add-monitor NAME LIBRARY\n"
    "                            record a port monitor (LIBRARY: its file name)\n"
    "  qspool add-printer NAME --port PORT [--driver DRIVER] [--default]\n"
    "                            record a printer (the driver, default \"Generic\n"
    "                            Raw\", is recorded too when it is missing)\n"
    "  qspool delete-printer NAME\n"
    "  qspool add-port MONITOR   the monitor's AddPort (it may start a program)\n"
    "  qspool --help             this text\n"
    "\n"
    "Options before the command:\n"
    "  --root DIR                use the host root DIR instead of QUL_ROOT\n"
    "\n"
    "print with --port uses the first printer on that port. A port prints one job\n"
    "at a time, whichever qspool started it: a job waits for the port up to\n"
    "SECONDS (default 600). A job fails when the printer takes no data for\n"
    "--stall SECONDS (default 60; a printer off line or unplugged). When the monitor\n"
    "refuses to open the port or start the job, the start is tried again, five\n"
    "times in all, 0.25 s, 0.5 s, 1 s and 2 s apart, as a spooler retries. A progress line is\n"
    "shown while standard error is a terminal (--progress and --no-progress\n"
    "decide otherwise). Ctrl-C stops a job cleanly: the monitor still gets\n"
    "EndDocPort and ClosePort, and the job is marked deleted in the table.\n"
    "\n"
    "The host root is QUL_ROOT (default $XDG_DATA_HOME/quillon-host or\n"
    "~/.local/share/quillon-host); the spooler's tables are in its registry.\n"
    "\n"
    "Exit codes:\n"
    "  0  done (print: the monitor reported the job as sent to the printer; the\n"
    "     report's time runs from OpenPort until EndDocPort has returned)\n"
    "  1  the file to print cannot be read\n"
    "  2  bad usage\n"
    "  3  no such printer, port or monitor\n"
    "  4  the port's monitor cannot be started\n"
    "  5  printing failed (the monitor refused the port, the job or the data)\n"
    "  6  the spooler's tables cannot be read or written\n"
    "  7  the data went out but the monitor did not report the job as sent\n"
    "  8  cancelled (Ctrl-C)\n"
    "  9  the port stayed busy with another job for longer than --wait allows\n";

std::atomic<bool> gCancel{false};

void onInterrupt(int) { gCancel = true; }

int usageError(const std::string& message) {
  std::fprintf(stderr, "qspool: %s\n(qspool --help tells how to use it)\n", message.c_str());
  return kExitUsage;
}

// What an error code means for the person reading the message.
std::string describe(DWORD code) {
  static const std::map<DWORD, const char*> texts = {
      {ERROR_INVALID_FUNCTION, "the client library lacks a function the monitor needs"},
      {ERROR_FILE_NOT_FOUND, "file not found"},
      {ERROR_INVALID_HANDLE, "the port is not open"},
      {ERROR_NOT_READY, "the printer is not ready"},
      {ERROR_WRITE_FAULT, "the printer did not take the data"},
      {ERROR_INVALID_PARAMETER, "invalid parameter"},
      {ERROR_MOD_NOT_FOUND, "the monitor library was not found"},
      {ERROR_PROC_NOT_FOUND, "the library is no port monitor (it has no InitializeMonitorEx)"},
      {ERROR_BUSY, "the print server did not answer in time"},
      {1114, "the monitor library's file name gives no installation prefix"},
      {1117, "the printer reported an I/O error"},
      {ERROR_DLL_NOT_FOUND,
       "the monitor cannot load its client library or the client cannot reach the print server "
       "(is the server registered?)"},
      {RPC_S_SERVER_UNAVAILABLE, "the print server has gone away"},
      {ERROR_UNKNOWN_PORT, "the port is unknown to the print server"},
      {ERROR_INVALID_PRINTER_NAME, "no such printer"},
      {ERROR_UNKNOWN_PRINT_MONITOR, "no such port monitor"},
      {ERROR_UNKNOWN_PRINTER_DRIVER, "no such printer driver"},
      {ERROR_PRINTER_ALREADY_EXISTS, "the printer exists already"},
      {ERROR_PRINT_MONITOR_ALREADY_INSTALLED, "the monitor is recorded already"},
  };
  auto found = texts.find(code);
  std::string text = "error " + std::to_string(code);
  if (found != texts.end()) text += " (" + std::string(found->second) + ")";
  if (code == ERROR_MOD_NOT_FOUND || code == ERROR_BAD_EXE_FORMAT) {
    const std::string detail = lastLoadError();
    if (!detail.empty()) text += ": " + detail;
  }
  return text;
}

int spoolerError(const std::string& what, DWORD code) {
  std::fprintf(stderr, "qspool: %s: %s\n", what.c_str(), describe(code).c_str());
  if (code == ERROR_INVALID_PRINTER_NAME || code == ERROR_UNKNOWN_PRINT_MONITOR || code == ERROR_UNKNOWN_PORT)
    return kExitNotFound;
  return kExitSpooler;
}

std::string monitorLibrary(const std::string& monitor) {
  std::string dll;
  registry::getString(HKEY_LOCAL_MACHINE, std::string(spooler::kMonitorsKey) + "\\" + monitor, "Driver", &dll);
  return dll;
}

// ---- listings -----------------------------------------------------------------------

int listMonitors() {
  std::vector<std::string> names;
  if (DWORD code = spooler::listMonitors(&names)) return spoolerError("monitors", code);
  if (names.empty()) std::printf("no port monitors recorded\n");
  for (const std::string& name : names) {
    std::shared_ptr<const spooler::LoadedMonitor> monitor;
    const DWORD code = spooler::loadMonitor(name, &monitor);
    std::printf("%s\t%s\t%s\n", name.c_str(), monitorLibrary(name).c_str(),
                code == ERROR_SUCCESS ? "ready" : ("cannot start: " + describe(code)).c_str());
  }
  return kExitOk;
}

int listPorts() {
  std::vector<std::string> names;
  if (DWORD code = spooler::listMonitors(&names)) return spoolerError("ports", code);
  int exitCode = kExitOk;
  for (const std::string& name : names) {
    std::vector<spooler::Port> ports;
    if (DWORD code = spooler::portsOfMonitor(name, 2, &ports)) {
      std::fprintf(stderr, "qspool: monitor \"%s\" lists no ports: %s\n", name.c_str(), describe(code).c_str());
      exitCode = kExitMonitor;
      continue;
    }
    for (const spooler::Port& port : ports)
      std::printf("%s\t%s\t%s\n", port.name.c_str(), name.c_str(), port.description.c_str());
  }
  return exitCode;
}

int listPrinters() {
  std::vector<spooler::Printer> printers;
  if (DWORD code = spooler::listPrinters(&printers)) return spoolerError("printers", code);
  if (printers.empty()) std::printf("no printers recorded\n");
  for (const spooler::Printer& p : printers)
    std::printf("%s\t%s\t%s%s\n", p.name.c_str(), p.port.c_str(), p.driver.c_str(), p.isDefault() ? "\tdefault" : "");
  return kExitOk;
}

int listJobs() {
  std::vector<spooler::Job> jobs;
  if (DWORD code = spooler::listJobs(&jobs)) return spoolerError("jobs", code);
  if (jobs.empty()) std::printf("no jobs\n");
  for (const spooler::Job& j : jobs)
    std::printf("%u\t%s\t%s\t%s\t%u of %u bytes\n", j.id, j.printer.c_str(), j.document.c_str(),
                spooler::jobStatusText(j.status).c_str(), j.bytesPrinted, j.size);
  return kExitOk;
}

// ---- changing the tables -----------------------------------------------------------------

int addMonitor(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("add-monitor takes NAME and LIBRARY");
  MONITOR_INFO_2 info;
  info.pName = args[0].c_str();
  info.pDLLName = args[1].c_str();
  if (!AddMonitor(nullptr, 2, &info)) return spoolerError("add-monitor " + args[0], GetLastError());
  std::printf("monitor \"%s\" recorded (%s)\n", args[0].c_str(), args[1].c_str());
  return kExitOk;
}

int addPrinter(const std::vector<std::string>& args) {
  std::string name, port, driver = "Generic Raw";
  bool makeDefault = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      port = args[++i];
    } else if (args[i] == "--driver" && i + 1 < args.size()) {
      driver = args[++i];
    } else if (args[i] == "--default") {
      makeDefault = true;
    } else if (name.empty() && args[i].rfind("--", 0) != 0) {
      name = args[i];
    } else {
      return usageError("add-printer: unexpected \"" + args[i] + "\"");
    }
  }
  if (name.empty() || port.empty()) return usageError("add-printer takes NAME and --port PORT");
  DRIVER_INFO_3 info{};
  info.pName = driver.data();
  const std::string driverKey =
      std::string(spooler::kEnvironmentsKey) + "\\" + spooler::localEnvironment() + "\\Drivers\\" + driver;
  if (!registry::keyExists(HKEY_LOCAL_MACHINE, driverKey)) {
    if (!AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&info)))
      return spoolerError("recording driver \"" + driver + "\"", GetLastError());
  }
  PRINTER_INFO_2 printer{};
  printer.pPrinterName = name.data();
  printer.pPortName = port.data();
  printer.pDriverName = driver.data();
  printer.Attributes = makeDefault ? PRINTER_ATTRIBUTE_DEFAULT : 0;
  HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&printer));
  if (h == nullptr) return spoolerError("add-printer \"" + name + "\"", GetLastError());
  ClosePrinter(h);
  std::printf("printer \"%s\" on %s recorded\n", name.c_str(), port.c_str());
  return kExitOk;
}

int deletePrinter(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("delete-printer takes NAME");
  PRINTER_DEFAULTS defaults;
  defaults.DesiredAccess = PRINTER_ALL_ACCESS;
  HANDLE h = nullptr;
  if (!OpenPrinter(args[0].c_str(), &h, &defaults)) return spoolerError("printer \"" + args[0] + "\"", GetLastError());
  const BOOL ok = DeletePrinter(h);
  const DWORD code = GetLastError();
  ClosePrinter(h);
  if (!ok) return spoolerError("delete-printer \"" + args[0] + "\"", code);
  std::printf("printer \"%s\" deleted\n", args[0].c_str());
  return kExitOk;
}

int addPort(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("add-port takes MONITOR");
  if (!AddPort(nullptr, nullptr, args[0].c_str())) {
    const DWORD code = GetLastError();
    std::fprintf(stderr, "qspool: add-port through \"%s\": %s\n", args[0].c_str(), describe(code).c_str());
    return code == ERROR_UNKNOWN_PRINT_MONITOR ? kExitNotFound : kExitMonitor;
  }
  std::printf("add-port through \"%s\" done\n", args[0].c_str());
  return kExitOk;
}

// ---- printing ----------------------------------------------------------------------------

struct PrintRequest {
  std::string file;
  std::string printer;
  std::string port;
  std::string document;
  std::size_t chunk = 65536;
  DWORD waitSeconds = 600;
  DWORD stallSeconds = 60;
  std::optional<bool> progress;
};

int parsePrint(const std::vector<std::string>& args, PrintRequest* request) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--printer" && hasValue) {
      request->printer = args[++i];
    } else if (a == "--port" && hasValue) {
      request->port = args[++i];
    } else if (a == "--document" && hasValue) {
      request->document = args[++i];
    } else if (a == "--chunk" && hasValue) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value == 0 || value > (64u << 20))
        return usageError("--chunk takes a number of bytes from 1 to 67108864");
      request->chunk = static_cast<std::size_t>(value);
    } else if (a == "--wait" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value > 86400) return usageError("--wait takes a number of seconds up to 86400");
      request->waitSeconds = static_cast<DWORD>(value);
    } else if (a == "--stall" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value == 0 || value > 86400 || args[i][0] == '-')
        return usageError("--stall takes a number of seconds from 1 to 86400");
      request->stallSeconds = static_cast<DWORD>(value);
    } else if (a == "--progress") {
      request->progress = true;
    } else if (a == "--no-progress") {
      request->progress = false;
    } else if (request->file.empty() && (a.rfind("--", 0) != 0 || a == "-")) {
      request->file = a;
    } else {
      return usageError("print: unexpected \"" + a + "\"");
    }
  }
  if (request->file.empty()) return usageError("print needs the FILE to print");
  if (request->printer.empty() == request->port.empty()) return usageError("print needs --printer NAME or --port PORT");
  if (request->document.empty()) request->document = fs::path(request->file).filename().string();
  return kExitOk;
}

// The printer to print on: by name, or the first one on the port.
int findPrinter(PrintRequest* request, spooler::Printer* printer) {
  if (!request->printer.empty()) {
    if (DWORD code = spooler::getPrinter(request->printer, printer))
      return spoolerError("printer \"" + request->printer + "\"", code);
    request->port = printer->port;
    return kExitOk;
  }
  std::vector<spooler::Printer> printers;
  if (DWORD code = spooler::listPrinters(&printers)) return spoolerError("printers", code);
  for (const spooler::Printer& p : printers) {
    if (p.port == request->port) {
      *printer = p;
      return kExitOk;
    }
  }
  std::fprintf(stderr, "qspool: no printer uses port %s; record one with\n  qspool add-printer NAME --port %s\n",
               request->port.c_str(), request->port.c_str());
  return kExitNotFound;
}

// One look for the monitor that lists the port; what went wrong on the way
// goes to `failures`.
int lookForPort(const std::string& port, std::shared_ptr<const spooler::LoadedMonitor>* out,
                std::vector<std::string>* failures) {
  std::vector<std::string> names;
  if (DWORD code = spooler::listMonitors(&names)) return spoolerError("monitors", code);
  for (const std::string& name : names) {
    std::shared_ptr<const spooler::LoadedMonitor> monitor;
    if (DWORD code = spooler::loadMonitor(name, &monitor)) {
      failures->push_back("monitor \"" + name + "\" (" + monitorLibrary(name) +
                          ") cannot be started: " + describe(code));
      continue;
    }
    std::vector<spooler::Port> ports;
    if (DWORD code = spooler::portsOfMonitor(name, 1, &ports)) {
      failures->push_back("monitor \"" + name + "\" lists no ports: " + describe(code));
      continue;
    }
    for (const spooler::Port& p : ports) {
      if (p.name == port) {
        *out = monitor;
        return kExitOk;
      }
    }
  }
  return failures->empty() ? kExitNotFound : kExitMonitor;
}

// The started monitor that lists the port. A monitor that fails is asked
// again a few times: its server may be ending just then, and the next call
// starts a new one.
constexpr int kLookupAttempts = 3;

int findMonitor(const std::string& port, std::shared_ptr<const spooler::LoadedMonitor>* out) {
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> failures;
    const int rc = lookForPort(port, out, &failures);
    if (rc == kExitMonitor && attempt < kLookupAttempts) {
      usleep(300000);
      continue;
    }
    for (const std::string& failure : failures) std::fprintf(stderr, "qspool: %s\n", failure.c_str());
    if (rc == kExitMonitor) std::fprintf(stderr, "qspool: no started monitor lists port %s\n", port.c_str());
    if (rc == kExitNotFound)
      std::fprintf(stderr, "qspool: no monitor lists port %s (qspool ports shows the ports there are)\n",
                   port.c_str());
    return rc;
  }
}

// The progress line on a terminal, redrawn at most ten times a second.
class Progress {
 public:
  Progress(bool shown, DWORD job, std::string port, std::uint64_t total)
      : shown_(shown), job_(job), port_(std::move(port)), total_(total), start_(Clock::now()) {}
  void update(std::uint64_t done, bool last = false) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (!last && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    const double mb = static_cast<double>(done) / 1e6;
    const double percent = total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
    std::fprintf(stderr, "\rqspool: job %u to %s: %.1f of %.1f MB (%.0f%%), %.2f MB/s   ", job_, port_.c_str(), mb,
                 static_cast<double>(total_) / 1e6, percent, mb / std::max(seconds(), 1e-3));
    if (last) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  const bool shown_;
  const DWORD job_;
  const std::string port_;
  const std::uint64_t total_;
  const Clock::time_point start_;
  Clock::time_point drawn_{};
};

// Sends the file through WritePort; ERROR_SUCCESS, ERROR_CANCELLED or the port's error.
// A port that takes nothing for `stallSeconds` fails the job with ERROR_WRITE_FAULT: the
// device reports an undelivered write as "0 bytes written", not as an error.
DWORD sendFile(const MONITOR& table, HPORT port, std::FILE* file, std::size_t chunk, DWORD stallSeconds, DWORD job,
               Progress& progress, std::uint64_t total, std::uint64_t* sent) {
  std::vector<BYTE> buffer(chunk);
  auto lastRecord = std::chrono::steady_clock::now();
  while (!gCancel) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    if (got == 0) return std::ferror(file) ? ERROR_READ_FAULT : ERROR_SUCCESS;
    std::size_t offset = 0;
    auto lastTaken = std::chrono::steady_clock::now();
    while (offset < got) {
      if (gCancel) return ERROR_CANCELLED;
      DWORD written = 0;
      SetLastError(ERROR_SUCCESS);
      if (!table.pfnWritePort(port, buffer.data() + offset, static_cast<DWORD>(got - offset), &written)) {
        const DWORD code = GetLastError();
        return code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT;
      }
      if (written == 0) {
        // The port takes nothing for now: try again a little later, within a bound.
        if (std::chrono::steady_clock::now() - lastTaken >= std::chrono::seconds(stallSeconds)) {
          std::fprintf(stderr, "qspool: job %u: the printer took no data for %u s\n", job,
                       static_cast<unsigned>(stallSeconds));
          return ERROR_WRITE_FAULT;
        }
        usleep(50000);
        continue;
      }
      lastTaken = std::chrono::steady_clock::now();
      const std::size_t accepted = std::min<std::size_t>(written, got - offset);
      offset += accepted;
      *sent += accepted;
      progress.update(*sent);
    }
    // Others can follow the job in the table; at most once a second (each write is durable).
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRecord > std::chrono::seconds(1)) {
      spooler::setJobProgress(job, static_cast<DWORD>(total), static_cast<DWORD>(*sent));
      lastRecord = now;
    }
  }
  return ERROR_CANCELLED;
}

// One job at a time per port, across every qspool of the host root, as a
// spooler's port queue: the job holds the port's named mutex from OpenPort to
// ClosePort. A holder that died hands the port on (the wait is then abandoned).
class PortTurn {
 public:
  ~PortTurn() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  // ERROR_SUCCESS once the port is this job's; ERROR_TIMEOUT, ERROR_CANCELLED or the error.
  DWORD wait(const std::string& port, DWORD job, DWORD seconds) {
    std::string name = "qspool port " + port;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    mutex_ = CreateMutex(false, name.c_str());
    if (mutex_ == nullptr) return GetLastError();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool told = false;
    for (;;) {
      const DWORD result = WaitForSingleObject(mutex_, 200);
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        owned_ = true;
        return ERROR_SUCCESS;
      }
      if (result != WAIT_TIMEOUT) return GetLastError();
      if (gCancel) return ERROR_CANCELLED;
      if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
      if (!told) {
        std::fprintf(stderr, "qspool: job %u waits for port %s (another job is printing there)\n", job, port.c_str());
        told = true;
      }
    }
  }

 private:
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

// Opens the port and starts the job there. As a spooler does, a start that
// fails is tried again a few times, a little later each time (the server may
// be ending just as the job reaches it); each failed try is ended with
// EndDocPort and ClosePort, so the monitor holds nothing in between.
constexpr int kStartAttempts = 5;

bool startOnPort(const MONITOR& table, std::string& portName, std::string& printerName, DOC_INFO_2* info, DWORD job,
                 HPORT* port) {
  unsigned delayMs = 250;
  for (int attempt = 1;; ++attempt) {
    const char* step = "OpenPort";
    DWORD code = ERROR_SUCCESS;
    *port = nullptr;
    if (!table.pfnOpenPort(portName.data(), port)) {
      code = GetLastError();
    } else {
      step = "StartDocPort";
      if (table.pfnStartDocPort(*port, printerName.data(), job, 2, reinterpret_cast<BYTE*>(info))) return true;
      code = GetLastError();
      table.pfnEndDocPort(*port);
      if (table.pfnClosePort) table.pfnClosePort(*port);
      // Ending the try may have reported the job as sent; it is not.
      spooler::updateJobStatus(job, JOB_STATUS_PRINTING, JOB_STATUS_COMPLETE);
    }
    if (attempt == kStartAttempts || gCancel) {
      std::fprintf(stderr, "qspool: job %u: %s on %s failed: %s\n", job, step, portName.c_str(),
                   describe(code).c_str());
      return false;
    }
    std::fprintf(stderr, "qspool: job %u: %s on %s failed: %s; trying again (%d of %d)\n", job, step,
                 portName.c_str(), describe(code).c_str(), attempt + 1, kStartAttempts);
    usleep(delayMs * 1000);
    delayMs *= 2;
  }
}

int print(const std::vector<std::string>& args) {
  PrintRequest request;
  if (int rc = parsePrint(args, &request)) return rc;
  std::FILE* file = request.file == "-" ? stdin : std::fopen(request.file.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "qspool: cannot read %s: %s\n", request.file.c_str(), std::strerror(errno));
    return kExitInput;
  }
  std::error_code ec;
  const std::uint64_t total = request.file == "-" ? 0 : fs::file_size(request.file, ec);
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f != stdin) std::fclose(f);
    }
  } closer{file};

  spooler::Printer printer;
  if (int rc = findPrinter(&request, &printer)) return rc;
  std::shared_ptr<const spooler::LoadedMonitor> monitor;
  if (int rc = findMonitor(request.port, &monitor)) return rc;
  const MONITOR& table = monitor->table;
  if (!table.pfnOpenPort || !table.pfnStartDocPort || !table.pfnWritePort || !table.pfnEndDocPort) {
    std::fprintf(stderr, "qspool: monitor \"%s\" cannot print (its table lacks port functions)\n",
                 monitor->name.c_str());
    return kExitMonitor;
  }

  // The job in the spooler's table.
  HANDLE printerHandle = nullptr;
  if (!OpenPrinter(printer.name.c_str(), &printerHandle, nullptr))
    return spoolerError("printer \"" + printer.name + "\"", GetLastError());
  DOC_INFO_1 doc{};
  doc.pDocName = request.document.data();
  doc.pDatatype = const_cast<char*>("RAW");
  const DWORD job = StartDocPrinter(printerHandle, 1, reinterpret_cast<BYTE*>(&doc));
  const DWORD startError = GetLastError();
  ClosePrinter(printerHandle);
  if (job == 0) return spoolerError("starting a job on \"" + printer.name + "\"", startError);
  spooler::setJobProgress(job, static_cast<DWORD>(total), 0);
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  PortTurn turn;
  if (DWORD code = turn.wait(request.port, job, request.waitSeconds)) {
    spooler::updateJobStatus(job, code == ERROR_CANCELLED ? JOB_STATUS_DELETED : JOB_STATUS_ERROR, 0);
    if (code == ERROR_CANCELLED) return kExitCancelled;
    const std::string why =
        code == ERROR_TIMEOUT ? "stayed busy; giving up" : "cannot be queued for: " + describe(code);
    std::fprintf(stderr, "qspool: job %u: port %s %s\n", job, request.port.c_str(), why.c_str());
    return code == ERROR_TIMEOUT ? kExitPortBusy : kExitSpooler;
  }
  spooler::updateJobStatus(job, JOB_STATUS_PRINTING, JOB_STATUS_SPOOLING);

  // The monitor, in the spooler's order.
  std::string portName = request.port;
  std::string printerName = printer.name;
  DOC_INFO_2 info{};
  info.pDocName = request.document.data();
  info.pDatatype = const_cast<char*>("RAW");
  info.dwMode = DI_MODE_RAW;
  info.JobId = job;
  HPORT port = nullptr;
  const auto jobStart = std::chrono::steady_clock::now();
  if (!startOnPort(table, portName, printerName, &info, job, &port)) {
    spooler::updateJobStatus(job, JOB_STATUS_ERROR, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
    return gCancel ? kExitCancelled : kExitPrint;
  }
  Progress progress(request.progress.value_or(isatty(STDERR_FILENO) != 0), job, portName, total);
  std::uint64_t sent = 0;
  const DWORD sendResult = sendFile(table, port, file, request.chunk, request.stallSeconds, job, progress, total, &sent);
  progress.update(sent, true);
  if (!table.pfnEndDocPort(port))
    std::fprintf(stderr, "qspool: job %u: EndDocPort failed: %s\n", job, describe(GetLastError()).c_str());
  // The job's time: from opening the port until the monitor has ended the job.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - jobStart).count();
  if (table.pfnClosePort) table.pfnClosePort(port);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  spooler::setJobProgress(job, static_cast<DWORD>(total ? total : sent), static_cast<DWORD>(sent));

  if (sendResult == ERROR_CANCELLED) {
    spooler::updateJobStatus(job, JOB_STATUS_DELETED, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
    std::fprintf(stderr, "qspool: job %u cancelled after %llu bytes\n", job, static_cast<unsigned long long>(sent));
    return kExitCancelled;
  }
  if (sendResult != ERROR_SUCCESS) {
    spooler::updateJobStatus(job, JOB_STATUS_ERROR, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
    std::fprintf(stderr, "qspool: job %u: writing to %s failed after %llu bytes: %s\n", job, portName.c_str(),
                 static_cast<unsigned long long>(sent), describe(sendResult).c_str());
    return sendResult == ERROR_READ_FAULT ? kExitInput : kExitPrint;
  }
  spooler::Job record;
  if (spooler::getJob(job, &record) != ERROR_SUCCESS || (record.status & JOB_STATUS_COMPLETE) == 0) {
    spooler::updateJobStatus(job, 0, JOB_STATUS_PRINTING);
    std::fprintf(stderr, "qspool: job %u: %llu bytes went to %s, but the monitor did not report the job as sent\n",
                 job, static_cast<unsigned long long>(sent), portName.c_str());
    return kExitNotReported;
  }
  std::printf("job %u sent to printer \"%s\" on port %s (%llu bytes in %.2f s, %.2f MB/s)\n", job,
              printer.name.c_str(), portName.c_str(), static_cast<unsigned long long>(sent), seconds,
              static_cast<double>(sent) / 1e6 / std::max(seconds, 1e-6));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--root") {
    if (args.size() < 2) return usageError("--root needs a folder");
    setenv("QUL_ROOT", args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usageError("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  int rc = kExitUsage;
  if (command == "print") {
    rc = print(args);
  } else if (command == "monitors" || command == "ports" || command == "printers" || command == "jobs") {
    if (!args.empty()) return usageError(command + " takes no arguments");
    rc = command == "monitors" ? listMonitors() : command == "ports" ? listPorts()
         : command == "printers"                                  ? listPrinters()
                                                                  : listJobs();
  } else if (command == "add-monitor") {
    rc = addMonitor(args);
  } else if (command == "add-printer") {
    rc = addPrinter(args);
  } else if (command == "delete-printer") {
    rc = deletePrinter(args);
  } else if (command == "add-port") {
    rc = addPort(args);
  } else {
    return usageError("unknown command \"" + command + "\"");
  }
  // The monitors are let go before the process ends, as a spooler stops them.
  spooler::unloadMonitors();
  return rc;
}
