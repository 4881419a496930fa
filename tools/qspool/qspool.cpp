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
#include "platform/spooler/print_job.h"
#include "platform/spooler/spooler.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// Each exit code has a line in the help text's exit-code table. main returns whatever the command
// returns, and a command returns the code of the first failure it meets.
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

// Printed to standard output for --help, -h or help. The defaults it names (65536 bytes, 600 s, 60
// s) are the ones PrintRequest holds.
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
    "EndDocPort and ClosePort, and the job is marked deleted in the table. A job\n"
    "whose qspool was killed shows as \"error\" with the bytes last recorded the next\n"
    "time the table is read (qspool jobs, or another print).\n"
    "\n"
    "The host root is QUL_ROOT (default $XDG_DATA_HOME/quillon-host or\n"
    "~/.local/share/quillon-host); the spooler's tables are in its registry.\n"
    "\n"
    "Exit codes:\n"
    "  0  done (print: the monitor reported the job as sent to the printer; the\n"
    "     report's time runs from OpenPort until EndDocPort has returned)\n"
    "  1  the file to print cannot be read\n"
    "  2  bad usage (also: FILE is a folder, a device or larger than 4 GiB)\n"
    "  3  no such printer, port or monitor\n"
    "  4  the port's monitor cannot be started\n"
    "  5  printing failed (the monitor refused the port, the job or the data)\n"
    "  6  the spooler's tables cannot be read or written\n"
    "  7  the data went out but the monitor did not report the job as sent\n"
    "  8  cancelled (Ctrl-C)\n"
    "  9  the port stayed busy with another job for longer than --wait allows\n";

// Set by onInterrupt on SIGINT or SIGTERM and passed by reference to spooler::printJob for the
// length of a job. Nothing here ever sets it back to false.
std::atomic<bool> gCancel{false};

// The handler only stores the flag. The orderly end of a job (EndDocPort, ClosePort, the job
// marked deleted) is left to the print path.
void onInterrupt(int) { gCancel = true; }

// Prints the message and a pointer to --help and always yields exit 2, so callers can return its
// result directly.
int usageError(const std::string& message) {
  std::fprintf(stderr, "qspool: %s\n(qspool --help tells how to use it)\n", message.c_str());
  return kExitUsage;
}

// What an error code means for the person reading the message.
std::string describe(DWORD code) {
  // The map is built once, on the first call. A code that is not in the map is shown only by
  // number: a code of 12345 becomes just "error 12345".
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
  // For a failed library load, the detail from lastLoadError() is appended when there is one.
  // ERROR_BAD_EXE_FORMAT gets that detail even though it has no wording of its own, which gives a
  // text like "error N: <detail>".
  if (code == ERROR_MOD_NOT_FOUND || code == ERROR_BAD_EXE_FORMAT) {
    const std::string detail = lastLoadError();
    if (!detail.empty()) text += ": " + detail;
  }
  return text;
}

// The three "no such printer, monitor or port" codes give exit 3. Every other code gives exit 6.
int spoolerError(const std::string& what, DWORD code) {
  std::fprintf(stderr, "qspool: %s: %s\n", what.c_str(), describe(code).c_str());
  if (code == ERROR_INVALID_PRINTER_NAME || code == ERROR_UNKNOWN_PRINT_MONITOR || code == ERROR_UNKNOWN_PORT)
    return kExitNotFound;
  return kExitSpooler;
}

// Reads the monitor's library file name from the Driver value under its monitors key. The result
// of getString is not checked, and the string is used only for display in listMonitors.
std::string monitorLibrary(const std::string& monitor) {
  std::string dll;
  registry::getString(HKEY_LOCAL_MACHINE, std::string(spooler::kMonitorsKey) + "\\" + monitor, "Driver", &dll);
  return dll;
}

// ---- listings -----------------------------------------------------------------------

int listMonitors() {
  // A monitor's readiness is tested by loading it. A monitor that cannot start only changes its
  // own line; the exit code stays 0 once the list of names was read.
  std::vector<std::string> names;
  if (DWORD code = spooler::listMonitors(&names)) return spoolerError("monitors", code);
  if (names.empty()) std::printf("no port monitors recorded\n");
  for (const std::string& name : names) {
    std::shared_ptr<const spooler::LoadedMonitor> monitor;
    const DWORD code = spooler::loadMonitor(name, &monitor);
    // The c_str() of the temporary message string stays valid until the end of the full
    // expression, so printf can still read it.
    std::printf("%s\t%s\t%s\n", name.c_str(), monitorLibrary(name).c_str(),
                code == ERROR_SUCCESS ? "ready" : ("cannot start: " + describe(code)).c_str());
  }
  return kExitOk;
}

