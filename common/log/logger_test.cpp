/*
 * Checks the logger through its observable effects: the log file's lines and the Logger registry
 * values the fixture reads and writes. Most tests log, read the file back, then delete it so the
 * next check starts empty. Lines are matched against shapes in which digits are wildcards, so tick
 * counts, times and ids need not be predicted. Errors are written in every setting; the other
 * levels depend on startLog, which Logger caches, and on the component's mask, which is read again
 * for every line.
 */
#include "common/log/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <cctype>

#include "common/log/logger_test_support.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"

using namespace qul;

namespace {

// '#' is one digit, '+' any further digits; everything else stands for itself.
bool matchesShape(std::string_view line, std::string_view shape) {
  // Greedy: '+' takes every following digit and never backtracks, so "pid=####+" matches
  // "pid=1234" and "pid=123456", but "##" fails on "123" because one character is left over.
  size_t i = 0;
  for (char s : shape) {
    if (s == '+') {
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    } else if (s == '#') {
      if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return false;
      ++i;
    } else {
      if (i >= line.size() || line[i] != s) return false;
      ++i;
    }
  }
  return i == line.size();
}

class LoggerTest : public logger_testing::LoggerFixture {
 protected:
  // Logs one line per level 1, 2, 4, 8, 16 naming its level; returns the levels written.
  std::vector<DWORD> levelsWritten(const char* component) {
    for (DWORD level : {LOG_TRACE, LOG_INFO, LOG_DETAIL, LOG_ERROR, LOG_PACKET}) {
      Logger::log(component, level, "level=%u", level);
    }
    std::vector<DWORD> levels;
    // Levels come back in file order, which is the order they were logged, because every line is
    // appended.
    for (const std::string& line : readLines(Logger::logFilePath())) {
      const size_t at = line.find("level=");
      if (at != std::string::npos) levels.push_back(static_cast<DWORD>(std::stoul(line.substr(at + 6))));
    }
    // Removing the file lets the next call see only its own five lines.
    std::filesystem::remove(Logger::logFilePath());
    return levels;
  }
};

TEST_F(LoggerTest, LogFileIsTheDriveRootWithThePrefix) {
  // logFilePath reads the prefix on every call, so changing the prefix renames the file at once.
  EXPECT_EQ(std::filesystem::path(Logger::logFilePath()), hostroot::driveRoot() / "qnmo.log");
  settings::setInstallationPrefix("abcd");
  EXPECT_EQ(std::filesystem::path(Logger::logFilePath()), hostroot::driveRoot() / "abcd.log");
}

TEST_F(LoggerTest, WithLoggingOffOnlyErrorsAreWritten) {
  // startLog missing: it is created with 0.
  EXPECT_FALSE(Logger::isLogging());
  EXPECT_EQ(levelsWritten("DeviceStore"), std::vector<DWORD>{LOG_ERROR});
  DWORD startLog = 7;
  // A return of 0 means the value exists; getDword must overwrite the 7 with the default that was
  // written back.
  ASSERT_EQ(getDword("Logger", "startLog", &startLog), 0);
  EXPECT_EQ(startLog, 0u);

  // startLog 0 set explicitly.
  Logger::reset();
  setDword("Logger", "startLog", 0);
  EXPECT_EQ(levelsWritten("DeviceStore"), std::vector<DWORD>{LOG_ERROR});
  // With logging off the component masks are never consulted.
  DWORD mask = 0;
  // With logging off, readLineSettings returns before reading any mask, and an error line never
  // needs one, so no DeviceStore value is ever written back.
  EXPECT_NE(getDword("Logger", "DeviceStore", &mask), 0);
}

TEST_F(LoggerTest, WithoutTheInstallationKeyErrorsAreStillWritten) {
  registry::deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON");
  EXPECT_EQ(levelsWritten("DeviceStore"), std::vector<DWORD>{LOG_ERROR});
  // Logging must not recreate the deleted tree; with no key, all header flags stay off and the
  // error line is still written.
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON"));
}

TEST_F(LoggerTest, ComponentMaskSelectsTheLevels) {
  setDword("Logger", "startLog", 1);
  struct Case {
    DWORD mask;
    std::vector<DWORD> written;
  };
  // 0x14 is 4|16, giving DETAIL and PACKET, and ERROR is added whatever the mask holds. Each mask
  // is written just before its own lines take effect because masks are never cached.
  const Case cases[] = {
      {0x0008, {LOG_ERROR}},
      {0x0003, {LOG_TRACE, LOG_INFO, LOG_ERROR}},
      {0x0000, {LOG_ERROR}},
      {0x0014, {LOG_DETAIL, LOG_ERROR, LOG_PACKET}},
  };
  for (const Case& c : cases) {
    setDword("Logger", "TarnDevice", c.mask);
    EXPECT_EQ(levelsWritten("TarnDevice"), c.written) << std::hex << c.mask;
  }
}

TEST_F(LoggerTest, FirstMessageOfAComponentCreatesItsMaskWithAllLevels) {
  setDword("Logger", "startLog", 1);
  EXPECT_EQ(levelsWritten("EventManager").size(), 5u);
  DWORD mask = 0;
  ASSERT_EQ(getDword("Logger", "EventManager", &mask), 0);
  // A missing mask is written back as 0xFFFF, which covers all five levels.
  EXPECT_EQ(mask, 0xFFFFu);
}

TEST_F(LoggerTest, SwitchIsReadOnceAndCached) {
  setDword("Logger", "startLog", 1);
  EXPECT_TRUE(Logger::isLogging());
  setDword("Logger", "startLog", 0);
  EXPECT_TRUE(Logger::isLogging());
  // INFO still passes because the cached switch is on and the component's missing mask defaults to
  // 0xFFFF.
  EXPECT_TRUE(Logger::shouldLog("DeviceStore", LOG_INFO));
  Logger::reset();
  EXPECT_FALSE(Logger::isLogging());
}

TEST_F(LoggerTest, HeaderPartsAppearInOrderWhenTheirFlagsAreSet) {
  // Built with the same "%04u" format as the header, so the real process id can be found in the
  // line.
  const std::string pid = "pid=" + [] {
    char text[16];
    std::snprintf(text, sizeof(text), "%04u", GetCurrentProcessId());
    return std::string(text);
  }() + " | ";
  struct Case {
    DWORD tick, clock, proc, thread;
    const char* shape;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "DeviceStore          | hello 42"},
      {1, 0, 0, 0, "######## | DeviceStore          | hello 42"},
      {0, 1, 0, 0, "####/##/##-##:##:##.### | DeviceStore          | hello 42"},
      {0, 0, 7, 0, "pid=####+ | DeviceStore          | hello 42"},
      {0, 0, 0, 1, "tid=####+ | DeviceStore          | hello 42"},
      {1, 1, 1, 1, "######## | ####/##/##-##:##:##.### | pid=####+ | tid=####+ | DeviceStore          | hello 42"},
  };
  for (const Case& c : cases) {
    setDword("Logger", "Tickcount_In_Header", c.tick);
    setDword("Logger", "Clocktime_In_Header", c.clock);
    setDword("Logger", "Proc_Id_In_Header", c.proc);
    setDword("Logger", "Thread_Id_In_Header", c.thread);
    // LOG_ERROR is written whatever startLog says; the header flags are re-read for every line, so
    // each case takes effect without a reset.
    ASSERT_EQ(Logger::log("DeviceStore", LOG_ERROR, "hello %d", 42), ERROR_SUCCESS);
    const auto lines = readLines(Logger::logFilePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(matchesShape(lines[0], c.shape)) << lines[0];
    if (c.proc) {
      EXPECT_NE(lines[0].find(pid), std::string::npos) << lines[0];
    }
    std::filesystem::remove(Logger::logFilePath());
  }
}

TEST_F(LoggerTest, MissingHeaderFlagsAreCreatedOff) {
  ASSERT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, logger_testing::localPath() + "\\Logger"));
  Logger::log("DeviceStore", LOG_ERROR, "x");
  for (const char* flag : {"Tickcount_In_Header", "Clocktime_In_Header", "Proc_Id_In_Header", "Thread_Id_In_Header"}) {
    DWORD value = 7;
    ASSERT_EQ(getDword("Logger", flag, &value), 0) << flag;
    EXPECT_EQ(value, 0u) << flag;
  }
}

