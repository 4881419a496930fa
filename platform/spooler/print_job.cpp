// One raw job through a port monitor, in the spooler's order.
#include "platform/spooler/print_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/sync/sync.h"

namespace qul::spooler {

namespace {

using Clock = std::chrono::steady_clock;

class FileSource : public JobSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  DWORD read(BYTE* buffer, std::size_t size, std::size_t* got) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return ERROR_SUCCESS;
      }
      if (errno != EINTR) return ERROR_READ_FAULT;
    }
  }

 private:
  const int fd_;
};

class StreamSource : public JobSource {
 public:
  explicit StreamSource(std::FILE* stream) : stream_(stream) {}
  DWORD read(BYTE* buffer, std::size_t size, std::size_t* got) override {
    *got = std::fread(buffer, 1, size, stream_);
    return *got == 0 && std::ferror(stream_) ? ERROR_READ_FAULT : ERROR_SUCCESS;
  }

 private:
  std::FILE* const stream_;
};

DWORD errnoCode(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENXIO:   // a socket, or a device without its driver
    case ENODEV:
      return ERROR_BAD_FILE_TYPE;
    default:
      return ERROR_OPEN_FAILED;
  }
}

// One job at a time per port, across every process of the host root, as a
// spooler's port queue: the job holds the port's named mutex from OpenPort to
// ClosePort. A holder that died hands the port on (the wait is then abandoned).
class PortTurn {
 public:
  PortTurn() = default;
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;
  ~PortTurn() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  // ERROR_SUCCESS once the port is this job's; ERROR_TIMEOUT, ERROR_CANCELLED or the error.
  DWORD wait(const std::string& port, DWORD job, DWORD seconds, const std::atomic<bool>& cancel,
             PrintObserver& observer) {
    std::string name = "qspool port " + port;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    mutex_ = CreateMutex(false, name.c_str());
    if (mutex_ == nullptr) return GetLastError();
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    bool told = false;
    for (;;) {
      const DWORD result = WaitForSingleObject(mutex_, 200);
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        owned_ = true;
        return ERROR_SUCCESS;
      }
      if (result != WAIT_TIMEOUT) return GetLastError();
      if (cancel) return ERROR_CANCELLED;
      if (Clock::now() >= deadline) return ERROR_TIMEOUT;
      if (!told) {
        observer.waitingForPort(job, port);
        told = true;
      }
    }
  }

 private:
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

// Runs one job from the moment it is recorded; the table is kept current.
class JobRun {
 public:
  JobRun(const MONITOR& monitor, const Printer& printer, JobSource& source, std::uint64_t size,
         const PrintOptions& options, const std::atomic<bool>& cancel, PrintObserver& observer, PrintOutcome& out)
      : monitor_(monitor), printer_(printer), source_(source), size_(size), options_(options), cancel_(cancel),
        observer_(observer), out_(out) {}

