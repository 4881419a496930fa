/*
 * Runs each Runnable on its own detached POSIX thread and coordinates through a Record that the
 * Thread object and the thread procedure share. `start` hands the procedure a heap-held shared_ptr
 * to the Record. The procedure stores its id, runs the work, releases it, then sets `done` and
 * wakes waiters. `join`, `exitCode` and `isRunning` read that Record under its mutex.
 * CompletionSignal is a separate auto-reset flag with a success bit that `wait` consumes.
 */
#include "client/thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "platform/process/process.h"

namespace qul::tarn {

// What the thread procedure and the Thread object share.
struct Thread::Record {
  RunnableRef<Runnable> runnable;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  DWORD exitCode = 0;
  DWORD threadId = 0;
  pthread_t handle{};
};

void Thread::start(Runnable* runnable) {
  // The record is shared, so the Thread object can be destroyed or restarted while the procedure
  // still uses it.
  auto record = std::make_shared<Record>();
  record->runnable = RunnableRef<Runnable>(runnable);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Because the thread is detached, nothing calls pthread_join; the end is seen only through
  // `done` and `ended`.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize_ != 0) pthread_attr_setstacksize(&attr, stackSize_);
  // The procedure owns one reference to the record until it ends.
  auto* procedureRef = new std::shared_ptr<Record>(record);
  int err = pthread_create(&record->handle, &attr, &Thread::procedure, procedureRef);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // When creation fails the procedure never runs, so its reference is freed here, and `record_`
    // still holds the previous thread's record.
    delete procedureRef;
    throw OSException(win32FromErrno(err));
  }
  record_ = std::move(record);
}

void* Thread::procedure(void* arg) {
  // The unique_ptr deletes the heap shared_ptr when the procedure returns, dropping its reference,
  // which may be the record's last.
  std::unique_ptr<std::shared_ptr<Record>> ref(static_cast<std::shared_ptr<Record>*>(arg));
  Record& r = **ref;
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.threadId = GetCurrentThreadId();
  }
  DWORD code = r.runnable->run();
  // The runnable goes before the end is announced, so that a joiner never
  // sees a finished thread whose work item still holds resources.
  r.runnable = RunnableRef<Runnable>();
  {
    std::lock_guard<std::mutex> g(r.lock);
    r.exitCode = code;
    r.done = true;
  }
  // Waiters test `done` under the lock, so notifying after unlocking loses no wake-up.
  r.ended.notify_all();
  return nullptr;
}

bool Thread::join(DWORD timeoutMs) {
  if (!record_) throw OSException(ERROR_INVALID_HANDLE);
  std::unique_lock<std::mutex> g(record_->lock);
  if (timeoutMs == INFINITE) {
    record_->ended.wait(g, [&] { return record_->done; });
    return true;
  }
  // `wait_for` with a predicate returns the predicate's value, so a thread that ends right at the
  // deadline still counts as ended.
  return record_->ended.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return record_->done; });
}

DWORD Thread::threadId() const {
  if (!record_) return 0;
  std::lock_guard<std::mutex> g(record_->lock);
  return record_->threadId;
}

DWORD Thread::exitCode() const {
  if (!record_) throw OSException(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> g(record_->lock);
  return record_->done ? record_->exitCode : 0;
}

bool Thread::isRunning() const {
  if (!record_) return false;
  std::lock_guard<std::mutex> g(record_->lock);
  return !record_->done;
}

std::string Thread::describe() const {
  char text[96];
  std::snprintf(text, sizeof text, "Thread: handle=%p id=%u", record_ ? static_cast<void*>(record_.get()) : nullptr,
                threadId());
  return text;
}

void CompletionSignal::signal(bool success) {
  {
    std::lock_guard<std::mutex> g(lock_);
    success_ = success;
    set_ = true;
  }
  changed_.notify_one();
}

bool CompletionSignal::wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  bool came = timeoutMs == INFINITE
                  ? (changed_.wait(g, [&] { return set_; }), true)
                  : changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return set_; });
  if (!came) return false;
  // A second `wait` without a new signal times out, even after a success.
  set_ = false;   // auto-reset: this wait consumed the signal
  return success_;
}

}  // namespace qul::tarn
