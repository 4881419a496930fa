// Threads of the client library: reference-counted work items (Runnable), the
// thread that runs one (Thread), and the signal a thread completes with
// (CompletionSignal).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/win32.h"

namespace qul::tarn {

// The error of a failed thread or settings routine: one Win32 code.
class OSException {
 public:
  explicit OSException(DWORD code) : code_(code) {}
  DWORD code() const { return code_; }

 private:
  DWORD code_;
};

// Work a Thread runs. The count starts at 0; the last Release deletes it.
class Runnable {
 public:
  virtual DWORD AddRef() { return ++refs_; }
  virtual DWORD Release() {
    DWORD n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~Runnable() = default;
  // The thread's exit code.
  virtual DWORD run() = 0;

 private:
  std::atomic<DWORD> refs_{0};
};

// A reference to a Runnable (AddRef on taking, Release on dropping).
template <typename T>
class RunnableRef {
 public:
  RunnableRef() = default;
  explicit RunnableRef(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  RunnableRef(const RunnableRef& o) : RunnableRef(o.p_) {}
  RunnableRef& operator=(const RunnableRef& o) {
    RunnableRef copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~RunnableRef() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// One operating-system thread. Destroying a Thread neither waits for nor
// stops its thread: the thread's record (shared with the thread procedure)
// keeps the runnable alive until `run` has returned.
class Thread {
 public:
  Thread() = default;
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual DWORD threadId() const;
  // The exit code; 0 while the thread runs (the running state is not an exit code).
  virtual DWORD exitCode() const;
  virtual bool isRunning() const;
  virtual std::string describe() const;
  // Waits up to `timeoutMs` for the thread to end; true when it ended.
  // Throws OSException(ERROR_INVALID_HANDLE) when no thread was started.
  virtual bool join(DWORD timeoutMs);
  // The same; this platform has no window messages to pump while waiting.
  virtual bool joinWithMessageWait(DWORD timeoutMs) { return join(timeoutMs); }
  virtual std::size_t getStackSize() const { return stackSize_; }
  virtual void setStackSize(std::size_t bytes) { stackSize_ = bytes; }

  // Starts a new thread on `runnable` (holding a reference to it) and drops
  // the record of the previous one. Throws OSException with the error of the
  // failed start.
  void start(Runnable* runnable);

 private:
  struct Record;
  static void* procedure(void* record);

  std::shared_ptr<Record> record_;
  std::size_t stackSize_ = 0;   // 0: the default
};

// An auto-reset completion signal with a success flag: one wait consumes one
// signal; the wait succeeds only when the signal came in time and was a success.
class CompletionSignal {
 public:
  void signalSuccess() { signal(true); }
  void signalFailure() { signal(false); }
  bool wait(DWORD timeoutMs);

 private:
  void signal(bool success);

  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
  bool success_ = true;
};

}  // namespace qul::tarn
