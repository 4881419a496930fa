// A fresh host root with installation "qnmo" for the logger and profiler tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "tests/support/temp_root.h"

namespace logger_testing {

// The settings root with "Local\qnmo" appended, matching the prefix SetUp installs. Every helper
// below builds its key under this path in HKEY_LOCAL_MACHINE.
inline std::string localPath() { return std::string(qul::settings::kSettingsRoot) + "Local\\qnmo"; }

class LoggerFixture : public ::testing::Test {
 protected:
  // The installation prefix is set before the logger is reset, and the Runtime key is written
  // last. Each test therefore starts with a reset logger and a Local key holding DefaultModelId =
  // 1.
  void SetUp() override {
    qul::settings::setInstallationPrefix("qnmo");
    qul::Logger::reset();
    installLocalKey();
  }
  void TearDown() override { qul::Logger::reset(); }

  // A registry call returns 0 on success. An ASSERT inside a void helper returns only from the
  // helper, so the calling test keeps running after a failed write.
  void installLocalKey() {
    ASSERT_EQ(qul::registry::setDword(qul::HKEY_LOCAL_MACHINE, localPath() + "\\Runtime", "DefaultModelId", 1), 0);
  }
  void setDword(const std::string& key, const std::string& name, qul::DWORD value) {
    ASSERT_EQ(qul::registry::setDword(qul::HKEY_LOCAL_MACHINE, localPath() + "\\" + key, name, value), 0);
  }
  void setString(const std::string& key, const std::string& name, const std::string& value) {
    ASSERT_EQ(qul::registry::setString(qul::HKEY_LOCAL_MACHINE, localPath() + "\\" + key, name, value), 0);
  }
  // LONG result and the value; ERROR_FILE_NOT_FOUND when missing.
  qul::LONG getDword(const std::string& key, const std::string& name, qul::DWORD* value) {
    return qul::registry::getDword(qul::HKEY_LOCAL_MACHINE, localPath() + "\\" + key, name, value);
  }

  // A file that cannot be opened yields an empty vector, so a missing file compares equal to an
  // empty one.
  static std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // One TempRoot per test, living as long as the fixture.
  testing_support::TempRoot root_;
};

}  // namespace logger_testing
