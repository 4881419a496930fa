/*
 * Tests Windows-rule command-line splitting and joining, starting children without a shell, 32-bit
 * exit codes, waits and termination. It also covers program lookup in the host root, working
 * directories, module paths, the installation prefix, host-root folders, version selection, ticks
 * and ids. Tests that create a TempRoot expect the host root's folders under that root's path.
 * Children are run to their end through `run`, or are driven by hand through CreateProcess,
 * WaitForSingleObject, GetExitCodeProcess and CloseHandle.
 */
#include "platform/process/process.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hostroot/hostroot.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// 20 seconds is the upper limit for every wait on a child.
constexpr DWORD kGenerous = 20000;

using testing_support::readFile;

// Runs a command line to its end and returns its exit code (or a failure marker).
DWORD run(const std::string& commandLine, const char* directory = nullptr) {
  // An empty application name makes the first token of the command line the program.
  return testing_support::runToEnd("", commandLine, kGenerous, directory);
}

// Mode 0755 is needed because program lookup accepts only regular files that are executable.
void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// Sets or, for a null value, removes an environment variable, and restores its earlier state when
// it leaves scope.
struct ScopedEnv {
  std::string name;
  std::string old;
  bool had;
  ScopedEnv(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value) {
      ::setenv(n, value, 1);
    } else {
      ::unsetenv(n);
    }
  }
  ~ScopedEnv() {
    if (had) {
      ::setenv(name.c_str(), old.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

}  // namespace

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    // Expected arguments after splitting, with the program name first.
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"RegSvr32 C:\\WINDOWS\\SYSTEM\\qnmotarnps.dll /s", {"RegSvr32", "C:\\WINDOWS\\SYSTEM\\qnmotarnps.dll", "/s"}},
      {"\"C:\\Program Files\\x.exe\" -i", {"C:\\Program Files\\x.exe", "-i"}},
      {"prog\\\\ a", {"prog\\\\", "a"}},                    // no backslash rules in the program name
      {"p \"a b\"\t c", {"p", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},                        // backslashes not before a quote stay
      {"p a\\\"b", {"p", "a\"b"}},                          // 1 backslash + quote: literal quote
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},                    // 3 backslashes + quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},                 // 2 backslashes + quote: closes
      {"p \"a\"\"b\"", {"p", "a\"b"}},                      // doubled quote inside quotes
      {"p \"\"", {"p", ""}},
      {"p ab\"c d\"e", {"p", "abc de"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
  };
  // For example, p "a\\" b opens a quote at a. The two backslashes before the next quote then give
  // one backslash, and that quote closes the part, so the argument is a\.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandLineToArgv(c.line), c.args);
  }
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
  const std::vector<std::vector<std::string>> sets = {
      {"prog", "plain"},
      {"C:\\Program Files\\prog.exe", "with space", "", "tab\there"},
      {"p", "quote\"inside", "ends\\", "ends with\\", "\\\"", "a\\\\\"b", "\"\""},
  };
  for (const auto& args : sets) {
    // For example, "ends with\" needs quotes, so its trailing backslash is doubled before the
    // closing quote. The splitter then turns those two backslashes back into one.
    const std::string line = ArgvToCommandLine(args);
    SCOPED_TRACE(line);
    EXPECT_EQ(CommandLineToArgv(line), args);
  }
  // GetCommandLine rebuilds the line from /proc/self/cmdline, so its first token is this test
  // binary's path.
  EXPECT_EQ(fs::path(CommandLineToArgv(GetCommandLine()).at(0)).filename(), "process_test") << GetCommandLine();
}

TEST(Process, ArgumentsReachTheChildAsSplitAndWithoutAShell) {
  testing_support::TempRoot root;
  const fs::path out = root.path() / "args.txt";
  // sh takes the output path as $0. "$HOME" and "*" must arrive literally, which holds only
  // because no shell runs in between.
  const std::vector<std::string> args = {
      "sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "q\"uote", "$HOME", "back\\", "*"};
  ASSERT_EQ(run(ArgvToCommandLine(args)), 0u);
  EXPECT_EQ(readFile(out), "a b|q\"uote|$HOME|back\\|*|");
}

