#include "platform/spooler/spooler.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {
const std::string kKey = "System\\CurrentControlSet\\Control\\Print\\Monitors\\Tarn Port Monitor";
}

TEST(Spooler, AddMonitorRecordsDriverAndEnvironmentOnce) {
  testing_support::TempRoot root;
  MONITOR_INFO_2 info;
  info.pName = "Tarn Port Monitor";
  info.pEnvironment = "W32X86";
  info.pDLLName = "qnmotarnmon.dll";
  ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
  std::string value;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, kKey, "Driver", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "qnmotarnmon.dll");
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, kKey, "Environment", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, "W32X86");

  info.pName = "TARN PORT MONITOR";   // names compare without case
  EXPECT_FALSE(AddMonitor(nullptr, 2, &info));
  EXPECT_EQ(GetLastError(), ERROR_PRINT_MONITOR_ALREADY_INSTALLED);

  // The NT form has no environment.
  MONITOR_INFO_2 nt;
  nt.pName = "Other";
  nt.pDLLName = "qnmotarnmonnt.dll";
  ASSERT_TRUE(AddMonitor("", 2, &nt));
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors\\Other",
                                "Environment", &value),
            ERROR_FILE_NOT_FOUND);
}

TEST(Spooler, BadRequestsAreRefused) {
  testing_support::TempRoot root;
  MONITOR_INFO_2 ok;
  ok.pName = "M";
  ok.pDLLName = "m.dll";
  MONITOR_INFO_2 noDll;
  noDll.pName = "M";
  MONITOR_INFO_2 slash;
  slash.pName = "A\\B";
  slash.pDLLName = "m.dll";
  struct Case {
    const char* what;
    const char* server;
    DWORD level;
    const MONITOR_INFO_2* info;
    DWORD error;
  } cases[] = {
      {"remote server", "\\\\elsewhere", 2, &ok, ERROR_INVALID_NAME},
      {"level 1", nullptr, 1, &ok, ERROR_INVALID_LEVEL},
      {"no info", nullptr, 2, nullptr, ERROR_INVALID_PARAMETER},
      {"no dll", nullptr, 2, &noDll, ERROR_INVALID_PARAMETER},
      {"backslash in name", nullptr, 2, &slash, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(AddMonitor(c.server, c.level, c.info));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors\\M"));
}

TEST(Spooler, DeleteMonitorRemovesTheRecord) {
  testing_support::TempRoot root;
  EXPECT_FALSE(DeleteMonitor(nullptr, nullptr, "Tarn Port Monitor"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINT_MONITOR);
  MONITOR_INFO_2 info;
  info.pName = "Tarn Port Monitor";
  info.pDLLName = "qnmotarnmon.dll";
  ASSERT_TRUE(AddMonitor(nullptr, 2, &info));
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, kKey + "\\Ports\\TARN1", "x", "y"), ERROR_SUCCESS);
  ASSERT_TRUE(DeleteMonitor(nullptr, nullptr, "tarn port monitor"));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Print\\Monitors"));
  EXPECT_FALSE(DeleteMonitor(nullptr, nullptr, "Tarn Port Monitor"));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PRINT_MONITOR);
}
