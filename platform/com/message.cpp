/*
 * Gives each thread id its own queue of MSG, made on first use by either poster or reader and kept
 * in a map for the life of the process. The map lock is held only to find or make a queue; posting
 * and waiting then use that queue's own lock and condition variable.
 */
#include "platform/com/message.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/internal.h"

namespace qul {

namespace {

struct Queue {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<MSG> messages;
};

class Queues {
 public:
  static Queues& instance() {
    static Queues* q = new Queues();   // lives until process end
    return *q;
  }
  std::shared_ptr<Queue> of(DWORD threadId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto& q = queues_[threadId];
    if (!q) q = std::make_shared<Queue>();
    return q;
  }

 private:
  std::mutex lock_;
  std::map<DWORD, std::shared_ptr<Queue>> queues_;
};

}  // namespace

DWORD messageThreadId() { return com::currentThreadId(); }

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (threadId == 0) {
    SetLastError(1444);   // ERROR_INVALID_THREAD_ID
    return FALSE_;
  }
  // Any non-zero id is accepted, whether or not such a thread exists.
  auto q = Queues::instance().of(threadId);
  std::lock_guard<std::mutex> guard(q->lock);
  MSG m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  q->messages.push_back(m);
  q->arrived.notify_one();
  return TRUE_;
}

void PostQuitMessage(int exitCode) {
  PostThreadMessage(messageThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

DWORD GetMessageTimeout(MSG* msg, DWORD timeoutMs) {
  auto q = Queues::instance().of(messageThreadId());
  std::unique_lock<std::mutex> guard(q->lock);
  // The predicate covers spurious wake-ups and a message posted before the wait began.
  auto ready = [&] { return !q->messages.empty(); };
  if (timeoutMs == INFINITE) {
    q->arrived.wait(guard, ready);
  } else if (!q->arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
    return WAIT_TIMEOUT;
  }
  *msg = q->messages.front();
  q->messages.pop_front();
  return WAIT_OBJECT_0;
}

BOOL GetMessage(MSG* msg, void*, UINT, UINT) {
  // An unlimited wait always yields a message, so its status needs no check.
  GetMessageTimeout(msg, INFINITE);
  return msg->message == WM_QUIT ? FALSE_ : TRUE_;
}

BOOL TranslateMessage(const MSG*) { return FALSE_; }
LPARAM DispatchMessage(const MSG*) { return 0; }

}  // namespace qul
