/*
 * Implements the spooler's port-monitor entry points by forwarding each to the client library.
 * Each entry point builds a ClientLibrary on its stack, loads the client named from the
 * installation prefix, selects one export, checks it through usable and calls it, so the library
 * is loaded and released on every call. Process-wide state lives in the PortMonitor singleton: the
 * settings, a JobTable from port number to printer name and job id, and a JobPin that keeps a
 * second load of the client from the first StartDocPort until the last EndDocPort. StartDocPort
 * pins and records the job; EndDocPort unpins, reports the job sent to the printer and drops it.
 */
#include "monitor/port_monitor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/ui/messagebox.h"

namespace qul::tarnmon {

// ---- module settings ----------------------------------------------------------

std::string ModuleSettings::clientLibraryName() const {
  // The installation prefix is prepended to a base name chosen by platform family.
  return prefix + (isWindows9x() ? "tarnclient" : "tarnclientnt");
}

// ---- job table -------------------------------------------------------------------

void JobTable::add(DWORD port, const std::string& printerName, DWORD jobId) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = jobs_.find(port);
  // A repeated add of the same job on a port changes nothing; a new job id replaces the entry,
  // with the printer name cut to kMaxPrinterName.
  if (found != jobs_.end() && found->second.jobId == jobId) return;
  jobs_[port] = JobEntry{printerName.substr(0, kMaxPrinterName), jobId};
}

DWORD JobTable::jobId(DWORD port) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = jobs_.find(port);
  // A port with no job answers all bits set (-1 as a DWORD).
  return found == jobs_.end() ? static_cast<DWORD>(-1) : found->second.jobId;
}

std::optional<std::string> JobTable::printerName(DWORD port) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = jobs_.find(port);
  if (found == jobs_.end()) return std::nullopt;
  return found->second.printerName;
}

void JobTable::remove(DWORD port) {
  std::lock_guard<std::mutex> hold(lock_);
  jobs_.erase(port);
}

std::size_t JobTable::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return jobs_.size();
}

// ---- logging -------------------------------------------------------------------------

namespace {

// Writes one line without disturbing the last error a port function leaves
// for the spooler.
__attribute__((format(printf, 2, 3))) void trace(DWORD level, const char* format, ...) {
  // Logging may change the last error, so it is saved before and restored after.
  const DWORD lastError = GetLastError();
  va_list args;
  va_start(args, format);
  Logger::vlog(kComponent, level, format, args);
  va_end(args);
  SetLastError(lastError);
}

Profiler& profiler() {
  // Allocated and never freed, so the profiler stays usable even late in process shutdown.
  static Profiler* instance = new Profiler();   // used until the process ends
  return *instance;
}

// Stamps the profile file with the current date and time, so the timings of
// one job can be told from the next.
void stampProfile() {
  if (!profiler().enabled()) return;
  const DWORD lastError = GetLastError();
  // The file name comes from the local Profiling settings; the stamp is appended, so earlier
  // timings are kept.
  const std::string name = settings::readStringDefault("Profiling", "FileName", "CurentProfile.txt", settings::SCOPE_LOCAL);
  if (std::FILE* file = std::fopen(hostroot::fromWindowsPath(name).c_str(), "a")) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(file, "%s\n", text);
    std::fclose(file);
  }
  SetLastError(lastError);
}

}  // namespace

// ---- job pin --------------------------------------------------------------------------

