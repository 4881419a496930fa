/*
 * Tests for the host root: that the layout is created with private folder modes, that Windows
 * paths map onto it without regard to case, how the default root is chosen from the environment,
 * and that another user's folder is refused. EnvScope changes environment variables for one test
 * and puts back their earlier values when it ends. Tests that must switch users run only as root,
 * and they do the switching in a forked child, so the test process keeps its own identity. Each
 * child reports the step where it failed through its exit code.
 */
#include "platform/hostroot/hostroot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;

// TempRoot has to name the root and also lay it out, because the test expects the folders to exist
// without calling ensureLayout itself; run/ must also have exactly mode 0700.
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
  // The file is written in lower case, so the lookup of "WIN.INI" below only succeeds if names are
  // matched against the disk without regard to case.
  std::ofstream(hostroot::windowsDir() / "win.ini") << "[x]\n";
  EXPECT_EQ(hostroot::fromWindowsPath("C:\\WINDOWS\\WIN.INI"), hostroot::windowsDir() / "win.ini");
  // new.dll does not exist, so a path still maps when its last component is missing from the disk.
  EXPECT_EQ(hostroot::fromWindowsPath("c:\\Windows\\System\\new.dll"), hostroot::systemDir() / "new.dll");
  // With no drive letter the path stays relative; only the backslash becomes a slash.
  EXPECT_EQ(hostroot::fromWindowsPath("sub\\file.txt"), fs::path("sub/file.txt"));
}

