/*
 * Tests the headless MessageBox. Each test makes a TempRoot, so that hostroot::runDir() and its
 * run/messagebox.log belong to that test, and logText reads the log back. The tests check the
 * entry format on stderr and in the log, the answer chosen from QUL_MSGBOX_ANSWER for each button
 * set, and that boxes from concurrent processes each reach the log whole.
 */
#include "platform/ui/messagebox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

std::string logText() { return testing_support::readFile(hostroot::runDir() / "messagebox.log"); }

}  // namespace

TEST(MessageBox, WritesCaptionTextAndSeparatorToStderrAndTheLog) {
  testing_support::TempRoot root;
  ::unsetenv("QUL_MSGBOX_ANSWER");
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox("Error importing registry settings from C:\\x.loc", "Localization Error", MB_OK | MB_ICONERROR),
            IDOK);
  // The caption is a path and the text holds a newline, and the expected output shows neither is
  // changed; an entry can span several lines and ends only at its "--" line.
  EXPECT_EQ(MessageBox("line one\nline two", "/bin/qnmotarnsrv", MB_OK), IDOK);
  const std::string expected =
      "Localization Error: Error importing registry settings from C:\\x.loc\n--\n"
      "/bin/qnmotarnsrv: line one\nline two\n--\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(logText(), expected);
}

TEST(MessageBox, AnswersFromTheEnvironmentWhenTheBoxHasThatButton) {
  testing_support::TempRoot root;
  // Answers that name a button the box lacks, such as "ok" for MB_YESNO, expect the default (IDYES
  // there), and the last case shows that icon bits are masked off before the buttons are compared.
  struct Case {
    const char* answer;
    DWORD type;
    int expected;
  } cases[] = {
      {nullptr, MB_OK, IDOK},          {nullptr, MB_YESNO, IDYES},       {nullptr, MB_OKCANCEL, IDOK},
      {"no", MB_YESNO, IDNO},          {"yes", MB_YESNO, IDYES},         {"cancel", MB_OKCANCEL, IDCANCEL},
      {"cancel", MB_OK, IDOK},         {"no", MB_OKCANCEL, IDOK},        {"ok", MB_YESNO, IDYES},
      {"no", MB_YESNO | MB_ICONQUESTION, IDNO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(unset)");
    if (c.answer) {
      ::setenv("QUL_MSGBOX_ANSWER", c.answer, 1);
    } else {
      ::unsetenv("QUL_MSGBOX_ANSWER");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox("t", "c", c.type), c.expected);
    // The captured stderr is discarded because a mismatched answer prints a warning there.
    testing::internal::GetCapturedStderr();
  }
  ::unsetenv("QUL_MSGBOX_ANSWER");
}

TEST(MessageBox, EntriesFromManyProcessesStayWhole) {
  testing_support::TempRoot root;
  constexpr int kProcesses = 4, kBoxes = 50;
  const std::string text(3000, 'x');   // larger than one pipe-sized write of some systems
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      // Each child's stderr goes to /dev/null, so 200 copies of a 3000-character text stay out of
      // the test output; only the log is checked.
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      for (int i = 0; i < kBoxes; ++i) MessageBox(text, "p" + std::to_string(p), MB_OK);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::istringstream log(logText());
  std::string line;
  int entries = 0;
  while (std::getline(log, line)) {
    // The text has no newline, so each entry is one "caption: text" line followed by "--"; an
    // interleaved write would break the prefix or the separator.
    ASSERT_EQ(line.substr(line.find(':')), ": " + text);
    ASSERT_TRUE(std::getline(log, line));
    ASSERT_EQ(line, "--");
    ++entries;
  }
  // 4 processes times 50 boxes gives 200 entries, so none was lost.
  EXPECT_EQ(entries, kProcesses * kBoxes);
}