TEST_F(LoggerTest, LongComponentNamesAreNotCut) {
  Logger::log("AComponentNameLongerThanTwenty", LOG_ERROR, "x");
  // Padding is only added to names shorter than 20 characters, so a 30-character name keeps every
  // letter.
  EXPECT_EQ(readLines(Logger::logFilePath()), std::vector<std::string>{"AComponentNameLongerThanTwenty | x"});
}

TEST_F(LoggerTest, MessagesAreCutAt4095Characters) {
  const std::string longText(5000, 'x');
  const std::string header = "DeviceStore          | ";
  // vlog formats into a 4096-byte buffer, and logText cuts to 4095 characters. The third call,
  // already 4095 characters, shows that the limit keeps a message of exactly that length whole.
  Logger::log("DeviceStore", LOG_ERROR, "%s", longText.c_str());
  Logger::logText("DeviceStore", LOG_ERROR, longText);
  Logger::log("DeviceStore", LOG_ERROR, "%s", longText.substr(0, 4095).c_str());
  const auto lines = readLines(Logger::logFilePath());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line, header + longText.substr(0, 4095));
}

TEST_F(LoggerTest, AnUnwritableLogFileIsReported) {
  // Opening a directory for writing fails, so appendToFile returns a non-zero error.
  std::filesystem::create_directories(Logger::logFilePath());   // a folder where the file should be
  EXPECT_NE(Logger::log("DeviceStore", LOG_ERROR, "lost"), ERROR_SUCCESS);
  // Filtered messages are no failure.
  EXPECT_EQ(Logger::log("DeviceStore", LOG_INFO, "filtered"), ERROR_SUCCESS);
}