// Each recorded monitor is asked for its ports at level 2. A monitor that fails is reported and
// skipped, and the run then ends with exit 4 even though the ports of the other monitors were
// printed.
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
  // The status is followed by ": " and the failure text only when the job records a failure. The
  // line ends with bytes printed of the job's size.
  for (const spooler::Job& j : jobs)
    std::printf("%u\t%s\t%s\t%s%s%s\t%u of %u bytes\n", j.id, j.printer.c_str(), j.document.c_str(),
                spooler::jobStatusText(j.status).c_str(), j.failure.empty() ? "" : ": ", j.failure.c_str(),
                j.bytesPrinted, j.size);
  return kExitOk;
}

// ---- changing the tables -----------------------------------------------------------------

int addMonitor(const std::vector<std::string>& args) {
  // MONITOR_INFO_2 borrows the buffers of the argument strings, which live through the AddMonitor
  // call.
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
  // The first word that does not start with "--" is the name. A second such word, an unknown
  // option, or --port or --driver as the last word is a usage error: "add-printer P --port LPT1
  // extra" fails on "extra".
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
  // Only the driver's name is filled in.
  DRIVER_INFO_3 info{};
  info.pName = driver.data();
  const std::string driverKey =
      std::string(spooler::kEnvironmentsKey) + "\\" + spooler::localEnvironment() + "\\Drivers\\" + driver;
  // The driver is recorded only when its key under the local environment's Drivers is missing, so
  // an existing driver is never re-added.
  if (!registry::keyExists(HKEY_LOCAL_MACHINE, driverKey)) {
    if (!AddPrinterDriver(nullptr, 3, reinterpret_cast<BYTE*>(&info)))
      return spoolerError("recording driver \"" + driver + "\"", GetLastError());
  }
  PRINTER_INFO_2 printer{};
  printer.pPrinterName = name.data();
  printer.pPortName = port.data();
  printer.pDriverName = driver.data();
  // PRINTER_ATTRIBUTE_DEFAULT is the only attribute ever set, and only with --default.
  printer.Attributes = makeDefault ? PRINTER_ATTRIBUTE_DEFAULT : 0;
  HANDLE h = AddPrinter(nullptr, 2, reinterpret_cast<BYTE*>(&printer));
  if (h == nullptr) return spoolerError("add-printer \"" + name + "\"", GetLastError());
  // AddPrinter hands back an open handle. Nothing more is done with the printer, so the handle is
  // closed at once.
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
  // The error is read before ClosePrinter, which could replace the thread's last error, so the
  // message names DeletePrinter's own cause.
  const DWORD code = GetLastError();
  ClosePrinter(h);
  if (!ok) return spoolerError("delete-printer \"" + args[0] + "\"", code);
  std::printf("printer \"%s\" deleted\n", args[0].c_str());
  return kExitOk;
}

int addPort(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("add-port takes MONITOR");
  // The port is added through the named monitor's own AddPort, with no server and no window. The
  // failure is mapped here rather than by spoolerError: exit 3 for an unknown monitor, 4 for
  // anything else.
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
  // Left unset, the progress line follows whether standard error is a terminal. --progress or
  // --no-progress sets it, and the last one given wins.
  std::optional<bool> progress;
};

