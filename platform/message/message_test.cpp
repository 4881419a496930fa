/*
 * Exercises the thread message queue: posting to another thread, a message loop that ends on
 * WM_QUIT, filtered peeks that leave other messages queued, and the errors for a thread without a
 * queue or for bad arguments. LoopThread runs the loop on its own thread and hands its id back
 * through a promise. Each test waits for that id before posting anything.
 */
#include "platform/message/message.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/process/process.h"

using namespace qul;

namespace {

// A thread that makes its queue, reports its id and collects messages until WM_QUIT.
struct LoopThread {
  std::promise<DWORD> idPromise;
  std::vector<UINT> received;
  int quitResult = -2;
  WPARAM quitCode = 0;
  std::thread thread;

  // PeekMessage runs before the id is published, so the queue exists by the time the test posts to
  // it.
  LoopThread() {
    thread = std::thread([this] {
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
      idPromise.set_value(GetCurrentThreadId());
      int rc;
      // The loop stops as soon as GetMessage returns 0 (WM_QUIT) or less, so the quit message is
      // never added to `received`.
      while ((rc = GetMessage(&msg, nullptr, 0, 0)) > 0) {
        received.push_back(msg.message);
        DispatchMessage(&msg);
      }
      quitResult = rc;
      quitCode = msg.wParam;
    });
  }
  // Tests that already joined `thread` leave it unjoinable, and the destructor then does nothing.
  ~LoopThread() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(MessageQueue, LoopSeesPostedMessagesInOrderAndEndsOnQuit) {
  LoopThread loop;
  DWORD id = loop.idPromise.get_future().get();
  ASSERT_TRUE(PostThreadMessage(id, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessage(id, WM_USER + 2, 0, 0));
  // The quit message's wParam 7 comes back as msg.wParam when GetMessage returns 0.
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 7, 0));
  loop.thread.join();
  EXPECT_EQ(loop.received, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(loop.quitResult, 0);
  EXPECT_EQ(loop.quitCode, 7u);
}

TEST(MessageQueue, PostingToAThreadWithoutQueueFails) {
  std::promise<DWORD> idPromise;
  std::thread plain([&] { idPromise.set_value(GetCurrentThreadId()); });
  DWORD id = idPromise.get_future().get();
  plain.join();
  // Clearing the error first means the check below sees only what PostThreadMessage set.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, QueueGoesAwayWithItsThread) {
  DWORD id = 0;
  {
    LoopThread loop;
    id = loop.idPromise.get_future().get();
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  }
  // Leaving the block joined the loop thread, so its queue no longer exists.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, PeekAndFilterLeaveOtherMessagesQueued) {
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // The quit message is queued ahead of WM_USER + 5, which lets the filtered peek show it is
  // skipped, not consumed.
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 1, 2));
  // Only WM_USER.. is wanted: the earlier quit message stays where it is.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER, WM_USER + 10, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
  EXPECT_EQ(GetMessage(&msg, nullptr, WM_USER, WM_USER + 10), TRUE_);
  EXPECT_EQ(msg.lParam, 2);
  // Only the quit message is left: GetMessage returns FALSE and carries the code 3 from
  // PostQuitMessage.
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE_);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, BadArgumentsAndBoundedWait) {
  EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  MSG msg;
  // With an empty queue the bounded wait gives up after 5 ms. The wait below returns at once
  // because a message is already queued.
  EXPECT_EQ(GetMessageTimeout(&msg, 5), WAIT_TIMEOUT);
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(GetMessageTimeout(&msg, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(msg.message, WM_USER);
}