TEST_F(LoggerTest, WithoutTheMutexTheLineIsStillWrittenAndTheErrorReturned) {
  // Named objects live under run/; a plain file there keeps the mutex from being made.
  std::filesystem::remove_all(hostroot::runDir());
  // Once CreateMutex fails, writeWithoutMutex writes the line under the "Logger" component and
  // returns the mutex error, because the append itself succeeded.
  std::ofstream(hostroot::runDir()) << "not a folder";
  const DWORD rc = Logger::log("DeviceStore", LOG_ERROR, "the message");
  EXPECT_NE(rc, ERROR_SUCCESS);
  const std::string expected =
      "Logger               | Unable to create mutex Logger::log(), rc = " + std::to_string(rc) + " (the message)";
  EXPECT_EQ(readLines(Logger::logFilePath()), std::vector<std::string>{expected});
}

TEST_F(LoggerTest, LinesAppendAndSurviveRemovalOfTheFile) {
  setDword("Logger", "startLog", 1);
  Logger::log("A", LOG_INFO, "one");
  // Each line opens the file with O_CREAT, so the next line recreates the removed file; "one" is
  // gone.
  std::filesystem::remove(Logger::logFilePath());
  Logger::log("A", LOG_INFO, "two");
  // TRACE passes because B's mask defaults to all levels.
  Logger::log("B", LOG_TRACE, "three");
  EXPECT_EQ(readLines(Logger::logFilePath()),
            (std::vector<std::string>{"A                    | two", "B                    | three"}));
}

}  // namespace

namespace {

TEST_F(LoggerTest, ThreadsOfOneProcessWriteWholeLines) {
  setDword("Logger", "startLog", 1);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  const std::string padding(200, '-');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) Logger::log("Worker", LOG_INFO, "%d:%03d %s|", t, i, padding.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> seen;
  for (const std::string& line : readLines(Logger::logFilePath())) {
    // Each line is a single append made under the named mutex; a torn or interleaved line would
    // break the shape.
    ASSERT_TRUE(matchesShape(line, "Worker               | #:### " + padding + "|")) << line;
    // Offset 23 skips "Worker", its 14 padding spaces and " | ", leaving "t:iii". 400 distinct
    // keys show that each line was written exactly once.
    seen.insert(line.substr(23, 5));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