TEST(Process, ExitCodesWaitsAndTermination) {
  testing_support::TempRoot root;
  EXPECT_EQ(run("sh -c \"exit 7\""), 7u);
  // A child killed by signal 9 reports 128 + 9 = 137.
  EXPECT_EQ(run("sh -c \"kill -9 $$\""), 128u + 9u);
  // A child that reports its whole code (as reportExitCode does) is seen with all
  // 32 bits; a report that does not match the status the host kept is ignored.
  EXPECT_EQ(run("sh -c \"echo 258 > $QUL_EXIT_CODE_FILE; exit 2\""), 258u);
  // 3006 & 0xFF is 190, which matches the exit status, so the full code is taken. In the next
  // line, 258 & 0xFF is 2, which does not match 3.
  EXPECT_EQ(run("sh -c \"echo 3006 > $QUL_EXIT_CODE_FILE; exit 190\""), 3006u);
  EXPECT_EQ(run("sh -c \"echo 258 > $QUL_EXIT_CODE_FILE; exit 3\""), 3u);

  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess(nullptr, "sh -c \"exec sleep 60\"", 0, nullptr, nullptr, &pi));
  EXPECT_GT(pi.dwProcessId, 0u);
  // The child sleeps 60 seconds, so a 50 ms wait must time out.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The child dies by SIGKILL, but the code given here, 42, is reported instead of 137.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
  // hThread is a duplicate of hProcess, so it is signalled by the same child.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, kGenerous), WAIT_OBJECT_0);   // the second handle sees it too
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  // A child that has already ended cannot be terminated again.
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));   // already ended
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

// A child whose handles are all closed while it runs is still collected when it
// ends, so that no zombie stays behind.
TEST(Process, AChildNobodyWaitsForIsCollectedWhenItEnds) {
  testing_support::TempRoot root;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcess(nullptr, "sh -c \"exec sleep 0.2\"", 0, nullptr, nullptr, &pi));
  // /proc/<pid> stays while the child is an unreaped zombie, so its disappearance shows that
  // something collected it.
  const fs::path proc = "/proc/" + std::to_string(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // On failure, the stat file shows the state the child was left in.
  EXPECT_FALSE(fs::exists(proc)) << readFile(proc / "stat");
}

