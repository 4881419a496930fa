// Worker calls: every export runs its one component operation on a fresh
// thread and waits for it at most the call limit (180 000 ms). The call
// object owns everything the operation reads or writes (arguments, status,
// out-values, buffers), so an operation that finishes after the export gave
// up writes only into the call object, which lives until its thread ends.
#pragma once

#include "client/binding.h"

namespace qul::tarn {

constexpr DWORD kCallLimitMs = 180000;

// The wait limit of worker calls: kCallLimitMs, unless the environment
// variable QUL_TARNCLIENT_CALL_MS names another one (for tests).
DWORD callLimitMs();

// A call object: its `run` takes the bound component and performs one
// operation. Without a bound component the call fails with 170 as a failed
// HRESULT.
class CallObject : public Runnable {
 public:
  DWORD run() final;

 protected:
  virtual HRESULT perform(ITarnComponent* component) = 0;
};

// How a worker call ended.
struct WorkerOutcome {
  bool finished = false;     // the thread ended within the limit
  HRESULT result = S_OK;     // then: the operation's HRESULT
};

// Runs `call` on a new thread and waits up to callLimitMs().
WorkerOutcome runWorkerCall(CallObject* call);

// The code an application function returns for a finished call: the low 16
// bits of a failed HRESULT, else `status`. 170 for an unfinished one.
DWORD applicationResult(const WorkerOutcome& outcome, DWORD status);

// Runs `call` and gives the application result; `status` (a field of the
// call object, or null for operations without one) is read only after a
// finished call.
DWORD runForResult(CallObject* call, const DWORD* status);

// Makes a call object and keeps it for the export (the worker thread takes
// its own reference).
template <typename T, typename... Args>
RunnableRef<T> makeCall(Args&&... args) {
  return RunnableRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace qul::tarn
