/*
 * Tests RegistryKey against the registry prepared by SettingsFixture. Results are checked both
 * through the class and through the platform registry helpers and the exists and createKey
 * helpers. The cases cover on-demand creation of every path level, value round trips and type
 * checks, the ERROR_INVALID_FUNCTION status of every operation on a never-opened key, recursive
 * removal, and the order and limit of name lists.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/settings/settings.h"
#include "common/settings/settings_test_support.h"

namespace qul::settings {
using settings_testing::createKey;
using settings_testing::exists;

namespace {

class RegistryKeyTest : public settings_testing::SettingsFixture {};

TEST_F(RegistryKeyTest, OpenCreatesEveryMissingLevelOnlyWhenAsked) {
  RegistryKey key;
  // Without createMissing, a missing path fails and leaves nothing behind, not even its first
  // level.
  EXPECT_FALSE(key.open("SOFTWARE\\A\\B\\C", false));
  EXPECT_EQ(key.lastError(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(key.isOpen());
  EXPECT_FALSE(exists("SOFTWARE\\A"));

  ASSERT_TRUE(key.open("SOFTWARE\\A\\B\\C", true));
  EXPECT_TRUE(key.isOpen());
  EXPECT_EQ(key.path(), "SOFTWARE\\A\\B\\C");
  EXPECT_TRUE(exists("SOFTWARE\\A\\B\\C"));

  // A path given with a trailing separator names the same key.
  RegistryKey again;
  // The path is also given in lower case: key paths match regardless of case.
  EXPECT_TRUE(again.open("software\\a\\b\\", false));
}

TEST_F(RegistryKeyTest, CreateMakesThePathAndLeavesTheKeyOpen) {
  RegistryKey key;
  ASSERT_TRUE(key.create("SOFTWARE\\X\\Y"));
  EXPECT_TRUE(key.writeDword("v", 7));
  DWORD value = 0;
  // The value is read back through a separate helper to show that it reached the store.
  ASSERT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\X\\Y", "v", &value), 0);
  EXPECT_EQ(value, 7u);
}

TEST_F(RegistryKeyTest, ValuesRoundTripAndAWrongTypeIsNoValue) {
  RegistryKey key;
  ASSERT_TRUE(key.open("SOFTWARE\\V", true));
  ASSERT_TRUE(key.writeDword("count", 0xDEADBEEF));
  ASSERT_TRUE(key.writeString("text", "a:b=c"));
  ASSERT_TRUE(key.writeString("empty", ""));

  DWORD dword = 0;
  std::string text;
  EXPECT_TRUE(key.readDword("COUNT", &dword));   // names ignore case
  EXPECT_EQ(dword, 0xDEADBEEFu);
  EXPECT_TRUE(key.readString("text", &text));
  EXPECT_EQ(text, "a:b=c");
  EXPECT_TRUE(key.readString("empty", &text));
  EXPECT_EQ(text, "");

  // Stored with the NUL, as other readers of the registry expect.
  std::string raw;
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "SOFTWARE\\V", "text", &raw), 0);
  EXPECT_EQ(raw, "a:b=c");

  // A value of the other type fails: readDword and readString check the stored type before
  // reading.
  EXPECT_FALSE(key.readDword("text", &dword));
  EXPECT_FALSE(key.readString("count", &text));
  EXPECT_FALSE(key.readDword("missing", &dword));
  EXPECT_EQ(key.lastError(), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryKeyTest, OperationsOnAClosedKeyFailWithInvalidFunction) {
  // Each operation gets a fresh key that was never opened. The list functions count as succeeding
  // only when they return names.
  const std::vector<std::pair<const char*, std::function<bool(RegistryKey&)>>> operations = {
      {"readDword", [](RegistryKey& k) { DWORD v; return k.readDword("x", &v); }},
      {"writeDword", [](RegistryKey& k) { return k.writeDword("x", 1); }},
      {"readString", [](RegistryKey& k) { std::string v; return k.readString("x", &v); }},
      {"writeString", [](RegistryKey& k) { return k.writeString("x", "y"); }},
      {"remove", [](RegistryKey& k) { return k.remove(true); }},
      {"applyOpenSecurity", [](RegistryKey& k) { return k.applyOpenSecurity(); }},
      {"valueNames", [](RegistryKey& k) { return !k.valueNames().empty(); }},
      {"subkeyNames", [](RegistryKey& k) { return !k.subkeyNames(10).empty(); }},
  };
  for (const auto& [name, operation] : operations) {
    RegistryKey key;
    EXPECT_FALSE(operation(key)) << name;
    EXPECT_EQ(key.lastError(), static_cast<LONG>(ERROR_INVALID_FUNCTION)) << name;
  }
}

TEST_F(RegistryKeyTest, RemoveOfAKeyWithSubkeysNeedsRecursion) {
  createKey("SOFTWARE\\T\\a\\deep\\deeper");
  createKey("SOFTWARE\\T\\b");
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\b", "v", "x"), 0);

  RegistryKey key;
  ASSERT_TRUE(key.open("SOFTWARE\\T", false));
  // Without recursion the key with subkeys stays and the status is ERROR_ACCESS_DENIED.
  EXPECT_FALSE(key.remove(false));
  EXPECT_EQ(key.lastError(), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(exists("SOFTWARE\\T\\a\\deep\\deeper"));

  // Recursion removes a with its deep and deeper subkeys, then b together with its value, then T
  // itself; the parent SOFTWARE remains.
  EXPECT_TRUE(key.remove(true));
  EXPECT_FALSE(exists("SOFTWARE\\T"));
  EXPECT_TRUE(exists("SOFTWARE"));
  EXPECT_FALSE(key.isOpen());
}

TEST_F(RegistryKeyTest, NamesComeInOrderAndSubkeysStopAtMax) {
  RegistryKey key;
  ASSERT_TRUE(key.open("SOFTWARE\\N", true));
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_TRUE(key.writeString(name, ""));
    createKey(std::string("SOFTWARE\\N\\") + name);
  }
  EXPECT_EQ(key.valueNames(), (std::vector<std::string>{"one", "two", "three"}));
  // Sub-keys come by name without regard to case, values in the order written.
  EXPECT_EQ(key.subkeyNames(100), (std::vector<std::string>{"one", "three", "two"}));
  // A max of 2 cuts the sorted list after its second name, and 0 asks for none.
  EXPECT_EQ(key.subkeyNames(2), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(key.subkeyNames(0).empty());
}

}  // namespace

}  // namespace qul::settings
