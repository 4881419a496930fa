/*
 * Tests the settings helpers, the record parser and the uninstall cleanup against the registry
 * prepared by SettingsFixture. Local-scope cases call installLocalKey first when they need this
 * installation's key; cases without it show that local reads give their fallbacks and create
 * nothing. The cleanup cases build local keys for one or two installation prefixes plus shared
 * data, run prepareForUninstall and check which levels survive.
 */
#include <gtest/gtest.h>

#include "common/settings/settings.h"
#include "common/settings/settings_test_support.h"

namespace qul::settings {
using settings_testing::createKey;
using settings_testing::exists;
using settings_testing::localPath;

namespace {

class SettingsTest : public settings_testing::SettingsFixture {};

TEST_F(SettingsTest, ReadWithDefaultWritesTheDefaultBackOnce) {
  installLocalKey();
  // The first read finds no value, so it writes 1 back and returns it.
  EXPECT_EQ(settings::readDwordDefault("MWO", "Enabled", 1, SCOPE_LOCAL), 1u);
  DWORD stored = 0;
  ASSERT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, localPath() + "\\MWO", "Enabled", &stored), 0);
  EXPECT_EQ(stored, 1u);

  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, localPath() + "\\MWO", "Enabled", 0), 0);
  // A stored value wins over the default.
  EXPECT_EQ(settings::readDwordDefault("MWO", "Enabled", 1, SCOPE_LOCAL), 0u);

  EXPECT_EQ(settings::readStringDefault("Profiling", "Delimiter", ".", SCOPE_LOCAL), ".");
  std::string text;
  ASSERT_EQ(registry::getString(HKEY_LOCAL_MACHINE, localPath() + "\\Profiling", "Delimiter", &text), 0);
  EXPECT_EQ(text, ".");
}

TEST_F(SettingsTest, WithoutTheLocalPrefixKeyReadsGiveDefaultsAndNothingIsWritten) {
  // Without the local key, buildPath refuses, so every helper returns its fallback before opening
  // anything.
  EXPECT_EQ(settings::readDwordDefault("Logger", "startLog", 5, SCOPE_LOCAL), 5u);
  EXPECT_EQ(settings::readStringDefault("Profiling", "FileName", "f.txt", SCOPE_LOCAL), "f.txt");
  EXPECT_EQ(settings::readDwordOrZero("Runtime", "DefaultModelId", SCOPE_LOCAL), 0u);
  EXPECT_EQ(settings::readString("Runtime", "ServerCLSID", SCOPE_LOCAL), "");
  EXPECT_FALSE(settings::writeString("Runtime", "x", "y", SCOPE_LOCAL));
  EXPECT_TRUE(settings::valueNames("Logger", SCOPE_LOCAL).empty());
  EXPECT_FALSE(exists(settings::localPrefixPath()));
  // Not even the top-level key under SOFTWARE is created.
  EXPECT_FALSE(exists("SOFTWARE\\QUILLON"));

  // Another installation's key does not count as this one's.
  createKey(localPath("qnmx"));
  // A key under another prefix does not satisfy buildPath's check for this prefix.
  EXPECT_EQ(settings::readDwordDefault("Logger", "startLog", 5, SCOPE_LOCAL), 5u);
  EXPECT_FALSE(exists(settings::localPrefixPath()));
}

TEST_F(SettingsTest, SharedScopeNeedsNoInstallation) {
  // Shared scope skips the installation checks. The value names are addresses with empty data.
  EXPECT_TRUE(settings::writeString("HBN1\\Search", "127.1.255.255", "", SCOPE_SHARED));
  EXPECT_TRUE(settings::writeString("HBN1\\Search", "127.2.255.255", "", SCOPE_SHARED));
  EXPECT_EQ(settings::valueNames("HBN1\\Search", SCOPE_SHARED),
            (std::vector<std::string>{"127.1.255.255", "127.2.255.255"}));
  EXPECT_TRUE(exists(std::string(kSettingsRoot) + "Shared\\HBN1\\Search"));
  EXPECT_TRUE(settings::deleteKey("HBN1\\Search", SCOPE_SHARED));
  EXPECT_FALSE(exists(std::string(kSettingsRoot) + "Shared\\HBN1\\Search"));
  // The second delete fails because opening without creation finds nothing.
  EXPECT_FALSE(settings::deleteKey("HBN1\\Search", SCOPE_SHARED));
}

