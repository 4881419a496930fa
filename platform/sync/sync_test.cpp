/*
 * Tests the mutex, event, semaphore and handle calls across threads of one process and across
 * forked children, each test holding a testing_support::TempRoot. Ordering between threads is
 * forced by conditions, waiterCount polled through waitUntil, rather than sleeps, and kGenerous
 * only bounds how long a failing run hangs. Forked children report through their exit status,
 * which exitStatusOf turns into a number, with death by a signal as 128 plus that signal.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/sync/sync_internal.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

// Long enough that a slow machine never hits it; the tests assert on what a wait returns, not on
// how long it took.
constexpr DWORD kGenerous = 20000;   // ms; never the assertion

// Closes a handle at the end of a scope.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // Converts to HANDLE implicitly, so it can be passed straight to the calls; a test that closes
  // early must clear h itself to avoid a second close.
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// Waits until `n` threads wait on `h` (a condition, not a guess at timing).
bool waitForWaiters(HANDLE h, std::uint64_t n);

template <typename Condition>
bool waitUntil(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerous);
  // Polls with a yield instead of sleeping, and gives up after kGenerous so a failed condition
  // becomes a failed assertion rather than a hang.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A forked child that runs `body` and exits with its result; killed after 60 s at the latest.
template <typename Body>
pid_t forkChild(Body body) {
  // The child leaves through _exit with the body's result, skipping the parent's exit handlers and
  // destructors; alarm ends a child that hangs with SIGALRM.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::_exit(body());
  }
  return pid;
}

bool waitForWaiters(HANDLE h, std::uint64_t n) {
  return waitUntil([&] { return sync::waiterCount(h) >= n; });
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  // -1 when the child cannot be reaped.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Mutex, OwnerThreadTakesItAgainAndOnlyTheOwnerReleases) {
  testing_support::TempRoot root;
  Handle m(CreateMutex(true, "qnmo Logging Mutex"));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Initial ownership plus this wait leaves the owner holding it twice, so two releases are needed
  // below before another thread can take it.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // count 2
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();   // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    // Opens the same object by name from a fresh thread, which can take it only because both holds
    // were released.
    Handle other(OpenMutex(MUTEX_ALL_ACCESS, false, "qnmo Logging Mutex"));
    ASSERT_NE(other.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, kGenerous), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
  }).join();
}

TEST(Mutex, ThreadThatEndsWhileOwningAbandonsIt) {
  testing_support::TempRoot root;
  Handle m(CreateMutex(false, nullptr));
  // The thread ends while owning the mutex, so the next lock reports the robust mutex as
  // abandoned.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, kGenerous), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, kGenerous), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));   // the waiter owns it now
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutex, ProcessKilledWhileOwningHandsItToTheNextWaiterAsAbandoned) {
  testing_support::TempRoot root;
  Handle m(CreateMutex(false, "Quillon Persistence Manager Mutex"));
  Handle held(CreateEvent(true, false, "held"));
  pid_t child = forkChild([] {
    HANDLE mc = OpenMutex(MUTEX_ALL_ACCESS, false, "Quillon Persistence Manager Mutex");
    HANDLE ev = OpenEvent(EVENT_ALL_ACCESS, false, "held");
    if (!mc || !ev || WaitForSingleObject(mc, kGenerous) != WAIT_OBJECT_0) return 1;
    SetEvent(ev);
    for (;;) ::pause();   // killed by the parent while owning the mutex
  });
  ASSERT_GT(child, 0);
  // The child signals "held" only after it owns the mutex, so the try-lock below must time out.
  ASSERT_EQ(WaitForSingleObject(held, kGenerous), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  ::kill(child, SIGKILL);
  // Reaping the child first ensures it is dead before the parent waits, so the abandoned result
  // comes from the kill and not from a race.
  EXPECT_EQ(exitStatusOf(child), 128 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(m, kGenerous), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, kGenerous), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(NamedObjects, OneObjectPerNameWhileAHandleIsOpen) {
  testing_support::TempRoot root;
  Handle a(CreateEvent(true, false, "qnmoinst"));
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  {
    Handle b(CreateEvent(false, true, "qnmoinst"));   // opens it; the arguments are ignored
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(SetEvent(b));
  }
  // Set through b, whose handle is now closed; a still holds the same object and sees the signal.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);   // still manual-reset
  HANDLE missing = OpenEvent(EVENT_ALL_ACCESS, false, "nobody");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The name already belongs to an event, so creating a mutex under it fails rather than opening
  // it.
  EXPECT_EQ(CreateMutex(false, "qnmoinst"), nullptr);   // the name is an event's
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A 300-character name is refused with ERROR_INVALID_NAME.
  EXPECT_EQ(CreateSemaphore(0, 1, std::string(300, 'n').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  // Names are case-sensitive and may hold any character.
  Handle upper(CreateEvent(true, false, "QNMOINST"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Handle odd(CreateEvent(true, false, "Global\\a/b c%"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(sync::objectPath("Global\\a/b c%")));

  // With the last handle closed the object is gone: a new one starts afresh.
  const std::string file = sync::objectPath("qnmoinst");
  // Closed by hand and cleared so the Handle destructor does not close it again.
  CloseHandle(a.h);
  a.h = nullptr;
  EXPECT_FALSE(std::filesystem::exists(file));
  a.h = CreateEvent(true, false, "qnmoinst");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The recreated event starts unsignalled, showing that no state survived the removal.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST(NamedObjects, ObjectsLeftByDeadProcessesAreReplaced) {
  testing_support::TempRoot root;
  pid_t child = forkChild([] {
    // The child exits without closing, so its file stays but nobody holds it, which makes it
    // stale.
    HANDLE e = CreateEvent(true, true, "qnmoinst");   // signalled, never closed
    return e ? 0 : 1;
  });
  ASSERT_EQ(exitStatusOf(child), 0);
  EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, false, "qnmoinst"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A second dead child leaves a signalled, stale event; the parent's Create must replace it with
  // a fresh unsignalled one and report ERROR_SUCCESS.
  child = forkChild([] { return CreateEvent(true, true, "qnmoinst") ? 0 : 1; });
  ASSERT_EQ(exitStatusOf(child), 0);
  Handle e(CreateEvent(true, false, "qnmoinst"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitTimesOutWith258) {
  testing_support::TempRoot root;
  Handle e(CreateEvent(true, false, nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_TIMEOUT);
  // The Win32 value of WAIT_TIMEOUT, which callers may compare against directly.
  EXPECT_EQ(WAIT_TIMEOUT, 258u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// Three waiters, then one operation: how many go, and is the event left set?
TEST(Event, SetAndPulseReleaseTheRightWaiters) {
  testing_support::TempRoot root;
  struct Case {
    const char* what;
    bool manual;
    BOOL (*op)(HANDLE);
    int released;
    bool leftSignalled;
  } cases[] = {
      {"manual set", true, SetEvent, 3, true},
      {"auto set", false, SetEvent, 1, false},
      {"manual pulse", true, PulseEvent, 3, false},
      {"auto pulse", false, PulseEvent, 1, false},
  };
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handle e(CreateEvent(c.manual, false, "FullRefreshComplete"));
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e, kGenerous) == WAIT_OBJECT_0) ++released;
      });
    }
    // All three must hold tickets before the operation; a waiter arriving after a pulse would not
    // be released by it.
    ASSERT_TRUE(waitForWaiters(e, kWaiters));
    ASSERT_TRUE(c.op(e));
    ASSERT_TRUE(waitUntil([&] { return released.load() >= c.released; }));
    // A released waiter leaves the count before it returns; the others still wait.
    EXPECT_EQ(released.load(), c.released);
    EXPECT_EQ(sync::waiterCount(e), static_cast<std::uint64_t>(kWaiters - c.released));
    // A zero wait tests the state left behind; for an auto-reset event it would also consume a
    // signal, and the expected value there is false.
    EXPECT_EQ(WaitForSingleObject(e, 0) == WAIT_OBJECT_0, c.leftSignalled);
    // Let the rest go, one set at a time for an auto-reset event.
    ASSERT_TRUE(ResetEvent(e));
    while (released.load() < kWaiters) {
      const int before = released.load();
      ASSERT_TRUE(SetEvent(e));
      ASSERT_TRUE(waitUntil([&] { return released.load() > before; }));
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), kWaiters);
  }
}

TEST(Event, ManualSetThenResetStillReleasesThoseWaiting) {
  testing_support::TempRoot root;
  Handle e(CreateEvent(true, false, nullptr));
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(e, kGenerous), WAIT_OBJECT_0); });
  ASSERT_TRUE(waitForWaiters(e, 1));
  ASSERT_TRUE(SetEvent(e));
  // The reset comes before the waiter can run, yet its ticket is below releaseBelow, so it still
  // passes, and the event ends reset.
  ASSERT_TRUE(ResetEvent(e));
  waiter.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Event, PulseWithoutWaitersLeavesItReset) {
  testing_support::TempRoot root;
  for (bool manual : {true, false}) {
    Handle e(CreateEvent(manual, true, nullptr));
    // Starts signalled; the pulse clears it, and with no waiters an auto-reset pulse leaves no
    // token.
    ASSERT_TRUE(PulseEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  }
}

TEST(Event, SetFromAnotherProcessWakesTheWaiter) {
  testing_support::TempRoot root;
  Handle ready(CreateEvent(true, false, "ready"));
  // "ready" is manual-reset and stays set for the parent's wait; "go" is auto-reset and is
  // consumed by the child's wait.
  Handle go(CreateEvent(false, false, "go"));
  pid_t child = forkChild([] {
    HANDLE r = OpenEvent(EVENT_ALL_ACCESS, false, "ready");
    HANDLE g = OpenEvent(EVENT_ALL_ACCESS, false, "go");
    if (!r || !g) return 2;
    SetEvent(r);
    return WaitForSingleObject(g, kGenerous) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_EQ(WaitForSingleObject(ready, kGenerous), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(go));
  EXPECT_EQ(exitStatusOf(child), 0);
}

TEST(Semaphore, CountsAndRefusesToPassItsMaximum) {
  testing_support::TempRoot root;
  Handle s(CreateSemaphore(2, 3, "sem"));
  ASSERT_NE(s.h, nullptr);
  // Two zero waits take both units; the third wait finds the count at 0 and times out.
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 10), WAIT_TIMEOUT);
  LONG previous = -1;
  // From 0, releasing 3 reaches the maximum of 3; the next single release would make 4 and is
  // refused.
  ASSERT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (auto [initial, maximum] : {std::pair{-1, 1}, {2, 1}, {0, 0}}) {
    EXPECT_EQ(CreateSemaphore(initial, maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A waiter blocked on the empty semaphore goes when another thread releases it.
  Handle empty(CreateSemaphore(0, 1, nullptr));
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(empty, kGenerous), WAIT_OBJECT_0); });
  // The waiter must be blocked before the release, so the test checks a wake from sleep and not a
  // count already available.
  ASSERT_TRUE(waitForWaiters(empty, 1));
  ASSERT_TRUE(ReleaseSemaphore(empty, 1, nullptr));
  waiter.join();
}

TEST(Handles, DuplicatesOutliveTheOriginalAndBadHandlesFail) {
  testing_support::TempRoot root;
  HANDLE e = CreateEvent(true, false, "dup");
  HANDLE d = DuplicateHandle(e);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, e);
  ASSERT_TRUE(CloseHandle(e));
  // The duplicate still reaches the object after the original handle is closed.
  ASSERT_TRUE(SetEvent(d));
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
  HANDLE m = CreateMutex(false, nullptr);
  // A mutex handle is a valid handle of the wrong kind, which the event calls treat as invalid.
  EXPECT_FALSE(SetEvent(m));   // not an event
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(m);
  ASSERT_TRUE(CloseHandle(d));
}
