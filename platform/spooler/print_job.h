// Printing one raw job through a port monitor, as the spooler does: the job is
// recorded in the job table, waits for its port (one job at a time per port,
// across every process of the host root), and the monitor gets OpenPort,
// StartDocPort, WritePort piece by piece, EndDocPort and ClosePort. The job
// table follows the job: the bytes the port has taken, and how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler/spooler.h"

namespace qul::spooler {

// Where a job's data comes from.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // Up to `size` bytes into `buffer`; *got 0 at the end. ERROR_READ_FAULT when reading fails.
  virtual DWORD read(BYTE* buffer, std::size_t size, std::size_t* got) = 0;
};

// The largest job the table can record: its sizes are 32-bit numbers.
constexpr std::uint64_t kMaxJobSize = 0xFFFFFFFFull;

// Opens a file to print and gives its size. Only a regular file has an end
// and a size to print: ERROR_DIRECTORY (267) for a folder, ERROR_BAD_FILE_TYPE
// (222) for a device, pipe or socket, ERROR_FILE_TOO_LARGE (223) for a file
// larger than kMaxJobSize; ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND or
// ERROR_ACCESS_DENIED when it cannot be opened.
DWORD openJobFile(const std::string& path, std::unique_ptr<JobSource>* out, std::uint64_t* size);
// A stream the caller owns and closes (standard input); its size is not known.
std::unique_ptr<JobSource> streamJobSource(std::FILE* stream);

struct PrintOptions {
  std::size_t chunk = 65536;       // bytes per WritePort
  DWORD waitSeconds = 600;         // for a port busy with another job
  DWORD stallSeconds = 60;         // a port that takes nothing this long fails the job
  DWORD firstRetryMs = 250;        // a failed start is tried again, twice as late each time
};

// A failed OpenPort or StartDocPort is tried this often in all, as a spooler retries.
constexpr int kStartAttempts = 5;

// What the job does, for the caller to show. Every call comes from the
// thread that runs printJob.
class PrintObserver {
 public:
  virtual ~PrintObserver() = default;
  virtual void waitingForPort(DWORD /*job*/, const std::string& /*port*/) {}
  // A start step ("OpenPort" or "StartDocPort") failed; `attempt` of kStartAttempts comes next.
  virtual void retrying(DWORD /*job*/, const char* /*step*/, DWORD /*code*/, int /*attempt*/) {}
  // Bytes the port has taken so far, of `size` (0 when not known).
  virtual void progress(DWORD /*job*/, std::uint64_t /*written*/, std::uint64_t /*size*/) {}
  virtual void endDocFailed(DWORD /*job*/, DWORD /*code*/) {}
};

// Where a job stopped.
enum class PrintStage {
  Record,   // the job could not be recorded in the table
  Queue,    // waiting for the port (ERROR_TIMEOUT: it stayed busy)
  Start,    // OpenPort or StartDocPort (`step` says which)
  Write,    // WritePort or reading the source (ERROR_READ_FAULT)
  Report,   // the data went out but the monitor did not report the job as sent
  Done,
};

struct PrintOutcome {
  DWORD job = 0;
  DWORD code = ERROR_SUCCESS;   // ERROR_CANCELLED when `cancel` stopped it
  PrintStage stage = PrintStage::Record;
  const char* step = "";        // the failed start step
  bool stalled = false;         // the port took nothing for stallSeconds
  // Bytes the printer acknowledged, when the monitor answers kAcknowledgedBytesValue;
  // otherwise (and for a job that ended as sent) the bytes the port took.
  std::uint64_t written = 0;
  double seconds = 0;           // from OpenPort until EndDocPort returned
};

// Prints `source` (of `size` bytes, 0 when not known) on `printer` through
// the monitor's port functions. The job ends in the table as sent to the
// printer (by the monitor's report), deleted (cancelled) or in error, with the
// bytes the printer acknowledged (see PrintOutcome::written). `cancel` is polled; a cancelled job still gets
// EndDocPort and ClosePort. The monitor needs OpenPort, StartDocPort,
// WritePort and EndDocPort (ERROR_INVALID_FUNCTION otherwise).
PrintOutcome printJob(const MONITOR& monitor, const Printer& printer, const std::string& document, JobSource& source,
                      std::uint64_t size, const PrintOptions& options, const std::atomic<bool>& cancel,
                      PrintObserver& observer);

// A monitor that could not be asked for its ports.
struct MonitorFailure {
  std::string monitor;
  std::string library;   // its "Driver" value
  DWORD code = 0;
  bool started = false;  // started, but its EnumPorts failed
};

// The started monitor that lists `port`. A monitor that fails is asked again
// a few times, 0.3 s apart (its server may be ending just then, and the next
// call starts a new one). ERROR_SUCCESS; ERROR_UNKNOWN_PORT when no monitor
// lists it and none failed; ERROR_DLL_NOT_FOUND when some monitor failed
// (`failures` says which and why); or the registry's error.
DWORD findPortMonitor(const std::string& port, std::shared_ptr<const LoadedMonitor>* out,
                      std::vector<MonitorFailure>* failures);

// The first printer recorded on `port`; ERROR_INVALID_PRINTER_NAME when none.
DWORD printerOnPort(const std::string& port, Printer* out);

}  // namespace qul::spooler