TEST(Process, ProgramsAreFoundInTheSystemDirectoryWithoutRegardToCaseOrExe) {
  testing_support::TempRoot root;
  // The file has no ".exe". A lookup of "mytool.exe" also tries "mytool", and the comparison
  // ignores case.
  writeScript(hostroot::systemDir() / "MyTool", "exit 5");
  writeScript(hostroot::systemDir() / "other.exe", "exit 6");
  EXPECT_EQ(run("mytool.exe"), 5u);
  EXPECT_EQ(run("MYTOOL"), 5u);
  EXPECT_EQ(run("Other.EXE"), 6u);
  // A name with a directory skips the search and is mapped into the host root. The lookup tries it
  // as given and then without ".exe".
  EXPECT_EQ(run("C:\\WINDOWS\\SYSTEM\\mytool.exe"), 5u);   // a Windows path, mapped into the root
  EXPECT_EQ(run((hostroot::systemDir() / "MyTool").string()), 5u);

  PROCESS_INFORMATION pi;
  struct Case {
    const char* app;
    const char* line;
    const char* dir;
    DWORD error;
  } failures[] = {
      {nullptr, "no-such-program-here", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, "C:\\nowhere\\x.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, "", nullptr, ERROR_INVALID_PARAMETER},
      {nullptr, "mytool", "C:\\no-such-dir", ERROR_DIRECTORY},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(CreateProcess(c.app, c.line, 0, c.dir, nullptr, &pi));
    EXPECT_EQ(GetLastError(), c.error);
    // CreateProcess clears the whole record before any check, so a failure leaves no handle
    // behind.
    EXPECT_EQ(pi.hProcess, nullptr);
  }
  // A non-executable file is not a program.
  std::ofstream(hostroot::systemDir() / "data.exe") << "x";
  // data.exe exists but lacks the execute bit, so it is not accepted as a program.
  EXPECT_FALSE(CreateProcess(nullptr, "data.exe", 0, nullptr, nullptr, &pi));
}

TEST(Process, ApplicationNameAndWorkingDirectory) {
  testing_support::TempRoot root;
  writeScript(hostroot::systemDir() / "where", "pwd > \"$1\"");
  const fs::path out = root.path() / "where.txt";
  PROCESS_INFORMATION pi;
  // "where" is the program. "display-name" becomes the child's argv[0] and the output path becomes
  // $1. C:\TEMP maps to the host root's temp folder.
  ASSERT_TRUE(CreateProcess("where", "display-name " + out.string(), 0, "C:\\TEMP", nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGenerous), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const std::string text = readFile(out);
  // Only the first line of pwd's output is compared, against the canonical form of the temp
  // folder.
  EXPECT_EQ(text.substr(0, text.find('\n')), fs::canonical(hostroot::tempDir()).string());
}

TEST(Module, PathsAndInstallationPrefix) {
  const std::string exe = GetModuleFileName(nullptr);
  EXPECT_EQ(exe, fs::read_symlink("/proc/self/exe").string());
  // An address inside the main program resolves to the same path as a null module.
  EXPECT_EQ(GetModuleFileName(reinterpret_cast<const void*>(&run)), exe);   // code of the program itself
  const std::string libc = GetModuleFileName(reinterpret_cast<const void*>(&gnu_get_libc_version));
  EXPECT_NE(libc.find("libc"), std::string::npos) << libc;
  EXPECT_TRUE(fs::path(libc).is_absolute());

  char buf[8];
  // An 8-character buffer takes 7 characters plus the terminator. The longer path is truncated and
  // the error is set.
  EXPECT_EQ(GetModuleFileName(nullptr, buf, sizeof(buf)), 7u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buf), exe.substr(0, 7));

  struct Case {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/x/bin/qnmotarnsrv", "qnmo"},
      {"C:\\WINDOWS\\SYSTEM\\QNMOtarnmon.so", "qnmo"},
      {"/x/abcd.so", "abcd"},
      {"/x/abc.so", ""},
      {"/x.y/ab", ""},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    // fs::path on this host splits only at '/', so Windows separators are turned into slashes
    // first.
    std::replace(p.begin(), p.end(), '\\', '/');
    // For example, "QNMOtarnmon.so" has the stem "QNMOtarnmon", which gives "qnmo". "/x.y/ab" has
    // the stem "ab", which is too short, so the dot in the directory plays no part.
    EXPECT_EQ(installationPrefix(p), c.prefix) << c.path;
  }
}

TEST(Module, FoldersOfTheHostRoot) {
  testing_support::TempRoot root;
  EXPECT_EQ(GetWindowsDirectory(), (root.path() / "c/windows").string());
  EXPECT_EQ(GetSystemDirectory(), (root.path() / "c/windows/system").string());
  EXPECT_EQ(GetTempPath(), (root.path() / "c/temp").string() + "/");
}

TEST(Version, SelectedByQulPlatform) {
  struct Case {
    const char* platform;
    DWORD major, minor, build, id;
    bool nineX;
  } cases[] = {
      {nullptr, 4, 10, 0x040A07CE, VER_PLATFORM_WIN32_WINDOWS, true},
      {"95", 4, 0, 0x040003B6, VER_PLATFORM_WIN32_WINDOWS, true},
      {"98", 4, 10, 0x040A07CE, VER_PLATFORM_WIN32_WINDOWS, true},
      {"ME", 4, 90, 0x045A0BB8, VER_PLATFORM_WIN32_WINDOWS, true},
      {"nt4", 4, 0, 1381, VER_PLATFORM_WIN32_NT, false},
      {"2000", 5, 0, 2195, VER_PLATFORM_WIN32_NT, false},
      {"xp", 5, 1, 2600, VER_PLATFORM_WIN32_NT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform ? c.platform : "(unset)");
    // A null platform unsets the variable, which selects the default "98". "ME" checks that case
    // is ignored.
    ScopedEnv env("QUL_PLATFORM", c.platform);
    OSVERSIONINFO v;
    ASSERT_TRUE(GetVersionEx(&v));
    EXPECT_EQ(v.dwMajorVersion, c.major);
    EXPECT_EQ(v.dwMinorVersion, c.minor);
    EXPECT_EQ(v.dwBuildNumber, c.build);
    EXPECT_EQ(v.dwPlatformId, c.id);
    EXPECT_EQ(isWindows9x(), c.nineX);
  }
  // A name missing from the table makes the query fail.
  ScopedEnv env("QUL_PLATFORM", "vista");
  OSVERSIONINFO v;
  EXPECT_FALSE(GetVersionEx(&v));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clock, TicksAdvanceAndIdsAreThisProcesssAndThread) {
  const DWORD before = GetTickCount();
  Sleep(20);
  // The DWORD cast keeps the difference right even if the tick count wraps between the two reads.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - before), 20u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentProcessId());   // the main thread
}