bool JobPin::control(DWORD operation, DWORD port, const std::string& clientName) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only the first pin, when no port holds a flag, loads the persistent client; its load failure
  // is turned into the last error the spooler sees.
  if (operation == kPin) {
    if (flags_.empty()) {
      persistent_.load(clientName);
      if (persistent_.failure() == ClientLibrary::LoadFailure::kNotFound) {
        trace(LOG_TRACE, "QulPersistanceDllController(): exiting lastError=ERROR_DLL_NOT_FOUND");
        SetLastError(ERROR_DLL_NOT_FOUND);
        return false;
      }
      if (persistent_.failure() == ClientLibrary::LoadFailure::kInitializeFailed) {
        trace(LOG_TRACE, "QulPersistanceDllController(): exiting lastError=ERROR_INVALID_FUNCTION");
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
      }
    }
    // Pinning a port that is already pinned leaves its flag at 1.
    flags_[port] |= 1;
    return true;
  }
  if (operation == kUnpin) {
    auto found = flags_.find(port);
    if (found != flags_.end()) {
      // The toggle clears the flag set by a pin, and the entry is dropped so an empty map means no
      // port is pinned.
      found->second ^= 1;
      if (found->second == 0) flags_.erase(found);
    }
    // The persistent client is freed only once no port remains pinned; an unpin for an unknown
    // port still triggers this check.
    if (flags_.empty()) persistent_.destroy();
    return true;
  }
  // Any other operation is accepted without change.
  return true;
}

bool JobPin::pinned() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Answers for the whole process, not for a port: whether the persistent client is loaded.
  return persistent_.loaded();
}

DWORD JobPin::flag(DWORD port) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = flags_.find(port);
  return found == flags_.end() ? 0 : found->second;
}

// ---- the process-wide monitor ----------------------------------------------------------

PortMonitor::PortMonitor() { settings_.prefix = settings::installationPrefix(); }

PortMonitor& PortMonitor::instance() {
  // Never deleted, so the job table and pin outlive any spooler call that could still arrive.
  static PortMonitor* monitor = new PortMonitor();   // lives as long as the module
  return *monitor;
}

bool QulPersistanceDllController(DWORD operation, DWORD portHandle) {
  PortMonitor& monitor = PortMonitor::instance();
  return monitor.pin().control(operation, portHandle, monitor.settings().clientLibraryName());
}

// ---- forwarding ------------------------------------------------------------------------

