// Named kernel objects and the registry shared by separate programs started
// with CreateProcess, as the server, the registration tool and the monitor share them.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

constexpr DWORD kGenerous = 30000;

struct Child {
  PROCESS_INFORMATION pi;
  explicit Child(const std::string& args) {
    const std::string line = (testing_support::binDir() / "qul_platform_child").string() + " " + args;
    EXPECT_TRUE(CreateProcess(nullptr, line, 0, nullptr, nullptr, &pi)) << GetLastError();
  }
  ~Child() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, kGenerous);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  DWORD finish() {
    if (WaitForSingleObject(pi.hProcess, kGenerous) != WAIT_OBJECT_0) return 0xFFFF;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
};

}  // namespace

TEST(CrossProcess, AMutexOwnerKilledByTerminateProcessIsAbandoned) {
  testing_support::TempRoot root;
  HANDLE mutex = CreateMutex(false, "qnmo Logging Mutex");
  HANDLE ready = CreateEvent(true, false, "qnmoready");
  Child holder("hold-mutex \"qnmo Logging Mutex\" qnmoready");
  ASSERT_EQ(WaitForSingleObject(ready, kGenerous), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(holder.pi.hProcess, 9));
  EXPECT_EQ(holder.finish(), 9u);
  EXPECT_EQ(WaitForSingleObject(mutex, kGenerous), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(ready);
  CloseHandle(mutex);
}

TEST(CrossProcess, InstallEventHandshake) {
  testing_support::TempRoot root;
  // The registration tool creates the event and waits; the server opens and sets it.
  HANDLE inst = CreateEvent(true, false, "qnmoinst");
  Child server("set-event qnmoinst");
  EXPECT_EQ(WaitForSingleObject(inst, kGenerous), WAIT_OBJECT_0);
  EXPECT_EQ(server.finish(), 0u);
  // And the other way round, with a time-out.
  Child waiter("wait-event qnmoinst 100");
  EXPECT_EQ(waiter.finish(), 0u);   // still set (manual reset)
  ASSERT_TRUE(ResetEvent(inst));
  Child timesOut("wait-event qnmoinst 100");
  EXPECT_EQ(timesOut.finish(), 1u);
  CloseHandle(inst);
  Child missing("set-event qnmoinst");   // gone with its last handle
  EXPECT_EQ(missing.finish(), 3u);
}

TEST(CrossProcess, ANamedMutexKeepsReadModifyWriteWholeAcrossProcesses) {
  testing_support::TempRoot root;
  constexpr int kProcesses = 4, kRounds = 40;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i)
    children.push_back(std::make_unique<Child>("count \"Quillon Persistence Manager Mutex\" total " +
                                               std::to_string(kRounds)));
  for (auto& c : children) EXPECT_EQ(c->finish(), 0u);
  DWORD total = 0;
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "Count", "total", &total), ERROR_SUCCESS);
  EXPECT_EQ(total, static_cast<DWORD>(kProcesses * kRounds));
}
