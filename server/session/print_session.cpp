/*
 * Passes one print job's calls to the device filed under the session's port handle, and keeps the
 * table of sessions keyed by port handle. startSession, doSession and endSession each fetch the
 * device again through store_.get instead of holding it. startSession and endSession work as a
 * pair through startJobSuppressed_: a non-raw spooler job skips the device at its start and, when
 * the spooler also ends it, at its end. The table files sessions under a mutex and hands out one
 * shared placeholder for ports without a job.
 */
#include "server/session/print_session.h"

#include <cstdio>

#include "common/log/logger.h"

namespace qul::session {

namespace {
constexpr const char* kLog = "PrintSession";
}

// The base operations do nothing and answer 0; doSession leaves *written untouched, so the
// placeholder reports no count.
DWORD Session::startSession(DWORD, DWORD) { return 0; }
DWORD Session::endSession(DWORD) { return 0; }
DWORD Session::doSession(const BYTE*, DWORD, DWORD*) { return 0; }

PrintSession::PrintSession(devices::DeviceStore& store, DWORD portHandle, const std::string& printerName, DWORD spoolerJobId,
                           const std::string& documentName)
    : store_(store),
      portHandle_(portHandle),
      spoolerJobId_(spoolerJobId),
      printerName_(printerName),
      documentName_(documentName) {
  Logger::log(kLog, LOG_TRACE, "construction PortHandle=%u spoolerJobID=%u", static_cast<unsigned>(portHandle_),
              static_cast<unsigned>(spoolerJobId_));
}

DWORD PrintSession::startSession(DWORD fromSpooler, DWORD raw) {
  Logger::log(kLog, LOG_TRACE, "startSession entry PortHandle=%u fromSpooler=%u rawJob=%u",
              static_cast<unsigned>(portHandle_), static_cast<unsigned>(fromSpooler), static_cast<unsigned>(raw));
  DWORD rc = 0;
  // Any job not from the spooler, and any raw spooler job, opens and starts the device;
  // fromSpooler=1 with raw=0 takes the else branch.
  if (!fromSpooler || raw) {
    Logger::log(kLog, LOG_INFO, "startSession call device::openPort");
    rc = store_.get(portHandle_)->openPort();
    Logger::log(kLog, LOG_INFO, "startSession call device::startPrint");
    // startPrint runs only after openPort answered 0, so a failed open is returned as it is:
    // openPort answering 1168 makes startSession return 1168, and startPrint is never called.
    if (rc == 0) rc = store_.get(portHandle_)->startPrint();
  } else {
    // A spooler job that is not raw: the device is neither opened nor told
    // that a job starts; its data is only passed on.
    Logger::log(kLog, LOG_INFO, "startSession startJob suppressed");
    startJobSuppressed_ = true;
  }
  Logger::log(kLog, LOG_TRACE, "startSession exit rc=%u PortHandle=%u", static_cast<unsigned>(rc),
              static_cast<unsigned>(portHandle_));
  return rc;
}

DWORD PrintSession::endSession(DWORD fromSpooler) {
  Logger::log(kLog, LOG_TRACE, "endSession entry PortHandle=%u jobID=%u", static_cast<unsigned>(portHandle_),
              static_cast<unsigned>(spoolerJobId_));
  DWORD rc = 0;
  // Only a spooler-ended session whose start was suppressed skips the device, and the flag is
  // cleared, so a second spooler endSession would reach stopPrint and closePort.
  if (fromSpooler && startJobSuppressed_) {
    startJobSuppressed_ = false;
  } else {
    // One lookup serves both calls, so stopPrint and closePort reach the same device, and
    // closePort runs even when stopPrint fails.
    auto device = store_.get(portHandle_);
    const DWORD stopped = device->stopPrint();
    rc = device->closePort();
    // A job whose data did not all reach the printer (its connection was
    // lost) fails at its end, even when every write had been taken.
    if (rc == ERROR_SUCCESS && stopped == ERROR_WRITE_FAULT) rc = stopped;
  }
  Logger::log(kLog, LOG_TRACE, "endSession exit rc=%u PortHandle=%u", static_cast<unsigned>(rc),
              static_cast<unsigned>(portHandle_));
  return rc;
}

DWORD PrintSession::doSession(const BYTE* data, DWORD count, DWORD* written) {
  Logger::log(kLog, LOG_TRACE, "doSession entry PortHandle=%u cbData=%u", static_cast<unsigned>(portHandle_),
              static_cast<unsigned>(count));
  // written goes to the device as it is; the null check in the log below only covers the log's own
  // read.
  DWORD rc = store_.get(portHandle_)->write(data, count, written);
  Logger::log(kLog, LOG_TRACE, "doSession exit rc=%u PortHandle=%u written=%u", static_cast<unsigned>(rc),
              static_cast<unsigned>(portHandle_), static_cast<unsigned>(written ? *written : 0));
  return rc;
}

std::string PrintSession::describe() const {
  char text[512];
  // %4u pads the handle to four columns, so handle 5 gives "PrintSession:    5  PrintObject:
  // Printer\r\n"; snprintf cuts a longer text at 511 characters.
  std::snprintf(text, sizeof text, "PrintSession: %4u  PrintObject: %s\r\n", static_cast<unsigned>(portHandle_),
                printerName_.c_str());
  return text;
}

void PrintSessionTable::add(std::shared_ptr<Session> session) {
  // A null session is ignored rather than filed.
  if (!session) return;
  // replaced is declared before guard and so is destroyed after the lock is released: the old
  // session's destructor never runs under lock_.
  std::shared_ptr<Session> replaced;   // dropped after the lock
  std::lock_guard<std::mutex> guard(lock_);
  // operator[] creates an empty slot for a new handle, so add both inserts and replaces.
  auto& slot = sessions_[session->portHandle()];
  replaced = std::move(slot);
  slot = std::move(session);
}

void PrintSessionTable::remove(DWORD portHandle) {
  // Declared before guard for the same reason as in add: the session is released after the lock.
  std::shared_ptr<Session> removed;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(portHandle);
  // Removing a handle that is not filed does nothing, so a repeated remove has no effect.
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
}

std::shared_ptr<Session> PrintSessionTable::find(DWORD portHandle) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(portHandle);
  // A handle without a session yields the shared placeholder, so callers never get null.
  return it == sessions_.end() ? placeholder_ : it->second;
}

std::size_t PrintSessionTable::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

}  // namespace qul::session