namespace {

struct FailureLines {
  const char* notLoaded;
  const char* exportMissing;
};

// Loads the client and selects the export.
void open(ClientLibrary& client, int index) {
  client.load(PortMonitor::instance().settings().clientLibraryName());
  client.select(index);
}

// The selected export, or null after logging why and setting the last error:
// ERROR_DLL_NOT_FOUND when the client is not loaded (also when its Initialize
// failed), ERROR_INVALID_FUNCTION when it lacks the export.
template <typename Fn>
Fn usable(const ClientLibrary& client, const FailureLines& lines) {
  // Not loaded is checked before a missing export, so a failed Initialize reports
  // ERROR_DLL_NOT_FOUND.
  if (!client.loaded()) {
    trace(LOG_TRACE, "%s", lines.notLoaded);
    SetLastError(ERROR_DLL_NOT_FOUND);
    return nullptr;
  }
  if (client.function() == nullptr) {
    trace(LOG_TRACE, "%s", lines.exportMissing);
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  return reinterpret_cast<Fn>(client.function());
}

// Reading from the port always fails, and closing succeeds without calling the client.
BOOL readPortUnsupported(HPORT, BYTE*, DWORD, DWORD*) { return FALSE_; }
BOOL closePortNothingToDo(HPORT) { return TRUE_; }
// Answers one value: the bytes of the port's job the printer acknowledged.
// Other requests are accepted with nothing returned, as before.
BOOL printerDataFromPort(HPORT handle, DWORD controlId, char* valueName, char*, DWORD, char* out, DWORD outSize,
                         DWORD* returned) {
  // Any other value or control id returns success without touching the output buffer.
  if (controlId != 0 || valueName == nullptr || std::strcmp(valueName, kAcknowledgedBytesValue) != 0) {
    return TRUE_;
  }
  // A missing or short buffer gets the needed size back, so the caller can ask again.
  if (out == nullptr || outSize < sizeof(DWORD)) {
    if (returned) *returned = sizeof(DWORD);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE_;
  }
  ClientLibrary client;
  open(client, kAcknowledgedBytes);
  auto acknowledged = usable<AcknowledgedBytesFn>(
      client, {"QulGetPrinterDataFromPort(): exiting lastError=ERROR_DLL_NOT_FOUND",
               "QulGetPrinterDataFromPort(): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (acknowledged == nullptr) return FALSE_;
  DWORD bytes = 0;
  // The client answers an error code; only ERROR_SUCCESS means bytes holds a count.
  const DWORD rc = acknowledged(fromPortHandle(handle), &bytes);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE_;
  }
  // Copied byte by byte because out is a char buffer with no alignment.
  std::memcpy(out, &bytes, sizeof bytes);
  if (returned) *returned = sizeof bytes;
  return TRUE_;
}

void fillTable(MONITOR* monitor) {
  *monitor = MONITOR{};
  monitor->pfnEnumPorts = QulEnumPorts;
  monitor->pfnOpenPort = QulOpenPort;
  monitor->pfnOpenPortEx = nullptr;
  monitor->pfnStartDocPort = QulStartDocPort;
  monitor->pfnWritePort = QulWritePort;
  monitor->pfnReadPort = readPortUnsupported;
  monitor->pfnEndDocPort = QulEndDocPort;
  monitor->pfnClosePort = closePortNothingToDo;
  monitor->pfnAddPort = QulAddPort;
  monitor->pfnConfigurePort = nullptr;
  monitor->pfnDeletePort = QulDeletePort;
  monitor->pfnGetPrinterDataFromPort = printerDataFromPort;
  monitor->pfnSetPortTimeOuts = nullptr;
}

}  // namespace

BOOL initializeMonitorEx(char* /*registryRoot*/, MONITOR* monitor) {
  // The settings are checked before anything is loaded or logged.
  if (!PortMonitor::instance().settings().valid()) {
    // A module whose file name gives no installation prefix cannot work.
    SetLastError(ERROR_DLL_INIT_FAILED);
    return FALSE_;
  }
  if (monitor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  ClientLibrary client;
  // The table is filled before the export is checked, so it is already set even when this returns
  // FALSE.
  open(client, kFullRefresh);
  stampProfile();
  trace(LOG_TRACE, "InitializeMonitorEx:  entering...");
  fillTable(monitor);
  auto refresh = usable<FullRefreshFn>(
      client, {"InitializePrintMonitorEx(): exiting lastError=ERROR_DLL_NOT_FOUND",
               "InitializePrintMonitorEx(): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (refresh == nullptr) return FALSE_;
  refresh(FALSE_);   // the server's device list, without creating spooler ports
  trace(LOG_TRACE, "InitializeMonitorEx():  exiting rc=TRUE");
  return TRUE_;
}

BOOL QulEnumPorts(char* name, DWORD level, BYTE* ports, DWORD bufferSize, DWORD* bytesNeeded,
                  DWORD* countReturned) {
  if (bytesNeeded == nullptr || countReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  // A zero-size buffer gets a fixed 2048-byte estimate without loading the client.
  if (bufferSize == 0) {
    // A first call that only asks for the size: answered without the server.
    *bytesNeeded = 2048;
    *countReturned = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE_;
  }
  trace(LOG_TRACE, "QulEnumPorts level=%u:  entering...", level);
  ClientLibrary client;
  open(client, kEnumPorts);
  auto enumPorts = usable<EnumPortsFn>(client, {"QulEnumPorts[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
                                                "QulEnumPorts[W](): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (enumPorts == nullptr) return FALSE_;
  const BOOL rc = enumPorts(name, level, ports, bufferSize, bytesNeeded, countReturned);
  trace(LOG_TRACE, "QulEnumPorts():  exiting lastError=%d, rc=%d", static_cast<int>(GetLastError()), rc);
  return rc;
}

BOOL QulOpenPort(char* portName, HPORT* handle) {
  ClientLibrary client;
  open(client, kOpenPort);
  trace(LOG_TRACE, "QulOpenPort: entering");
  auto openPort = usable<OpenPortFn>(client, {"QulOpenPort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
                                              "QulOpenPort[W](): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (openPort == nullptr) return FALSE_;
  DWORD port = 0;
  const BOOL rc = openPort(portName, &port);
  // The handle is written only on success, converted from the server's 32-bit port number.
  if (rc && handle != nullptr) *handle = toPortHandle(port);
  trace(LOG_TRACE, "QulOpenPort: exiting rc=%d", rc);
  return rc;
}

BOOL QulWritePort(HPORT handle, BYTE* data, DWORD count, DWORD* bytesWritten) {
  trace(LOG_TRACE, "QulWritePort received %d bytes to write", static_cast<int>(count));
  ClientLibrary client;
  open(client, kWritePort);
  auto writePort = usable<WritePortFn>(client, {"QulWritePort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
                                                "QulWritePort[W](): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (writePort == nullptr) return FALSE_;
  // The client's answer and last error pass straight back to the spooler.
  return writePort(fromPortHandle(handle), data, count, bytesWritten);
}

BOOL QulDeletePort(char* /*serverName*/, HWND /*window*/, char* portName) {
  ClientLibrary client;
  open(client, kDeletePort);
  trace(LOG_TRACE, "QulDeletePort[W](): entering");
  auto deletePort = usable<DeletePortFn>(client, {"QulDeletePort[W](): exiting lastError=ERROR_DLL_NOT_FOUND",
                                                  "QulDeletePort[W](): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (deletePort == nullptr) return FALSE_;
  const BOOL rc = deletePort(portName);
  trace(LOG_TRACE, "QulDeletePort():  exiting rc=%d", rc);
  return rc;
}

BOOL QulStartDocPort(HPORT handle, char* printerName, DWORD jobId, DWORD level, BYTE* docInfo) {
  stampProfile();
  profiler().mark("PM.StartDocPort", Profiler::kStart, GetTickCount());
  profiler().mark("PM.JobTimet", Profiler::kStart, GetTickCount());
  ClientLibrary client;
  open(client, kStartDocPort);
  trace(LOG_TRACE, "QulStartDocPort: entering");
  auto startDocPort =
      usable<StartDocPortFn>(client, {"QulStartDocPort:  exiting lastError=ERROR_DLL_NOT_FOUND",
                                      "QulStartDocPort:  exiting lastError=ERROR_INVALID_FUNCTION"});
  if (startDocPort == nullptr) return FALSE_;
  const DWORD port = fromPortHandle(handle);
  // The pin is taken before the client starts the document, so the persistent client is loaded
  // while the job runs; a failed pin leaves the last error that control set.
  if (!QulPersistanceDllController(JobPin::kPin, port)) {
    trace(LOG_TRACE, "QulStartDocPort[W](): exiting rc=FALSE");
    return FALSE_;
  }
  const BOOL rc = startDocPort(port, printerName, jobId, level, docInfo);
  trace(LOG_TRACE, "QulStartDocPort: exiting rc=%d", rc);
  profiler().mark("PM.StartDocPort", Profiler::kStop, GetTickCount());
  // The pin and the job stay whatever the client answered: the spooler retries
  // a start that failed and ends the job with EndDocPort.
  PortMonitor::instance().jobs().add(port, printerName != nullptr ? printerName : "", jobId);
  return rc;
}

namespace {

// Tells the spooler that the port's job has gone to the printer.
void reportSentToPrinter(DWORD port) {
  JobTable& jobs = PortMonitor::instance().jobs();
  const std::optional<std::string> printerName = jobs.printerName(port);
  PRINTER_DEFAULTS defaults;
  defaults.DesiredAccess = PRINTER_ACCESS_USE;
  HANDLE printer = nullptr;
  // With no job recorded for the port, a null printer name goes to OpenPrinter.
  if (!OpenPrinter(printerName ? printerName->c_str() : nullptr, &printer, &defaults)) {
    trace(LOG_ERROR, "QulEndDocPort(): Error calling OpenPrinter: %d", static_cast<int>(GetLastError()));
    return;
  }
  // A port missing from the table yields -1 here.
  const DWORD jobId = jobs.jobId(port);
  trace(LOG_ERROR, "QulEndDocPort(): JobID: %d, PrinterName: %s", static_cast<int>(jobId), printerName->c_str());
  if (!SetJob(printer, jobId, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER))
    trace(LOG_ERROR, "QulEndDocPort(): Error calling SetJob: %d", static_cast<int>(GetLastError()));
  ClosePrinter(printer);
}

}  // namespace

BOOL QulEndDocPort(HPORT handle) {
  ClientLibrary client;
  open(client, kEndDocPort);
  trace(LOG_TRACE, "QulEndDocPort(): entering");
  auto endDocPort = usable<EndDocPortFn>(client, {"QulEndDocPort(): exiting lastError=ERROR_DLL_NOT_FOUND",
                                                  "QulEndDocPort(): exiting lastError=ERROR_INVALID_FUNCTION"});
  if (endDocPort == nullptr) return FALSE_;
  const DWORD port = fromPortHandle(handle);
  // Unpinning comes before the client's EndDocPort; when it is the last pin, the persistent client
  // is released.
  if (!QulPersistanceDllController(JobPin::kUnpin, port)) {
    trace(LOG_TRACE, "QulEndDocPort(): exiting rc=FALSE");
    return FALSE_;
  }
  // The client's answer is only logged; the function returns TRUE whatever it was.
  const BOOL rc = endDocPort(port);
  reportSentToPrinter(port);
  trace(LOG_TRACE, "QulEndDocPort: exiting rc=%d", rc);
  // The entry is removed only after reportSentToPrinter, which reads the printer name and job id
  // from it.
  PortMonitor::instance().jobs().remove(port);
  profiler().mark("PM.JobTimet", Profiler::kStop, GetTickCount());
  return TRUE_;
}

// ---- adding a port: the configuration utility --------------------------------------

namespace {

// The configuration utility: the "ConfigUtility" setting of the "PortMonitor"
// key when present, else prefix + "cfg.exe" in the system directory.
std::string configUtility(const std::string& prefix) {
  std::string program = settings::readString("PortMonitor", "ConfigUtility", settings::SCOPE_LOCAL);
  // Without the setting, the utility is prefix + "cfg.exe" in the system directory.
  if (program.empty()) program = GetSystemDirectory() + "\\" + prefix + "cfg.exe";
  return program;
}

BOOL failWithBox(const char* text) {
  // The message box may change the last error, so it is saved and restored around the box.
  const DWORD lastError = GetLastError();
  MessageBox(text, "ERROR", MB_OK);
  SetLastError(lastError);
  return FALSE_;
}

}  // namespace

BOOL QulAddPort(char* /*serverName*/, HWND /*window*/, char* /*monitorName*/) {
  trace(LOG_TRACE, "QulAddPort[W]()(): entering");
  const std::string prefix = PortMonitor::instance().settings().prefix;
  // The utility may look for this event; the monitor only holds it while the utility runs.
  HANDLE event = CreateEvent(true, false, (prefix + "cfg").c_str());
  if (event == nullptr)
    return failWithBox("Failed to create event in PortMon trying to start config. utility in addports");
  // The program path is quoted: the system directory may contain spaces.
  const std::string commandLine = ArgvToCommandLine({configUtility(prefix)}) + " /noaddport";
  STARTUPINFO startup;
  PROCESS_INFORMATION process;
  if (!CreateProcess(nullptr, commandLine, DETACHED_PROCESS, nullptr, &startup, &process)) {
    // The error is saved before CloseHandle, which could overwrite it.
    const DWORD lastError = GetLastError();
    CloseHandle(event);
    SetLastError(lastError);
    return failWithBox("Problem starting configuration utility");
  }
  // The utility is a dialog a person works through: its end is waited for.
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // The event is closed only after the utility has ended, so it exists for the utility's whole
  // run.
  if (!CloseHandle(event)) return failWithBox("Unable to Wait for configuration utility.   Error in Closing Handle");
  trace(LOG_TRACE, "QulAddPort[W](): exiting rc=TRUE");
  return TRUE_;
}

}  // namespace qul::tarnmon