int parsePrint(const std::vector<std::string>& args, PrintRequest* request) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    // An option given as the last word has no value. It then falls through to the later branches
    // and is refused: "print f --chunk" reports unexpected "--chunk".
    if (a == "--printer" && hasValue) {
      request->printer = args[++i];
    } else if (a == "--port" && hasValue) {
      request->port = args[++i];
    } else if (a == "--document" && hasValue) {
      request->document = args[++i];
    } else if (a == "--chunk" && hasValue) {
      char* end = nullptr;
      // The end-pointer test refuses trailing text such as "4k". An empty value parses as 0 and is
      // refused by the zero test. 64u << 20 is 67108864, the upper bound named in the message.
      const unsigned long long value = std::strtoull(args[++i].c_str(), &end, 10);
      if (*end != '\0' || value == 0 || value > (64u << 20))
        return usageError("--chunk takes a number of bytes from 1 to 67108864");
      request->chunk = static_cast<std::size_t>(value);
    } else if (a == "--wait" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
      // Unlike --chunk and --stall, --wait accepts 0.
      if (*end != '\0' || value > 86400) return usageError("--wait takes a number of seconds up to 86400");
      request->waitSeconds = static_cast<DWORD>(value);
    } else if (a == "--stall" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
      // args[i] is the value just consumed, so a value starting with '-' is refused outright
      // instead of being left to strtoul's reading of a sign.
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
  // Exactly one of --printer and --port must be given: two empty strings, or two set ones, compare
  // equal here and are refused.
  if (request->printer.empty() == request->port.empty()) return usageError("print needs --printer NAME or --port PORT");
  // The default document name is the path's last component, so "-" stays "-".
  if (request->document.empty()) request->document = fs::path(request->file).filename().string();
  return kExitOk;
}

// The printer to print on: by name, or the first one on the port.
int findPrinter(PrintRequest* request, spooler::Printer* printer) {
  // With --printer, the printer's port is copied into request->port, so that findMonitor and every
  // later message always have a port to work with.
  if (!request->printer.empty()) {
    if (DWORD code = spooler::getPrinter(request->printer, printer))
      return spoolerError("printer \"" + request->printer + "\"", code);
    request->port = printer->port;
    return kExitOk;
  }
  const DWORD code = spooler::printerOnPort(request->port, printer);
  // From printerOnPort, ERROR_INVALID_PRINTER_NAME means that no printer uses the port. The
  // message then shows the add-printer command that records one.
  if (code == ERROR_INVALID_PRINTER_NAME) {
    std::fprintf(stderr, "qspool: no printer uses port %s; record one with\n  qspool add-printer NAME --port %s\n",
                 request->port.c_str(), request->port.c_str());
    return kExitNotFound;
  }
  return code == ERROR_SUCCESS ? kExitOk : spoolerError("printers", code);
}

// The started monitor that lists the port.
int findMonitor(const std::string& port, std::shared_ptr<const spooler::LoadedMonitor>* out) {
  std::vector<spooler::MonitorFailure> failures;
  const DWORD code = spooler::findPortMonitor(port, out, &failures);
  // Every monitor that failed during the search is reported, whether or not a monitor was found in
  // the end. started tells a monitor that loaded but listed no ports from one that could not load
  // at all.
  for (const spooler::MonitorFailure& f : failures) {
    if (f.started)
      std::fprintf(stderr, "qspool: monitor \"%s\" lists no ports: %s\n", f.monitor.c_str(), describe(f.code).c_str());
    else
      std::fprintf(stderr, "qspool: monitor \"%s\" (%s) cannot be started: %s\n", f.monitor.c_str(),
                   f.library.c_str(), describe(f.code).c_str());
  }
  // ERROR_DLL_NOT_FOUND gives exit 4, ERROR_UNKNOWN_PORT gives exit 3, and any other code goes
  // through spoolerError.
  switch (code) {
    case ERROR_SUCCESS:
      return kExitOk;
    case ERROR_DLL_NOT_FOUND:
      std::fprintf(stderr, "qspool: no started monitor lists port %s\n", port.c_str());
      return kExitMonitor;
    case ERROR_UNKNOWN_PORT:
      std::fprintf(stderr, "qspool: no monitor lists port %s (qspool ports shows the ports there are)\n",
                   port.c_str());
      return kExitNotFound;
    default:
      return spoolerError("monitors", code);
  }
}

