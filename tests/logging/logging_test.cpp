// Several processes of one installation log at once into the shared log file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

constexpr int kWriters = 4;
constexpr int kLinesEach = 2000;
constexpr DWORD kChildTimeoutMs = 240000;

struct WriterLine {
  std::string pid;
  int writer = -1;
  int seq = -1;
};

// "pid=NNNN | LogWriter            | writer=W seq=S <300 times one letter> end"
bool parseLine(const std::string& line, WriterLine* out) {
  const std::string middle = " | LogWriter            | writer=";
  const size_t at = line.find(middle);
  if (line.rfind("pid=", 0) != 0 || at == std::string::npos || at < 8) return false;
  out->pid = line.substr(4, at - 4);
  char letter = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str() + at + middle.size(), "%d seq=%d %c%n", &out->writer, &out->seq, &letter,
                  &consumed) != 3) {
    return false;
  }
  const std::string tail = line.substr(at + middle.size() + consumed - 1);
  return out->writer >= 0 && out->writer < kWriters && letter == 'a' + out->writer &&
         tail == std::string(300, letter) + " end";
}

const std::string kLoggerKey = std::string(kSettingsRoot) + "Local\\qnmo\\Logger";

TEST(LoggingAcrossProcesses, LinesOfConcurrentWritersStayWhole) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, "startLog", 1), 0);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, kLoggerKey, "Proc_Id_In_Header", 1), 0);

  const std::string program = (testing_support::binDir() / "qnmolog_writer").string();
  std::vector<PROCESS_INFORMATION> children(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    const std::string commandLine =
        ArgvToCommandLine({program, std::to_string(i), std::to_string(kLinesEach)});
    STARTUPINFO startup;
    ASSERT_TRUE(CreateProcess(program.c_str(), commandLine, 0, nullptr, &startup, &children[i]))
        << "error " << GetLastError();
  }
  for (PROCESS_INFORMATION& child : children) {
    EXPECT_EQ(WaitForSingleObject(child.hProcess, kChildTimeoutMs), WAIT_OBJECT_0);
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }

  // The children took their prefix from their own file name.
  std::ifstream log(hostroot::driveRoot() / "qnmo.log");
  ASSERT_TRUE(log) << "no c/qnmo.log";
  std::map<int, int> nextSeq;
  std::map<int, std::string> pidOf;
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    WriterLine parsed;
    ASSERT_TRUE(parseLine(line, &parsed)) << "line " << lines << ": " << line.substr(0, 120);
    EXPECT_EQ(parsed.seq, nextSeq[parsed.writer]++) << "writer " << parsed.writer;
    if (pidOf.count(parsed.writer) == 0) pidOf[parsed.writer] = parsed.pid;
    EXPECT_EQ(pidOf[parsed.writer], parsed.pid);
  }
  EXPECT_EQ(lines, kWriters * kLinesEach);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(nextSeq[i], kLinesEach) << "writer " << i;
}

}  // namespace
