/*
 * Runs one call object on a new thread, waits up to the call limit, and turns the outcome into an
 * application result code. A call that never started or did not finish maps to 170. A failed
 * HRESULT maps to its low 16 bits. Otherwise the call's own status is returned.
 */
#include "client/worker_call.h"

#include <cstdlib>

#include "common/log/logger.h"

namespace qul::tarn {

DWORD callLimitMs() {
  if (const char* text = std::getenv("QUL_TARNCLIENT_CALL_MS")) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(text, &end, 10);
    // Only a fully numeric value counts; "500" gives 500 ms, while "", "5s" or "abc" fall back to
    // the default.
    if (end != text && *end == '\0') return static_cast<DWORD>(ms);
  }
  return kCallLimitMs;
}

DWORD CallObject::run() {
  TarnComponentPtr component;
  // HRESULT_FROM_WIN32(170) is a failed HRESULT, so `applicationResult` reduces it back to 170.
  if (!component) return static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_BUSY));
  try {
    return static_cast<DWORD>(perform(component.get()));
  } catch (const OSException& e) {
    return static_cast<DWORD>(HRESULT_FROM_WIN32(e.code()));
  }
}

WorkerOutcome runWorkerCall(CallObject* call) {
  WorkerOutcome outcome;
  Thread thread;
  try {
    thread.start(call);
  } catch (const OSException& e) {
    Logger::log(kLogComponent, LOG_INFO, "worker thread could not be started, rc = %u", e.code());
    return outcome;
  }
  if (!thread.join(callLimitMs())) {
    Logger::log(kLogComponent, LOG_ERROR, "worker call did not finish within %u ms", callLimitMs());
    return outcome;
  }
  outcome.finished = true;
  outcome.result = static_cast<HRESULT>(thread.exitCode());
  return outcome;
}

DWORD applicationResult(const WorkerOutcome& outcome, DWORD status) {
  if (!outcome.finished) return ERROR_BUSY;
  // For example, HRESULT_FROM_WIN32(122) is 0x8007007A, and the mask yields 122.
  if (FAILED(outcome.result)) return static_cast<DWORD>(outcome.result) & 0xFFFF;
  return status;
}

DWORD runForResult(CallObject* call, const DWORD* status) {
  const WorkerOutcome outcome = runWorkerCall(call);
  // The status field is never read after an unfinished call, since the operation may still be
  // writing it; `applicationResult` returns 170 then anyway.
  return applicationResult(outcome, outcome.finished && status ? *status : ERROR_SUCCESS);
}

}  // namespace qul::tarn
