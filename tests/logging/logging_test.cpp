// Several processes of one installation log at once into the shared log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/library/library.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

// Four writers, so parseLine accepts writer numbers 0 to 3 only, with padding letters 'a' to 'd'
// as the writer program picks them by 'a' + writer % 26.
constexpr int kWriters = 4;
constexpr int kLinesEach = 2000;
// Each child gets up to four minutes in waitForExit before it is killed.
constexpr DWORD kChildTimeoutMs = 240000;

// One parsed log line: the pid is kept as the text found after "pid=", and writer and seq stay -1
// unless parseLine fills them.
struct WriterLine {
  std::string pid;
  int writer = -1;
  int seq = -1;
};

// "pid=NNNN | LogWriter            | writer=W seq=S <300 times one letter> end"
bool parseLine(const std::string& line, WriterLine* out) {
  // The component name is padded to a fixed width, so this exact run of spaces has to sit between
  // the pid field and the writer fields.
  const std::string middle = " | LogWriter            | writer=";
  const size_t at = line.find(middle);
  // With at below 8, fewer than four characters would lie between "pid=" and the middle part, and
  // the logger's pid is written with at least four digits.
  if (line.rfind("pid=", 0) != 0 || at == std::string::npos || at < 8) return false;
  out->pid = line.substr(4, at - 4);
  char letter = 0;
  int consumed = 0;
  // %n does not count toward sscanf's result, so 3 means writer, seq and the letter were all read.
  // For "0 seq=12 a...", consumed is 10, which ends just past the letter.
  if (std::sscanf(line.c_str() + at + middle.size(), "%d seq=%d %c%n", &out->writer, &out->seq, &letter,
                  &consumed) != 3) {
    return false;
  }
  // Stepping back one character puts the tail's start on the letter, so the tail must be exactly
  // 300 copies of it plus " end" for the line to count as whole.
  const std::string tail = line.substr(at + middle.size() + consumed - 1);
  return out->writer >= 0 && out->writer < kWriters && letter == 'a' + out->writer &&
         tail == std::string(300, letter) + " end";
}

// The registry key under which the logger of the "qnmo" installation reads its switches.
const std::string kLoggerKey = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Logger";

// Runs the writer program with `args`; its exit code.
DWORD runWriter(const std::vector<std::string>& args, PROCESS_INFORMATION* info) {
  // Starts the writer from the test binary folder without waiting for it: 0 once started, 1 after
  // recording a test failure. waitForExit collects the exit code.
  const std::string program = (testing_support::binDir() / "qnmolog_writer").string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  STARTUPINFO startup;
  if (!CreateProcess(program.c_str(), ArgvToCommandLine(argv), 0, nullptr, &startup, info)) {
    ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
    return 1;
  }
  return 0;
}

// Waits up to kChildTimeoutMs and kills a child that is still running. Both handles are closed, so
// `child` must not be waited on again. If no code can be read, the result stays STILL_ACTIVE.
DWORD waitForExit(PROCESS_INFORMATION* child) {
  const DWORD wait = WaitForSingleObject(child->hProcess, kChildTimeoutMs);
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  if (wait != WAIT_OBJECT_0) TerminateProcess(child->hProcess, 1);   // leave nothing running
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_TRUE(GetExitCodeProcess(child->hProcess, &exitCode));
  CloseHandle(child->hThread);
  CloseHandle(child->hProcess);
  return exitCode;
}

TEST(LoggingAcrossProcesses, LinesOfConcurrentWritersStayWhole) {
  testing_support::TempRoot root;
  // Both switches are set before any child starts. Every line then carries "pid=...", and
  // parseLine rejects lines without it.
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, "startLog", 1), 0);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, "Proc_Id_In_Header", 1), 0);

  std::vector<PROCESS_INFORMATION> children(kWriters);
  int started = 0;
  // Launching stops at the first failure. The loop below waits only for the children that did
  // start, and the assert comes after that wait so no writer is left running.
  while (started < kWriters &&
         runWriter({std::to_string(started), std::to_string(kLinesEach)}, &children[started]) == 0) {
    ++started;
  }
  for (int i = 0; i < started; ++i) EXPECT_EQ(waitForExit(&children[i]), 0u);
  ASSERT_EQ(started, kWriters);

  // The children took their prefix from their own file name.
  std::ifstream log(hostroot::driveRoot() / "qnmo.log");
  ASSERT_TRUE(log) << "no c/qnmo.log";
  std::map<int, int> nextSeq;
  std::map<int, std::string> pidOf;
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    WriterLine parsed;
    ASSERT_TRUE(parseLine(line, &parsed)) << "line " << lines << ": " << line.substr(0, 120);
    // A missing map entry reads as 0. Each writer's seq must therefore run 0, 1, 2, ... with no
    // gap, so a lost or split line fails here.
    EXPECT_EQ(parsed.seq, nextSeq[parsed.writer]++) << "writer " << parsed.writer;
    // The first line seen for a writer fixes its pid, and every later line of that writer must
    // carry the same one.
    if (pidOf.count(parsed.writer) == 0) pidOf[parsed.writer] = parsed.pid;
    EXPECT_EQ(pidOf[parsed.writer], parsed.pid);
  }
  // 4 writers times 2000 lines gives 8000 lines in all, so no stray or merged lines remain.
  EXPECT_EQ(lines, kWriters * kLinesEach);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(nextSeq[i], kLinesEach) << "writer " << i;
}