TEST(HostRoot, RunFoldersAreCreatedPrivate) {
  // Adding the pid keeps parallel runs apart, and removing first clears anything left by an
  // earlier run, so the root does not exist yet.
  const fs::path fresh = fs::temp_directory_path() / ("qulroot-fresh-" + std::to_string(::getpid()));
  fs::remove_all(fresh);
  ::setenv("QUL_ROOT", fresh.c_str(), 1);
  fs::path dir;
  // A false error_code means success; here ensureRunDir has to create the missing root as well as
  // run/ and run/objects.
  ASSERT_FALSE(hostroot::ensureRunDir("objects", &dir));
  EXPECT_EQ(dir, fresh / "run/objects");
  for (const fs::path& p : {fresh / "run", fresh / "run/objects"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Calling it again with an empty sub returns run/ itself and succeeds on folders that already
  // exist.
  ASSERT_FALSE(hostroot::ensureRunDir("", &dir));   // again: nothing to do
  EXPECT_EQ(dir, fresh / "run");
  ::unsetenv("QUL_ROOT");
  fs::remove_all(fresh);
}

namespace {

// Sets (or with nullopt unsets) environment variables for one scope.
class EnvScope {
 public:
  // For each name the value it had before any change is saved; nullopt records "was unset", which
  // is kept apart from an empty value.
  explicit EnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Restores every saved variable, unsetting those that were unset before the scope.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Empty when the effective user has no passwd entry or that entry has no home.
std::string passwdHome() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Returns 01000 when stat fails; no value masked with 0777 can equal it, so a missing path never
// passes as 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

}  // namespace

// Without QUL_ROOT the root is the user's own data folder; there is no
// folder shared by every user to fall back to.
TEST(HostRoot, DefaultRootIsTheUsersOwnFolder) {
  // An installed system root takes the place of the user's own folder, so the expected roots below
  // would not hold on such a machine.
  if (hostroot::usesSystemRoot(hostroot::kSystemRoot)) GTEST_SKIP() << "this machine has the system root installed";
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  } cases[] = {
      {"QUL_ROOT", {{"QUL_ROOT", "/srv/q"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/srv/q"},
      {"XDG_DATA_HOME", {{"QUL_ROOT", none}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/quillon-host"},
      {"relative XDG_DATA_HOME is ignored",
       {{"QUL_ROOT", none}, {"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/quillon-host"},
      {"no HOME: the passwd entry's home",
       {{"QUL_ROOT", none}, {"XDG_DATA_HOME", none}, {"HOME", none}, {"XDG_RUNTIME_DIR", "/run/user/9"}},
       passwdHome() + "/.local/share/quillon-host"},
  };
  // Each EnvScope is destroyed at the end of its iteration, so every case starts again from the
  // test's own environment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope env(c.env);
    EXPECT_EQ(hostroot::root(), fs::path(c.expected));
    EXPECT_EQ(hostroot::rootProblem(), "");
    // rfind with position 0 only matches a prefix, so this checks that no case falls back to a
    // folder under /tmp.
    EXPECT_NE(hostroot::root().string().rfind("/tmp", 0), 0u);
  }
}

// The installed system's root serves its owner and root once it exists;
// every other user keeps a root of their own.
TEST(HostRoot, SystemRootServesItsOwnerAndRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch users";
  const fs::path dir = fs::temp_directory_path() / ("qulroot-system-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A folder that does not exist never counts as the system root.
  EXPECT_FALSE(hostroot::usesSystemRoot(dir)) << "a missing folder";
  ASSERT_TRUE(fs::create_directory(dir));
  // Handing the folder to another uid shows that root uses the system root even when it does not
  // own it.
  ASSERT_EQ(::chown(dir.c_str(), 54322, 54322), 0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(hostroot::usesSystemRoot(dir)) << "root";
  // 0: the owner takes it; 1: another user does not.
  for (uid_t uid : {54322u, 54323u}) {
    // The fork keeps setuid out of the test process; the child's exit code answers the question,
    // and 10 means it could not switch users.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // setgid has to come first, because once the uid is no longer root the group can no longer
      // be changed.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
      ::_exit(hostroot::usesSystemRoot(dir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), uid == 54322u ? 0 : 1) << "uid " << uid;
  }
  fs::remove_all(dir);
}

// A user without any folder of their own gets no root at all (and a reason),
// or their runtime folder when the session has one.
TEST(HostRoot, AUserWithoutAHomeFolderGetsTheRuntimeFolderOrNoRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to a user without a passwd entry";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The user must have no passwd entry; otherwise the home from the passwd entry would be used
    // in place of the runtime folder.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0 || ::getpwuid(54321) != nullptr) ::_exit(10);
    ::unsetenv("QUL_ROOT");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/54321", 1);
    // With no QUL_ROOT, XDG_DATA_HOME, HOME or passwd home, XDG_RUNTIME_DIR is the last place left
    // for the root.
    if (hostroot::root() != fs::path("/run/user/54321/quillon-host")) ::_exit(11);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (!hostroot::root().empty() || !hostroot::registryFile().empty() || !hostroot::systemDir().empty()) ::_exit(12);
    if (hostroot::rootProblem().find("set QUL_ROOT") == std::string::npos) ::_exit(13);
    std::string message;
    // Given the empty root, ensurePrivateDir must fail and say "no host root"; ensureLayout then
    // has to fail too for the child to exit with 0.
    if (!hostroot::ensurePrivateDir(hostroot::root(), &message) || message.find("no host root") == std::string::npos)
      ::_exit(14);
    ::_exit(hostroot::ensureLayout() ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The root and every folder of the layout are created private to the user;
// an existing root of this user's is made private, another user's is refused.
TEST(HostRoot, RootIsPrivateFromTheStartAndAnotherUsersRootIsRefused) {
  const fs::path parent = fs::temp_directory_path() / ("qulroot-private-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  const fs::path fresh = parent / "root";
  {
    // The scope ends with its block, so QUL_ROOT is restored before the foreign folder is checked.
    EnvScope env({{"QUL_ROOT", fresh.string()}});
    // The parent was removed beforehand, so ensureLayout also has to create the missing parent of
    // the root.
    ASSERT_FALSE(hostroot::ensureLayout());
    for (const fs::path& p : {hostroot::root(), hostroot::driveRoot(), hostroot::windowsDir(), hostroot::systemDir(),
                              hostroot::tempDir(), hostroot::runDir()})
      EXPECT_EQ(modeOf(p), 0700u) << p;

    // The root is opened up to 0755 here; ensurePrivateDir must then narrow it back to 0700
    // without failing.
    fs::permissions(fresh, fs::perms(0755));
    std::string message;
    ASSERT_FALSE(hostroot::ensurePrivateDir(fresh, &message)) << message;
    EXPECT_EQ(modeOf(fresh), 0700u);
  }
  // Another user's folder: the root user's /, or for the root user a folder
  // given to someone else.
  fs::path foreign = "/";
  // For a user other than root, "/" belongs to root and is therefore foreign; root owns "/", so it
  // gets a folder given to uid 65534.
  if (::geteuid() == 0) {
    foreign = parent / "theirs";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::string message;
  const std::error_code ec = hostroot::ensurePrivateDir(foreign, &message);
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_NE(message.find(foreign.string()), std::string::npos) << message;
  EXPECT_NE(message.find("belongs to user"), std::string::npos) << message;
  fs::remove_all(parent);
}
