// Reads served from the per-process cache must never show another process's
// state from before its write returned, nor a store that has been replaced.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// Runs `body` in a forked child; its result is the exit status.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Memory shared with forked children.
template <typename T>
T* sharedObject() {
  void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) T();
}

struct Progress {
  std::atomic<std::uint32_t> returned{0};   // the writer's last step whose calls returned
  std::atomic<bool> done{false};
};

std::string stepKey(std::uint32_t step) { return "Hammer\\Step" + std::to_string(step); }

// Waits (bounded) until `ready` holds.
bool waitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// One writer raises a counter, creates a key per step and deletes the one of
// the step before; three readers check, against the last step whose calls had
// returned before they read, that the counter is never older and that the
// deleted keys are gone. Each reader also reads an unchanging value, which
// its cache serves between the writes.
TEST(RegistryCache, ReadersInOtherProcessesNeverSeeStateOlderThanAReturnedWrite) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "Hammer", "n", 0), ERROR_SUCCESS);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "Hammer", "fixed", 7), ERROR_SUCCESS);
  auto* progress = sharedObject<Progress>();
  constexpr std::uint32_t kSteps = 300;

  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(spawn([progress] {
      int faults = 0;
      std::uint32_t checks = 0;
      while (!progress->done.load()) {
        const std::uint32_t step = progress->returned.load();
        DWORD n = 0, fixed = 0;
        if (registry::getDword(HKEY_LOCAL_MACHINE, "Hammer", "n", &n) != ERROR_SUCCESS || n < step) ++faults;
        if (step > 0 && registry::keyExists(HKEY_LOCAL_MACHINE, stepKey(step - 1))) ++faults;
        if (registry::getDword(HKEY_LOCAL_MACHINE, "Hammer", "fixed", &fixed) != ERROR_SUCCESS || fixed != 7)
          ++faults;
        ++checks;
      }
      return faults == 0 && checks > 0 ? 0 : 1;
    }));
  }
  const pid_t writer = spawn([progress] {
    for (std::uint32_t step = 1; step <= kSteps; ++step) {
      HKEY key = nullptr;
      if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, stepKey(step), 0, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS)
        return 1;
      RegCloseKey(key);
      if (registry::deleteTree(HKEY_LOCAL_MACHINE, stepKey(step - 1)) != ERROR_SUCCESS && step > 1) return 1;
      if (registry::setDword(HKEY_LOCAL_MACHINE, "Hammer", "n", step) != ERROR_SUCCESS) return 1;
      progress->returned.store(step);
    }
    return 0;
  });
  EXPECT_EQ(waitExit(writer), 0);
  progress->done.store(true);
  for (pid_t pid : readers) EXPECT_EQ(waitExit(pid), 0);
  ::munmap(progress, sizeof(Progress));
}