TEST_F(SettingsTest, ReadsWithoutDefaultCreateNothing) {
  installLocalKey();
  // The readers without a default open without createMissing, so Runtime stays absent.
  EXPECT_EQ(settings::readDwordOrZero("Runtime", "DefaultModelId", SCOPE_LOCAL), 0u);
  EXPECT_EQ(settings::readString("Runtime", "ServerCLSID", SCOPE_LOCAL), "");
  EXPECT_FALSE(exists(localPath() + "\\Runtime"));

  ASSERT_TRUE(settings::writeString("Runtime", "ServerCLSID", "{0}", SCOPE_LOCAL));
  EXPECT_EQ(settings::readString("Runtime", "ServerCLSID", SCOPE_LOCAL), "{0}");
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, localPath() + "\\Runtime", "DefaultModelId", 0x04B80001), 0);
  EXPECT_EQ(settings::readDwordOrZero("Runtime", "DefaultModelId", SCOPE_LOCAL), 0x04B80001u);
}

TEST_F(SettingsTest, DeleteKeyIsNotRecursive) {
  installLocalKey();
  createKey(localPath() + "\\Tree\\Leaf");
  // deleteKey is non-recursive, so Tree fails until Leaf is gone.
  EXPECT_FALSE(settings::deleteKey("Tree", SCOPE_LOCAL));
  EXPECT_TRUE(exists(localPath() + "\\Tree\\Leaf"));
  EXPECT_TRUE(settings::deleteKey("Tree\\Leaf", SCOPE_LOCAL));
  EXPECT_TRUE(settings::deleteKey("Tree", SCOPE_LOCAL));
}

// ---- device record text ----

TEST(RecordValue, FindsTheFirstItemThatBeginsWithTheKey) {
  // The record holds a value containing "=", an empty item ";;", and a last item that has no ';'.
  const std::string record =
      "class=TarnDevice;ip=127.0.0.5;macAddr=00:80:77:01:02:03;nickname=a=b;;port=TARN_1;"
      "handle=42;ModelNumber=79167489;ModelName=K31;broadcast=4294967295;teojTimeout=9";
  struct Case {
    const char* key;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"class", true, "TarnDevice"},
      {"ip", true, "127.0.0.5"},
      {"macAddr", true, "00:80:77:01:02:03"},
      {"nickname", true, "a=b"},            // only the first "=" separates
      {"handle", true, "42"},
      // Keys match as prefixes: "Model" takes ModelNumber's item and skips one
      // character after it, which is why no key may begin an earlier key.
      {"Model", true, "umber=79167489"},
      {"ModelName", true, "K31"},
      {"modelname", false, ""},             // case matters
      {"teojTimeout", false, ""},           // the last item has no ";"
      {"network", false, ""},
  };
  for (const Case& c : cases) {
    std::string value = "stale";
    // The "stale" start value shows that the output is cleared even when nothing is found.
    EXPECT_EQ(settings::recordValue(record, c.key, &value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
}

TEST(RecordValue, EmptyAndUnterminatedRecordsHoldNothing) {
  std::string value;
  EXPECT_FALSE(settings::recordValue("", "ip", &value));
  // Empty items are skipped, and no item matches.
  EXPECT_FALSE(settings::recordValue(";;;", "ip", &value));
  EXPECT_FALSE(settings::recordValue("ip=1.2.3.4", "ip", &value));
  // An item that is the key plus "=" is found with an empty value.
  EXPECT_TRUE(settings::recordValue("ip=;", "ip", &value));
  EXPECT_EQ(value, "");
}

// ---- cleanup before uninstall ----

void populateInstallation(const std::string& prefix) {
  // Writing each value also creates the installation's Runtime and Logger keys.
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, localPath(prefix) + "\\Runtime", "DefaultModelId", 1), 0);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, localPath(prefix) + "\\Logger", "startLog", 1), 0);
}

