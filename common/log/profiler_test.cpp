/*
 * Each test points the Profiling FileName setting at a file in the host temp folder. It then
 * drives a fresh Profiler with marks and compares the lines written to that file. The table test
 * deletes the file after each case, so no case sees another's output. The other tests cover the
 * delimiter setting, the off default, and the switch-off after the file cannot be opened.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log/logger.h"
#include "common/log/logger_test_support.h"
#include "platform/hostroot/hostroot.h"

using namespace qul;

namespace {

class ProfilerTest : public logger_testing::LoggerFixture {
 protected:
  // The base SetUp runs first so the prefix and Local key exist. The file name must be stored
  // before any Profiler is built, since the constructor reads it only once.
  void SetUp() override {
    LoggerFixture::SetUp();
    profilePath_ = (hostroot::tempDir() / "profile.txt").string();
    setString("Profiling", "FileName", profilePath_);
  }
  std::string profilePath_;
};

// The arguments of one mark call.
struct Mark {
  const char* name;
  DWORD kind;
  DWORD value;
};

TEST_F(ProfilerTest, KindsStartStopAccumulateAndWrite) {
  setDword("Profiling", "Enabled", 1);
  struct Case {
    const char* what;
    std::vector<Mark> marks;
    std::vector<std::string> lines;
  };
  // Kinds by number: 0 and 2 start, 1 stops, 3 stops with an average, 4 accumulates, 5 writes at
  // once, 6 is unknown. In the last case one 0xFFFFFFFF plus another, divided by a count of 1,
  // gives 8589934590.
  const Case cases[] = {
      {"stop gives the duration", {{"Sever.StartDoc", 0, 100}, {"Sever.StartDoc", 1, 250}}, {"Sever.StartDoc.150"}},
      {"stop is an absolute difference", {{"t", 2, 250}, {"t", 1, 100}}, {"t.150"}},
      {"stop of a name never started", {{"never", 1, 5}, {"never", 3, 5}}, {}},
      {"a stop removes the name", {{"t", 0, 1}, {"t", 1, 2}, {"t", 1, 3}}, {"t.1"}},
      {"a second start overwrites", {{"t", 0, 5}, {"t", 0, 7}, {"t", 1, 10}}, {"t.3"}},
      {"average over the accumulated count", {{"a", 0, 10}, {"a", 4, 20}, {"a", 4, 30}, {"a", 3, 40}}, {"a.33"}},
      {"accumulate needs a start", {{"n", 4, 20}, {"n", 1, 0}}, {}},
      {"write at once", {{"Server.Bytes", 5, 512}, {"Server.Throughput", 5, 0}},
       {"Server.Bytes.512", "Server.Throughput.0"}},
      {"unknown kinds do nothing", {{"u", 6, 1}, {"u", 1, 2}}, {}},
      {"the average does not wrap", {{"big", 0, 0xFFFFFFFF}, {"big", 3, 0xFFFFFFFF}}, {"big.8589934590"}},
  };
  for (const Case& c : cases) {
    // A new profiler for each case, so its map starts empty.
    Profiler profiler;
    ASSERT_TRUE(profiler.enabled());
    for (const Mark& m : c.marks) profiler.mark(m.name, m.kind, m.value);
    EXPECT_EQ(readLines(profilePath_), c.lines) << c.what;
    // Without this, the next case would read the previous case's lines as well.
    std::filesystem::remove(profilePath_);
  }
}

TEST_F(ProfilerTest, DelimiterAndFileNameComeFromTheSettings) {
  setDword("Profiling", "Enabled", 1);
  // The delimiter is copied between name and value as it is, spaces included.
  setString("Profiling", "Delimiter", " = ");
  Profiler profiler;
  profiler.mark("Server.Bytes", Profiler::kWriteNow, 512);
  EXPECT_EQ(readLines(profilePath_), std::vector<std::string>{"Server.Bytes = 512"});
}

TEST_F(ProfilerTest, OffByDefaultWithoutWritingTheSwitchBack) {
  // Removes the whole Profiling key, including the FileName from SetUp, so every setting falls
  // back to its default.
  registry::deleteTree(HKEY_LOCAL_MACHINE, logger_testing::localPath() + "\\Profiling");
  Profiler profiler;
  EXPECT_FALSE(profiler.enabled());
  profiler.mark("Server.Bytes", Profiler::kWriteNow, 512);
  DWORD enabled = 0;
  EXPECT_NE(getDword("Profiling", "Enabled", &enabled), 0);
  // The other two settings are written back with their defaults.
  std::string fileName;
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, logger_testing::localPath() + "\\Profiling", "FileName",
                                &fileName),
            0);
  EXPECT_EQ(fileName, "CurentProfile.txt");
  // The profiler is off, so mark returns before any file is opened in the working folder.
  EXPECT_FALSE(std::filesystem::exists("CurentProfile.txt"));
}

TEST_F(ProfilerTest, AnUnopenableFileSwitchesTheProfilerOff) {
  setDword("Profiling", "Enabled", 1);
  setDword("Logger", "startLog", 1);   // the failure is a trace line
  // fopen fails on a folder, which is what makes writeLine switch the profiler off.
  std::filesystem::create_directories(profilePath_);   // a folder where the file should be
  Profiler profiler;
  profiler.mark("first", Profiler::kWriteNow, 1);
  EXPECT_FALSE(profiler.enabled());

  std::filesystem::remove(profilePath_);
  // The path is free again, but the switch stays off, so nothing is written.
  profiler.mark("second", Profiler::kWriteNow, 2);
  EXPECT_FALSE(std::filesystem::exists(profilePath_));
  // The failure is reported in the log.
  const auto log = readLines(Logger::logFilePath());
  // Only the first failure logs; the second mark returns at once because the profiler is off.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("profiling switched off"), std::string::npos) << log[0];
}

}  // namespace