// A reader that starts while another process's write is under way (held up
// behind the open transaction of a third program) may see the old value, and
// must see the new one once the write has returned.
TEST(RegistryCache, AReaderStartedDuringAWriteSeesItOnceItReturned) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "K", "v", 1), ERROR_SUCCESS);
  const fs::path file = hostroot::registryFile();
  // Pipes: holder -> test, test -> holder, reader -> test, test -> reader.
  int held[2], release[2], ready[2], go[2];
  for (int* p : {held, release, ready, go}) ASSERT_EQ(::pipe(p), 0);
  char byte = 0;

  const pid_t holder = spawn([&] {   // another program with a write transaction open
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    char b = 'h';
    if (::write(held[1], &b, 1) != 1 || ::read(release[0], &b, 1) != 1) return 3;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
  });
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  const pid_t writer = spawn([] { return registry::setDword(HKEY_LOCAL_MACHINE, "K", "v", 2) == ERROR_SUCCESS ? 0 : 1; });
  // The writer has counted its write and waits for the lock.
  const fs::path changes = file.string() + ".changes";
  ASSERT_TRUE(waitUntil([&] {
    std::uint64_t counters[2] = {0, 0};
    std::ifstream(changes, std::ios::binary).read(reinterpret_cast<char*>(counters), sizeof(counters));
    return counters[0] != counters[1];
  }));
  const pid_t reader = spawn([&] {
    DWORD value = 0;
    for (int i = 0; i < 2; ++i) {   // twice: the second read would come from a cache
      if (registry::getDword(HKEY_LOCAL_MACHINE, "K", "v", &value) != ERROR_SUCCESS || value != 1) return 1;
    }
    char b = 'r';
    if (::write(ready[1], &b, 1) != 1) return 2;
    if (::read(go[0], &b, 1) != 1) return 3;   // the writer has returned
    if (registry::getDword(HKEY_LOCAL_MACHINE, "K", "v", &value) != ERROR_SUCCESS) return 4;
    return value == 2 ? 0 : 5;
  });
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);   // the reader has read during the write
  EXPECT_EQ(::write(release[1], "x", 1), 1);
  EXPECT_EQ(waitExit(holder), 0);
  EXPECT_EQ(waitExit(writer), 0);
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(waitExit(reader), 0);
  for (int* p : {held, release, ready, go}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// Another program replaces registry.db (renames a complete store over it,
// taking SQLite's journal files away with the old one, as any replacement of
// an SQLite file must) or removes it: the next read of a process that had the
// old store cached and open answers from the file now there.
TEST(RegistryCache, AStoreReplacedOrRemovedByAnotherProgramIsNoticedByTheNextRead) {
  testing_support::TempRoot root;
  const fs::path file = hostroot::registryFile();
  auto removeJournals = [&] {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
  };
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "K", "v", "old"), ERROR_SUCCESS);
  std::string v;
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "K", "v", &v), ERROR_SUCCESS);   // cached now
  ASSERT_EQ(v, "old");

  const fs::path replacement = root.path() / "c/temp/new.db";
  const pid_t maker = spawn([&] {   // a complete store, closed
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
    const std::string sql = "VACUUM INTO '" + replacement.string() + "'";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    sqlite3_close(db);
    sqlite3* copy = nullptr;
    if (sqlite3_open(replacement.c_str(), &copy) != SQLITE_OK) return 4;
    const int rc = sqlite3_exec(copy, "UPDATE vals SET data = CAST('new' || char(0) AS BLOB)", nullptr, nullptr, nullptr);
    sqlite3_close(copy);
    return rc == SQLITE_OK ? 0 : 5;
  });
  ASSERT_EQ(waitExit(maker), 0);
  fs::rename(replacement, file);
  removeJournals();
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "K", "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, "new");

  fs::remove(file);
  removeJournals();
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "K", "v", &v), ERROR_FILE_NOT_FOUND);
}

// A writer that died between counting its write and finishing it leaves the
// counters unequal, and every process then reads from the file. The first
// process to open the store when no other has it open sets them equal again,
// and reads are cached once more.
TEST(RegistryCache, CountersLeftUnequalByADeadWriterAreMendedByTheNextProcessAlone) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "K", "v", 1), ERROR_SUCCESS);
  const fs::path changes = hostroot::registryFile().string() + ".changes";
  {
    testing_support::TempRoot elsewhere;   // this process lets go of the store
    ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "K", "v", 1), ERROR_SUCCESS);
  }
  auto counters = [&] {
    std::vector<std::uint64_t> c(2, 0);
    std::ifstream(changes, std::ios::binary).read(reinterpret_cast<char*>(c.data()), 16);
    return c;
  };
  std::vector<std::uint64_t> c = counters();
  ASSERT_EQ(c[0], c[1]);
  c[0] += 1;   // started, never finished
  std::fstream(changes, std::ios::in | std::ios::out | std::ios::binary).write(reinterpret_cast<char*>(c.data()), 16);

  DWORD v = 0;
  ASSERT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "K", "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  c = counters();
  EXPECT_EQ(c[0], c[1]);
}
