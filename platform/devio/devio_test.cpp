/*
 * Checks device opens against folders made by devio::setAnswer. Names in any spelling reach the
 * same device, a control code answers with its stored bytes, exclusive and shared opens exclude
 * each other, and names that cannot be devices are refused with their own errors.
 */
#include "platform/devio/devio.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace qul {
namespace {

TEST(DeviceIo, AnswersControlCodesOfAStandIn) {
  testing_support::TempRoot root;
  ASSERT_EQ(devio::setAnswer("\\\\.\\QulPrn0", 17, "MFG:Quillon;MDL:K31;"), ERROR_SUCCESS);
  HDEVICE d = CreateFile("QULPRN0", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(d, nullptr);
  char buf[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(d, 17, nullptr, 0, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "MFG:Quillon;MDL:K31;");
  EXPECT_FALSE(DeviceIoControl(d, 18, nullptr, 0, buf, sizeof buf, &got));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // The 20-byte answer does not fit in 5 bytes, so the call fails and got stays 0 from the reset
  // at entry.
  EXPECT_FALSE(DeviceIoControl(d, 17, nullptr, 0, buf, 5, &got));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(d));
}

TEST(DeviceIo, ExclusiveOpensExcludeEveryOtherOpen) {
  testing_support::TempRoot root;
  ASSERT_EQ(devio::setAnswer("LPT1:", 17, "x"), ERROR_SUCCESS);
  HDEVICE shared = CreateFile("lpt1", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(shared, nullptr);
  // A shared handle is open, so an exclusive open of the same device, spelled differently, runs
  // into its shared flock.
  EXPECT_EQ(CreateFile("\\\\.\\LPT1", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING), nullptr);
  EXPECT_EQ(GetLastError(), devio::ERROR_SHARING_VIOLATION);
  CloseHandle(shared);
  HDEVICE exclusive = CreateFile("\\\\.\\LPT1", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(CreateFile("LPT1", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), nullptr);
  CloseHandle(exclusive);
}

TEST(DeviceIo, NamesThatAreNoDevice) {
  testing_support::TempRoot root;
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {{"NOSUCH", ERROR_FILE_NOT_FOUND}, {"..", ERROR_INVALID_NAME}, {"a/b", ERROR_INVALID_NAME},
               {"\\\\.\\..\\registry.db", ERROR_INVALID_NAME}, {"", ERROR_INVALID_NAME}};
  // ".." and "\\.\..\registry.db" would step out of dev/, so they are rejected before any file
  // access. NOSUCH is a valid name that has no folder.
  for (const Case& c : cases) {
    EXPECT_EQ(CreateFile(c.name, GENERIC_READ, 0, OPEN_EXISTING), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qul