TEST(LoggingAcrossProcesses, AWriterThatDiesHoldingTheMutexDoesNotStopTheOthers) {
  testing_support::TempRoot root;
  // This process uses the same prefix as the child, so it shares both the child's mutex name and
  // "qnmo.log".
  settings::setInstallationPrefix("qnmo");
  Logger::reset();
  PROCESS_INFORMATION child;
  ASSERT_EQ(runWriter({"--abandon"}, &child), 0u);
  ASSERT_EQ(waitForExit(&child), 0u);

  // The child ended while it still owned the mutex. This call must still get the mutex and succeed
  // instead of blocking.
  EXPECT_EQ(Logger::log("Survivor", LOG_ERROR, "after the crash"), ERROR_SUCCESS);
  std::ifstream log(hostroot::driveRoot() / "qnmo.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line, "Survivor             | after the crash");
  Logger::reset();
}

// Every line reads its settings again: a change another process made is in
// force for the next line. The log file is readable by this user only.
TEST(LoggingAcrossProcesses, SettingsChangedByAnotherProcessApplyToTheNextLine) {
  testing_support::TempRoot root;
  settings::setInstallationPrefix("qnmo");
  Logger::reset();
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, "startLog", 1), 0);
  // Writes one setting from a forked child and returns true only if that child exited with code 0.
  auto elsewhere = [](const char* name, DWORD value) {   // another process writes the setting
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, name, value) == 0 ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_EQ(Logger::log("Flip", LOG_INFO, "one"), ERROR_SUCCESS);
  // Setting the component's own value to LOG_ERROR means the INFO line "two" below must be
  // dropped, as the expected lines show.
  ASSERT_TRUE(elsewhere("Flip", LOG_ERROR));
  EXPECT_EQ(Logger::log("Flip", LOG_INFO, "two"), ERROR_SUCCESS);
  ASSERT_TRUE(elsewhere("Flip", LOG_INFO));
  // The pid switch is turned on from outside as well, so only "three" carries the pid header.
  ASSERT_TRUE(elsewhere("Proc_Id_In_Header", 1));
  EXPECT_EQ(Logger::log("Flip", LOG_INFO, "three"), ERROR_SUCCESS);

  const std::filesystem::path file = hostroot::driveRoot() / "qnmo.log";
  std::ifstream log(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  char pid[32];
  // Built the way the logger writes the header, a pid padded to at least four digits.
  std::snprintf(pid, sizeof(pid), "pid=%04u | ", GetCurrentProcessId());
  EXPECT_EQ(lines, (std::vector<std::string>{"Flip                 | one", std::string(pid) + "Flip                 | three"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Logger::reset();
}

TEST(InstallationPrefix, ALibraryTakesItFromItsOwnFileNotFromTheProgram) {
  testing_support::TempRoot root;
  // Only the test program's prefix is changed. The library computes its own prefix from its file
  // name "qnmx...".
  settings::setInstallationPrefix("qnmo");   // this program's copy only
  HMODULE probe = LoadLibrary((testing_support::binDir() / "qnmxlogprobe.so").string());
  ASSERT_NE(probe, nullptr) << lastLoadError();
  auto prefixOf = reinterpret_cast<const char* (*)()>(GetProcAddress(probe, "probeInstallationPrefix"));
  auto logError = reinterpret_cast<DWORD (*)(const char*)>(GetProcAddress(probe, "probeLogError"));
  ASSERT_NE(prefixOf, nullptr);
  ASSERT_NE(logError, nullptr);

  EXPECT_STREQ(prefixOf(), "qnmx");
  EXPECT_EQ(settings::installationPrefix(), "qnmo");
  EXPECT_EQ(logError("from the library"), ERROR_SUCCESS);
  std::ifstream log(hostroot::driveRoot() / "qnmx.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line)) << "no c/qnmx.log";
  EXPECT_EQ(line, "Probe                | from the library");
  // No "qnmo.log" must appear, which shows the library did not log under the program's prefix.
  EXPECT_FALSE(std::filesystem::exists(hostroot::driveRoot() / "qnmo.log"));
  FreeLibrary(probe);
}

}  // namespace
