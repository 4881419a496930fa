// The print spooler's port monitor for the network printers. It keeps no port
// state of its own: every port call loads the client library, forwards to the
// export of the same name and frees the library again. Two tables carry a job
// across calls: the job pin (one extra load of the client from a port's
// StartDocPort to its EndDocPort, so the server binding survives the job) and
// the job table (the spooler's printer name and job id of each port, so that
// EndDocPort can report the job as sent to the printer).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "monitor/client_library.h"
#include "platform/spooler/spooler.h"

namespace qul::tarnmon {

constexpr const char* kComponent = "PassThruPortMon";
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
// Longest printer name the job table keeps (plus its terminating zero).
constexpr std::size_t kMaxPrinterName = 259;

// Settings of the loaded module: its installation prefix (the first four
// characters, lower-cased, of its file name) and from it the client library's
// name: prefix + "tarnclient" on the Windows 9x line, prefix + "tarnclientnt"
// elsewhere, without directory or extension so the library search applies.
struct ModuleSettings {
  std::string prefix;
  bool valid() const { return prefix.size() == 4; }
  std::string clientLibraryName() const;
};

// One port's spooler job.
struct JobEntry {
  std::string printerName;
  DWORD jobId = 0;
};

// Port handle -> spooler job, under its own lock.
class JobTable {
 public:
  // Records the job unless the port already has an entry for the same job. A
  // port whose entry names another job gets the new one: the spooler starts a
  // port's next job only after the last, so an older entry belongs to a job
  // that never reached EndDocPort and would report the wrong job.
  void add(DWORD port, const std::string& printerName, DWORD jobId);
  // -1 when the port has no entry.
  DWORD jobId(DWORD port) const;
  std::optional<std::string> printerName(DWORD port) const;
  void remove(DWORD port);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<DWORD, JobEntry> jobs_;
};

// The persistent load of the client and the ports that hold it.
class JobPin {
 public:
  enum Operation : DWORD { kPin = 0, kUnpin = 1 };
  // Pin: loads the client when no port holds it yet (false with
  // ERROR_DLL_NOT_FOUND or ERROR_INVALID_FUNCTION when it cannot), then marks
  // the port. Unpin: toggles the port's mark, forgets the port when its flag
  // becomes 0 and frees the client when no port is left. Other operations: true.
  bool control(DWORD operation, DWORD port, const std::string& clientName);
  bool pinned() const;
  // The port's flag word, 0 when it holds no pin.
  DWORD flag(DWORD port) const;

 private:
  mutable std::mutex lock_;
  ClientLibrary persistent_;
  std::map<DWORD, DWORD> flags_;
};

// The process-wide monitor: module settings, job pin and job table.
class PortMonitor {
 public:
  static PortMonitor& instance();
  // Settings are taken from the module that contains this code on first use;
  // tests set them instead.
  ModuleSettings& settings() { return settings_; }
  JobPin& pin() { return pin_; }
  JobTable& jobs() { return jobs_; }

 private:
  PortMonitor();
  ModuleSettings settings_;
  JobPin pin_;
  JobTable jobs_;
};

// ---- the spooler's entries ---------------------------------------------------
BOOL initializeMonitorEx(char* registryRoot, MONITOR* monitor);
BOOL QulEnumPorts(char* name, DWORD level, BYTE* ports, DWORD bufferSize, DWORD* bytesNeeded, DWORD* countReturned);
BOOL QulOpenPort(char* portName, HPORT* handle);
BOOL QulStartDocPort(HPORT handle, char* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
BOOL QulWritePort(HPORT handle, BYTE* data, DWORD count, DWORD* bytesWritten);
BOOL QulEndDocPort(HPORT handle);
BOOL QulAddPort(char* serverName, HWND window, char* monitorName);
BOOL QulDeletePort(char* serverName, HWND window, char* portName);
bool QulPersistanceDllController(DWORD operation, DWORD portHandle);

// The monitor's port handle for the server's 32-bit port number, and back.
inline HPORT toPortHandle(DWORD port) { return reinterpret_cast<HPORT>(static_cast<std::uintptr_t>(port)); }
inline DWORD fromPortHandle(HPORT handle) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle)); }

}  // namespace qul::tarnmon