// What a person sees of a running job: waits, retries, and a progress line on
// a terminal, redrawn at most ten times a second.
class JobOutput : public spooler::PrintObserver {
 public:
  // shown_ governs only the progress line. Waits, retries and EndDocPort failures are printed in
  // any case.
  explicit JobOutput(bool progressShown) : shown_(progressShown) {}
  void waitingForPort(DWORD job, const std::string& port) override {
    std::fprintf(stderr, "qspool: job %u waits for port %s (another job is printing there)\n", job, port.c_str());
  }
  void retrying(DWORD job, const char* step, DWORD code, int attempt) override {
    std::fprintf(stderr, "qspool: job %u: %s failed: %s; trying again (%d of %d)\n", job, step,
                 describe(code).c_str(), attempt, spooler::kStartAttempts);
  }
  void endDocFailed(DWORD job, DWORD code) override {
    std::fprintf(stderr, "qspool: job %u: EndDocPort failed: %s\n", job, describe(code).c_str());
  }
  void progress(DWORD job, std::uint64_t written, std::uint64_t size) override {
    if (!shown_) return;
    // The first call fixes the start time the rate is measured from.
    const auto now = Clock::now();
    if (!started_) {
      start_ = now;
      started_ = true;
    }
    // A redraw happens only when 100 ms have passed since the last one. The exception is the first
    // call with written == size, which always draws so that the line ends at 100%. finished_ then
    // stops a repeated final call within 100 ms from drawing again. With size 0 (standard input)
    // there is no final call and no percentage. drawn_ starts at the clock's epoch, so the very
    // first call always draws.
    const bool last = size != 0 && written == size;
    if (now - drawn_ < std::chrono::milliseconds(100) && !(last && !finished_)) return;
    drawn_ = now;
    finished_ = last;
    // Megabytes here are 1e6 bytes: 2,500,000 written of 10,000,000 shows "2.5 of 10.0 MB written
    // (25%)".
    const double mb = static_cast<double>(written) / 1e6;
    // The elapsed time is floored at 1 ms so that a drawing at zero elapsed time does not divide
    // by zero: 0.5 MB at that point shows 500 MB/s.
    const double seconds = std::max(std::chrono::duration<double>(now - start_).count(), 1e-3);
    if (size != 0)
      std::fprintf(stderr, "\rqspool: job %u: %.1f of %.1f MB written (%.0f%%), %.2f MB/s   ", job, mb,
                   static_cast<double>(size) / 1e6, 100.0 * static_cast<double>(written) / static_cast<double>(size),
                   mb / seconds);
    else
      std::fprintf(stderr, "\rqspool: job %u: %.1f MB written, %.2f MB/s   ", job, mb, mb / seconds);
    std::fflush(stderr);
    lineOpen_ = true;
  }
  // Ends the progress line before other messages.
  void close() {
    // Ends the open line so that later messages start on a fresh one. A second call prints
    // nothing.
    if (lineOpen_) std::fprintf(stderr, "\n");
    lineOpen_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const bool shown_;
  bool started_ = false;
  bool finished_ = false;
  bool lineOpen_ = false;
  Clock::time_point start_{};
  Clock::time_point drawn_{};
};

// Opens the file to print; only a regular file (or standard input, "-") has an end to print to.
int openSource(const std::string& file, std::unique_ptr<spooler::JobSource>* source, std::uint64_t* size) {
  // Standard input has no known size. Size 0 tells the progress line and the job that the size is
  // unknown.
  if (file == "-") {
    *source = spooler::streamJobSource(stdin);
    *size = 0;
    return kExitOk;
  }
  const DWORD code = spooler::openJobFile(file, source, size);
  // Folders, non-regular files and files of 4 GiB or more are usage errors (exit 2). Every other
  // failure gives exit 1, worded "permission denied" for ERROR_ACCESS_DENIED and "no such file"
  // otherwise.
  switch (code) {
    case ERROR_SUCCESS:
      return kExitOk;
    case ERROR_DIRECTORY:
      return usageError(file + " is a folder; print takes a file");
    case ERROR_BAD_FILE_TYPE:
      return usageError(file + " is not a regular file (a device, pipe or socket has no end to print to; "
                        "use - to print standard input)");
    case ERROR_FILE_TOO_LARGE:
      return usageError(file + " is larger than a job can be (4 GiB less one byte)");
    default:
      std::fprintf(stderr, "qspool: cannot read %s: %s\n", file.c_str(),
                   code == ERROR_ACCESS_DENIED ? "permission denied" : "no such file");
      return kExitInput;
  }
}

// The exit code and message of a job that did not end as sent.
int failedJob(const spooler::PrintOutcome& r, const std::string& port, DWORD stallSeconds) {
  using spooler::PrintStage;
  // Cancellation is tested before the stage, so a Ctrl-C at any stage gives exit 8.
  if (r.code == ERROR_CANCELLED) {
    std::fprintf(stderr, "qspool: job %u cancelled after %llu bytes\n", r.job, static_cast<unsigned long long>(r.written));
    return kExitCancelled;
  }
  switch (r.stage) {
    case PrintStage::Record:
      // At the Record stage, ERROR_INVALID_FUNCTION gives exit 4. Other codes go through
      // spoolerError and give exit 3 or 6.
      if (r.code == ERROR_INVALID_FUNCTION) {
        std::fprintf(stderr, "qspool: the monitor of port %s cannot print (its table lacks port functions)\n",
                     port.c_str());
        return kExitMonitor;
      }
      return spoolerError("starting a job on port " + port, r.code);
    case PrintStage::Queue:
      // ERROR_TIMEOUT while queued means the --wait time ran out with the port still busy, which
      // gives exit 9.
      if (r.code == ERROR_TIMEOUT) {
        std::fprintf(stderr, "qspool: job %u: port %s stayed busy; giving up\n", r.job, port.c_str());
        return kExitPortBusy;
      }
      std::fprintf(stderr, "qspool: job %u: port %s cannot be queued for: %s\n", r.job, port.c_str(),
                   describe(r.code).c_str());
      return kExitSpooler;
    case PrintStage::Start:
      // r.step names the call that failed after the retries, such as OpenPort or StartDocPort.
      std::fprintf(stderr, "qspool: job %u: %s on %s failed: %s\n", r.job, r.step, port.c_str(),
                   describe(r.code).c_str());
      return kExitPrint;
    case PrintStage::Write:
      // A stall adds its own line before the general write failure. ERROR_READ_FAULT counts as an
      // input failure (exit 1) and every other write error as exit 5.
      if (r.stalled)
        std::fprintf(stderr, "qspool: job %u: the printer took no data for %u s\n", r.job,
                     static_cast<unsigned>(stallSeconds));
      std::fprintf(stderr, "qspool: job %u: writing to %s failed after %llu bytes: %s\n", r.job, port.c_str(),
                   static_cast<unsigned long long>(r.written), describe(r.code).c_str());
      return r.code == ERROR_READ_FAULT ? kExitInput : kExitPrint;
    case PrintStage::Report:
      std::fprintf(stderr, "qspool: job %u: %llu bytes went to %s, but the monitor did not report the job as sent\n",
                   r.job, static_cast<unsigned long long>(r.written), port.c_str());
      return kExitNotReported;
    // print only calls this function when the stage is not Done, so this branch is never taken
    // from there; it would return 0.
    case PrintStage::Done:
      break;
  }
  return kExitOk;
}

// Input is parsed and the file opened before any spooler table is read, so bad usage or an
// unreadable file fails first. findPrinter must come before findMonitor because it supplies the
// port when --printer was given.
int print(const std::vector<std::string>& args) {
  PrintRequest request;
  if (int rc = parsePrint(args, &request)) return rc;
  std::unique_ptr<spooler::JobSource> source;
  std::uint64_t size = 0;
  if (int rc = openSource(request.file, &source, &size)) return rc;
  spooler::Printer printer;
  if (int rc = findPrinter(&request, &printer)) return rc;
  std::shared_ptr<const spooler::LoadedMonitor> monitor;
  if (int rc = findMonitor(request.port, &monitor)) return rc;

  spooler::PrintOptions options;
  options.chunk = request.chunk;
  options.waitSeconds = request.waitSeconds;
  options.stallSeconds = request.stallSeconds;
  // When neither option was given, the progress line is shown only while standard error is a
  // terminal.
  JobOutput output(request.progress.value_or(isatty(STDERR_FILENO) != 0));
  // The handlers are in place only around printJob. A Ctrl-C during the lookups ends the process
  // the default way, and the defaults come back once the job is over.
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  const spooler::PrintOutcome r =
      spooler::printJob(monitor->table, printer, request.document, *source, size, options, gCancel, output);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Ends the progress line before the failure or success message is printed.
  output.close();
  if (r.stage != spooler::PrintStage::Done) return failedJob(r, request.port, request.stallSeconds);
  // The rate divides by at least 1 µs, so a job reported as taking 0 s does not divide by zero.
  std::printf("job %u sent to printer \"%s\" on port %s (%llu bytes in %.2f s, %.2f MB/s)\n", r.job,
              printer.name.c_str(), request.port.c_str(), static_cast<unsigned long long>(r.written), r.seconds,
              static_cast<double>(r.written) / 1e6 / std::max(r.seconds, 1e-6));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --root is recognised only as the very first word. It overwrites QUL_ROOT for this process
  // before any command reads the host root.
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
    // This return, like the usage returns before it, skips unloadMonitors. No command has run yet
    // at that point.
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
