// A fresh host root with this installation's local key, shared by the settings tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/settings/settings.h"
#include "tests/support/temp_root.h"

namespace settings_testing {

constexpr const char* kPrefix = "qnmo";

// With no argument this is the settings root, then "Local\", then kPrefix: the key of the
// installation that SetUp selects.
inline std::string localPath(const std::string& prefix = kPrefix) {
  return std::string(qul::settings::kSettingsRoot) + "Local\\" + prefix;
}

inline bool exists(const std::string& path) {
  return qul::registry::keyExists(qul::HKEY_LOCAL_MACHINE, path);
}

inline void createKey(const std::string& path) {
  qul::HKEY key = nullptr;
  // ASSERT_EQ in a void helper returns from the helper only, so on failure the close is skipped
  // and the calling test goes on unless it checks for fatal failures.
  ASSERT_EQ(qul::RegCreateKeyEx(qul::HKEY_LOCAL_MACHINE, path, qul::REG_OPTION_NON_VOLATILE,
                                qul::KEY_ALL_ACCESS, &key, nullptr),
            0);
  qul::RegCloseKey(key);
}

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override { qul::settings::setInstallationPrefix(kPrefix); }
  void installLocalKey() { createKey(localPath()); }

  testing_support::TempRoot root_;
};

}  // namespace settings_testing