  void run(const std::string& document) {
    std::string printerName = printer_.name;
    DOC_INFO_2 info{};
    info.pDocName = const_cast<char*>(document.c_str());
    info.pDatatype = const_cast<char*>("RAW");
    info.dwMode = DI_MODE_RAW;
    info.JobId = out_.job;
    HPORT port = nullptr;
    const auto start = Clock::now();
    if (!startOnPort(printerName, &info, &port)) {
      out_.stage = PrintStage::Start;
      updateJobStatus(out_.job, JOB_STATUS_ERROR, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
      return;
    }
    out_.stage = PrintStage::Write;
    out_.code = send(port);
    // Asked before EndDocPort: the job's count ends with the job's binding.
    out_.written = delivered(port);
    const bool ended = monitor_.pfnEndDocPort(port);
    if (!ended) observer_.endDocFailed(out_.job, GetLastError());
    // A job that ends without a fault was taken by the printer whole.
    if (out_.code == ERROR_SUCCESS && ended) out_.written = taken_;
    observer_.progress(out_.job, out_.written, size_);
    out_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (monitor_.pfnClosePort) monitor_.pfnClosePort(port);
    setJobProgress(out_.job, static_cast<DWORD>(size_ ? size_ : out_.written), static_cast<DWORD>(out_.written));
    finish();
  }

 private:
  // Opens the port and starts the job there. As a spooler does, a start that
  // fails is tried again a few times, a little later each time (the server may
  // be ending just as the job reaches it); each failed try is ended with
  // EndDocPort and ClosePort, so the monitor holds nothing in between.
  bool startOnPort(std::string& printerName, DOC_INFO_2* info, HPORT* port) {
    std::string portName = printer_.port;
    DWORD delayMs = options_.firstRetryMs;
    for (int attempt = 1;; ++attempt) {
      out_.step = "OpenPort";
      *port = nullptr;
      if (!monitor_.pfnOpenPort(portName.data(), port)) {
        out_.code = GetLastError();
      } else {
        out_.step = "StartDocPort";
        if (monitor_.pfnStartDocPort(*port, printerName.data(), out_.job, 2, reinterpret_cast<BYTE*>(info)))
          return true;
        out_.code = GetLastError();
        monitor_.pfnEndDocPort(*port);
        if (monitor_.pfnClosePort) monitor_.pfnClosePort(*port);
        // Ending the try may have reported the job as sent; it is not.
        updateJobStatus(out_.job, JOB_STATUS_PRINTING, JOB_STATUS_COMPLETE);
      }
      if (cancel_) out_.code = ERROR_CANCELLED;
      if (attempt == kStartAttempts || cancel_) return false;
      observer_.retrying(out_.job, out_.step, out_.code, attempt + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      delayMs *= 2;
    }
  }

  // One WritePort call until the port takes something; ERROR_SUCCESS with
  // *taken > 0, or the failure. A port that takes nothing for stallSeconds
  // fails the job with ERROR_WRITE_FAULT: the device reports an undelivered
  // write as "0 bytes written", not as an error.
  DWORD writeSome(HPORT port, BYTE* data, std::size_t size, std::size_t* taken) {
    const auto since = Clock::now();
    for (;;) {
      if (cancel_) return ERROR_CANCELLED;
      DWORD written = 0;
      SetLastError(ERROR_SUCCESS);
      if (!monitor_.pfnWritePort(port, data, static_cast<DWORD>(size), &written)) {
        const DWORD code = GetLastError();
        return code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT;
      }
      if (written > 0) {
        *taken = std::min<std::size_t>(written, size);
        return ERROR_SUCCESS;
      }
      if (Clock::now() - since >= std::chrono::seconds(options_.stallSeconds)) {
        out_.stalled = true;
        return ERROR_WRITE_FAULT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The bytes of the job the printer acknowledged, asked of the monitor; the
  // bytes the port took when the monitor cannot tell (it answers nothing, or
  // the query fails: the figure then stays the port's for the rest of the job).
  std::uint64_t delivered(HPORT port) {
    if (!asksDelivery_) return taken_;
    DWORD bytes = 0;
    DWORD returned = 0;
    if (monitor_.pfnGetPrinterDataFromPort == nullptr ||
        !monitor_.pfnGetPrinterDataFromPort(port, 0, const_cast<char*>(kAcknowledgedBytesValue), nullptr, 0,
                                            reinterpret_cast<char*>(&bytes), sizeof bytes, &returned) ||
        returned != sizeof bytes) {
      asksDelivery_ = false;
      return taken_;
    }
    return bytes;
  }

  // Sends the source through WritePort; ERROR_SUCCESS, ERROR_CANCELLED, ERROR_READ_FAULT or the port's error.
  DWORD send(HPORT port) {
    std::vector<BYTE> buffer(options_.chunk);
    // Others follow the job in the table: the first bytes taken at once, then
    // at most once a second (each write is durable).
    auto lastRecord = Clock::now();
    bool recorded = false;
    for (;;) {
      if (cancel_) return ERROR_CANCELLED;
      std::size_t got = 0;
      if (DWORD code = source_.read(buffer.data(), buffer.size(), &got)) return code;
      if (got == 0) return ERROR_SUCCESS;
      for (std::size_t offset = 0; offset < got;) {
        std::size_t taken = 0;
        if (DWORD code = writeSome(port, buffer.data() + offset, got - offset, &taken)) return code;
        offset += taken;
        taken_ += taken;
        if (!asksDelivery_) out_.written = taken_;
        if (!recorded || Clock::now() - lastRecord >= std::chrono::seconds(1)) {
          out_.written = delivered(port);
          setJobProgress(out_.job, static_cast<DWORD>(size_), static_cast<DWORD>(out_.written));
          lastRecord = Clock::now();
          recorded = true;
        }
        observer_.progress(out_.job, out_.written, size_);
      }
    }
  }

  // The job's end in the table.
  void finish() {
    if (out_.code == ERROR_CANCELLED) {
      updateJobStatus(out_.job, JOB_STATUS_DELETED, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
      return;
    }
    if (out_.code != ERROR_SUCCESS) {
      updateJobStatus(out_.job, JOB_STATUS_ERROR, JOB_STATUS_PRINTING | JOB_STATUS_COMPLETE);
      return;
    }
    Job record;
    if (getJob(out_.job, &record) != ERROR_SUCCESS || (record.status & JOB_STATUS_COMPLETE) == 0) {
      updateJobStatus(out_.job, 0, JOB_STATUS_PRINTING);
      out_.stage = PrintStage::Report;
      return;
    }
    out_.stage = PrintStage::Done;
  }

  const MONITOR& monitor_;
  const Printer& printer_;
  JobSource& source_;
  const std::uint64_t size_;
  const PrintOptions& options_;
  const std::atomic<bool>& cancel_;
  PrintObserver& observer_;
  PrintOutcome& out_;
  std::uint64_t taken_ = 0;     // bytes the port took
  bool asksDelivery_ = true;    // the monitor answers the acknowledged count
};

}  // namespace

DWORD openJobFile(const std::string& path, std::unique_ptr<JobSource>* out, std::uint64_t* size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == EISDIR ? ERROR_DIRECTORY : errnoCode(errno);
  struct stat info {};
  DWORD code = ERROR_SUCCESS;
  if (fstat(fd, &info) != 0) {
    code = ERROR_OPEN_FAILED;
  } else if (S_ISDIR(info.st_mode)) {
    code = ERROR_DIRECTORY;
  } else if (!S_ISREG(info.st_mode)) {
    code = ERROR_BAD_FILE_TYPE;
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxJobSize) {
    code = ERROR_FILE_TOO_LARGE;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    code = ERROR_OPEN_FAILED;
  }
  if (code != ERROR_SUCCESS) {
    close(fd);
    return code;
  }
  *size = static_cast<std::uint64_t>(info.st_size);
  *out = std::make_unique<FileSource>(fd);
  return ERROR_SUCCESS;
}

std::unique_ptr<JobSource> streamJobSource(std::FILE* stream) { return std::make_unique<StreamSource>(stream); }

PrintOutcome printJob(const MONITOR& monitor, const Printer& printer, const std::string& document, JobSource& source,
                      std::uint64_t size, const PrintOptions& options, const std::atomic<bool>& cancel,
                      PrintObserver& observer) {
  PrintOutcome out;
  if (!monitor.pfnOpenPort || !monitor.pfnStartDocPort || !monitor.pfnWritePort || !monitor.pfnEndDocPort) {
    out.code = ERROR_INVALID_FUNCTION;
    return out;
  }
  if (size > kMaxJobSize || options.chunk == 0 || options.chunk > 0xFFFFFFFFu) {
    out.code = ERROR_INVALID_PARAMETER;
    return out;
  }
  HANDLE printerHandle = nullptr;
  if (!OpenPrinter(printer.name.c_str(), &printerHandle, nullptr)) {
    out.code = GetLastError();
    return out;
  }
  DOC_INFO_1 doc{};
  doc.pDocName = const_cast<char*>(document.c_str());
  doc.pDatatype = const_cast<char*>("RAW");
  out.job = StartDocPrinter(printerHandle, 1, reinterpret_cast<BYTE*>(&doc));
  const DWORD startError = GetLastError();
  ClosePrinter(printerHandle);
  if (out.job == 0) {
    out.code = startError;
    return out;
  }
  setJobProgress(out.job, static_cast<DWORD>(size), 0);

  out.stage = PrintStage::Queue;
  PortTurn turn;
  out.code = turn.wait(printer.port, out.job, options.waitSeconds, cancel, observer);
  if (out.code != ERROR_SUCCESS) {
    updateJobStatus(out.job, out.code == ERROR_CANCELLED ? JOB_STATUS_DELETED : JOB_STATUS_ERROR,
                    JOB_STATUS_SPOOLING);
    return out;
  }
  updateJobStatus(out.job, JOB_STATUS_PRINTING, JOB_STATUS_SPOOLING);
  JobRun(monitor, printer, source, size, options, cancel, observer, out).run(document);
  return out;
}

namespace {

// One look for the monitor that lists the port.
DWORD lookForPort(const std::string& port, std::shared_ptr<const LoadedMonitor>* out,
                  std::vector<MonitorFailure>* failures) {
  failures->clear();
  std::vector<std::string> names;
  if (DWORD code = listMonitors(&names)) return code;
  for (const std::string& name : names) {
    MonitorFailure failure{name, "", 0, false};
    registry::getString(HKEY_LOCAL_MACHINE, std::string(kMonitorsKey) + "\\" + name, "Driver", &failure.library);
    std::shared_ptr<const LoadedMonitor> monitor;
    if ((failure.code = loadMonitor(name, &monitor)) != ERROR_SUCCESS) {
      failures->push_back(failure);
      continue;
    }
    std::vector<Port> ports;
    if ((failure.code = portsOfMonitor(name, 1, &ports)) != ERROR_SUCCESS) {
      failure.started = true;
      failures->push_back(failure);
      continue;
    }
    for (const Port& p : ports) {
      if (p.name == port) {
        *out = monitor;
        return ERROR_SUCCESS;
      }
    }
  }
  return failures->empty() ? ERROR_UNKNOWN_PORT : ERROR_DLL_NOT_FOUND;
}

constexpr int kLookupAttempts = 3;

}  // namespace

DWORD findPortMonitor(const std::string& port, std::shared_ptr<const LoadedMonitor>* out,
                      std::vector<MonitorFailure>* failures) {
  for (int attempt = 1;; ++attempt) {
    const DWORD code = lookForPort(port, out, failures);
    if (code != ERROR_DLL_NOT_FOUND || attempt == kLookupAttempts) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

DWORD printerOnPort(const std::string& port, Printer* out) {
  std::vector<Printer> printers;
  if (DWORD code = listPrinters(&printers)) return code;
  for (const Printer& p : printers) {
    if (p.port == port) {
      *out = p;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PRINTER_NAME;
}

}  // namespace qul::spooler
