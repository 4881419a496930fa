#include "platform/hostroot/hostroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;

TEST(HostRoot, LayoutIsCreatedUnderTheRootWithPrivateRunFolder) {
  testing_support::TempRoot root;
  EXPECT_EQ(hostroot::root(), root.path());
  EXPECT_TRUE(fs::is_directory(hostroot::systemDir()));
  EXPECT_TRUE(fs::is_directory(hostroot::tempDir()));
  struct stat st {};
  ASSERT_EQ(::stat(hostroot::runDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HostRoot, WindowsPathsMapWithoutRegardToCase) {
  testing_support::TempRoot root;
  std::ofstream(hostroot::windowsDir() / "win.ini") << "[x]\n";
  EXPECT_EQ(hostroot::fromWindowsPath("C:\\WINDOWS\\WIN.INI"), hostroot::windowsDir() / "win.ini");
  EXPECT_EQ(hostroot::fromWindowsPath("c:\\Windows\\System\\new.dll"), hostroot::systemDir() / "new.dll");
  EXPECT_EQ(hostroot::fromWindowsPath("sub\\file.txt"), fs::path("sub/file.txt"));
}

TEST(HostRoot, RunFoldersAreCreatedPrivate) {
  const fs::path fresh = fs::temp_directory_path() / ("qulroot-fresh-" + std::to_string(::getpid()));
  fs::remove_all(fresh);
  ::setenv("QUL_ROOT", fresh.c_str(), 1);
  fs::path dir;
  ASSERT_FALSE(hostroot::ensureRunDir("objects", &dir));
  EXPECT_EQ(dir, fresh / "run/objects");
  for (const fs::path& p : {fresh / "run", fresh / "run/objects"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_FALSE(hostroot::ensureRunDir("", &dir));   // again: nothing to do
  EXPECT_EQ(dir, fresh / "run");
  ::unsetenv("QUL_ROOT");
  fs::remove_all(fresh);
}