void populateShared() {
  const std::string shared = std::string(kSettingsRoot) + "Shared\\HBN1";
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, shared + "\\Store", "00:80:77:01:02:03", "class=TarnDevice;"), 0);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, shared + "\\Search", "127.1.255.255", ""), 0);
}

TEST_F(SettingsTest, CleanupWithAnotherInstallationKeepsItAndShared) {
  populateInstallation("qnmo");
  populateInstallation("qnmx");
  populateShared();

  // Because qnmx stays under Local, Local is not empty, so the cleanup returns before it reaches
  // Shared or the root.
  settings::prepareForUninstall();

  EXPECT_FALSE(exists(localPath("qnmo")));
  EXPECT_TRUE(exists(localPath("qnmx") + "\\Runtime"));
  EXPECT_TRUE(exists(std::string(kSettingsRoot) + "Shared\\HBN1\\Store"));
}

TEST_F(SettingsTest, CleanupOfTheLastInstallationRemovesLocalHbn1AndTheRoot) {
  populateInstallation("qnmo");
  populateShared();

  // With only one installation, Local empties and goes. Then Shared\\HBN1 and the now empty Shared
  // go, and finally the empty Ods key; SOFTWARE\\QUILLON is never a target.
  settings::prepareForUninstall();

  EXPECT_FALSE(exists(std::string(kSettingsRoot) + "Local"));
  EXPECT_FALSE(exists(std::string(kSettingsRoot) + "Shared"));
  EXPECT_FALSE(exists("SOFTWARE\\QUILLON\\Ods"));
  EXPECT_TRUE(exists("SOFTWARE\\QUILLON"));
}

TEST_F(SettingsTest, CleanupKeepsTheRootWhileSharedHoldsOtherKeys) {
  populateInstallation("qnmo");
  populateShared();
  // Other keeps Shared non-empty, so Shared stays, and the root therefore stays as well.
  createKey(std::string(kSettingsRoot) + "Shared\\Other");

  settings::prepareForUninstall();

  EXPECT_FALSE(exists(std::string(kSettingsRoot) + "Local"));
  EXPECT_FALSE(exists(std::string(kSettingsRoot) + "Shared\\HBN1"));
  EXPECT_TRUE(exists(std::string(kSettingsRoot) + "Shared\\Other"));
}

TEST_F(SettingsTest, CleanupWithoutThisInstallationTouchesNothing) {
  populateInstallation("qnmx");
  populateShared();
  // Opening this installation's missing key fails in the first removeChildAndParentIfEmpty call,
  // so the cleanup returns at once.
  settings::prepareForUninstall();
  EXPECT_TRUE(exists(localPath("qnmx")));
  EXPECT_TRUE(exists(std::string(kSettingsRoot) + "Shared\\HBN1\\Search"));
}

TEST_F(SettingsTest, RemoveChildStopsWhenTheChildIsMissing) {
  createKey("SOFTWARE\\P");
  // A missing child returns false before the parent is even checked.
  EXPECT_FALSE(settings::removeChildAndParentIfEmpty("SOFTWARE\\P", "absent"));
  EXPECT_TRUE(exists("SOFTWARE\\P"));
  createKey("SOFTWARE\\P\\c\\d");
  // joinPath handles the trailing separator. c goes recursively together with d, after which P is
  // empty and is removed.
  EXPECT_TRUE(settings::removeChildAndParentIfEmpty("SOFTWARE\\P\\", "c"));
  EXPECT_FALSE(exists("SOFTWARE\\P"));
}

}  // namespace

}  // namespace qul::settings
