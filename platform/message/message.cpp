#include "platform/message/message.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/process/process.h"

namespace qul {

namespace {

// One thread's queue. Posters and the owning thread meet under `lock`.
class ThreadQueue {
 public:
  void post(const MSG& msg) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.push_back(msg);
    }
    arrived_.notify_all();
  }

  // Takes (or with remove false, copies) the first message in the filter range.
  bool take(MSG* out, UINT filterMin, UINT filterMax, bool remove) {
    std::lock_guard<std::mutex> guard(lock_);
    return takeLocked(out, filterMin, filterMax, remove);
  }

  // Waits until a message in range arrives; false when `deadline` passed first.
  template <typename Deadline>
  bool wait(MSG* out, UINT filterMin, UINT filterMax, const Deadline& deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!takeLocked(out, filterMin, filterMax, true)) {
      if (!deadline(guard, arrived_)) return false;
    }
    return true;
  }

 private:
  static bool inRange(UINT message, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
  }

  bool takeLocked(MSG* out, UINT filterMin, UINT filterMax, bool remove) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (!inRange(it->message, filterMin, filterMax)) continue;
      *out = *it;
      if (remove) messages_.erase(it);
      return true;
    }
    return false;
  }

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<MSG> messages_;
};

// The queues of the process's threads by thread id. Like the window manager's
// own table on Windows, it belongs to the process: it is never destroyed, so
// threads that end during or after exit (their OwnQueue goes with them) still
// find it.
class QueueTable {
 public:
  static QueueTable& instance() {
    static QueueTable* table = new QueueTable();   // used until exit
    return *table;
  }

  std::shared_ptr<ThreadQueue> find(DWORD threadId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : it->second;
  }

  void add(DWORD threadId, std::shared_ptr<ThreadQueue> queue) {
    std::lock_guard<std::mutex> guard(lock_);
    queues_[threadId] = std::move(queue);
  }

  void remove(DWORD threadId) {
    std::lock_guard<std::mutex> guard(lock_);
    queues_.erase(threadId);
  }

 private:
  std::mutex lock_;
  std::map<DWORD, std::shared_ptr<ThreadQueue>> queues_;
};

// The calling thread's queue; removed from the table when the thread ends.
class OwnQueue {
 public:
  OwnQueue() : threadId_(GetCurrentThreadId()), queue_(std::make_shared<ThreadQueue>()) {
    QueueTable::instance().add(threadId_, queue_);
  }
  ~OwnQueue() { QueueTable::instance().remove(threadId_); }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;

  ThreadQueue& queue() { return *queue_; }

 private:
  DWORD threadId_;
  std::shared_ptr<ThreadQueue> queue_;
};

ThreadQueue& ownQueue() {
  thread_local OwnQueue own;
  return own.queue();
}

MSG makeMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  MSG msg;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  return msg;
}

}  // namespace

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<ThreadQueue> queue = QueueTable::instance().find(threadId);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE_;
  }
  queue->post(makeMessage(message, wParam, lParam));
  return TRUE_;
}

void PostQuitMessage(int exitCode) {
  ownQueue().post(makeMessage(WM_QUIT, static_cast<WPARAM>(exitCode), 0));
}

BOOL GetMessage(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (msg == nullptr || window != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto forever = [](std::unique_lock<std::mutex>& guard, std::condition_variable& cv) {
    cv.wait(guard);
    return true;
  };
  ownQueue().wait(msg, filterMin, filterMax, forever);
  return msg->message == WM_QUIT ? FALSE_ : TRUE_;
}

DWORD GetMessageTimeout(MSG* msg, DWORD timeoutMs) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto bounded = [until](std::unique_lock<std::mutex>& guard, std::condition_variable& cv) {
    return cv.wait_until(guard, until) == std::cv_status::no_timeout ||
           std::chrono::steady_clock::now() < until;
  };
  return ownQueue().wait(msg, 0, 0, bounded) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL PeekMessage(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  ThreadQueue& queue = ownQueue();
  if (msg == nullptr || window != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  return queue.take(msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE_ : FALSE_;
}

LPARAM DispatchMessage(const MSG*) { return 0; }

BOOL TranslateMessage(const MSG*) { return FALSE_; }

}  // namespace qul
