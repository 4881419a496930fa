/*
 * Tests importRegistryFile by writing a file into the host's system directory and reading the
 * values back from this installation's Runtime key through the platform registry helpers. Every
 * case reuses one file name, so each write replaces the previous contents. The cases cover how
 * dword data picks its number base, trimming of lines and skipping of blank ones, empty and
 * missing files, malformed lines that stop the import part way through, and creation of deep key
 * paths.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/settings/settings.h"
#include "common/settings/settings_test_support.h"
#include "platform/hostroot/hostroot.h"

namespace qul::settings {
using settings_testing::exists;
using settings_testing::localPath;

namespace {

class LocImportTest : public settings_testing::SettingsFixture {
 protected:
  // Writes the file into the system directory, where an installation puts it.
  std::string writeLoc(const std::string& contents) {
    // The name is fixed, so each call overwrites the previous file; the returned string is the
    // path handed to importRegistryFile.
    const auto path = hostroot::systemDir() / "qnmo.loc";
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  std::string runtimePath() const { return localPath() + "\\Runtime"; }
  DWORD runtimeDword(const char* name) {
    // The start value equals none of the expected results, so a read that stores nothing cannot
    // pass as a real value; the EXPECT_EQ also reports the failing name.
    DWORD value = 0xBAD;
    EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, runtimePath(), name, &value), 0) << name;
    return value;
  }
  std::string runtimeString(const char* name) {
    // This marker comes back when the value is absent or unreadable, and the tests compare against
    // it to prove that nothing was written.
    std::string value = "<missing>";
    registry::getString(HKEY_LOCAL_MACHINE, runtimePath(), name, &value);
    return value;
  }
};

TEST_F(LocImportTest, DwordDataTakesItsBaseFromItsPrefix) {
  struct Case {
    const char* data;
    DWORD expected;
  };
  // Traced examples: "019" has an octal prefix, reads "01" and stops at '9', giving 1. "12abc"
  // stops at 'a', giving 12. "xyz" yields 0. Values too large for 32 bits, and "-1", end as
  // 0xFFFFFFFF.
  const Case cases[] = {
      {"0x10", 16}, {"010", 8}, {"16", 16}, {"0X1f", 31}, {"12abc", 12}, {"019", 1},
      {"xyz", 0}, {"4294967295", 0xFFFFFFFF}, {"99999999999", 0xFFFFFFFF}, {"-1", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // The same value name is written on each pass, so the read shows only this case's line.
    const std::string line = localPath() + "\\Runtime:DefaultModelId=dword:" + c.data + "\n";
    ASSERT_TRUE(settings::importRegistryFile(writeLoc(line), true)) << c.data;
    EXPECT_EQ(runtimeDword("DefaultModelId"), c.expected) << c.data;
  }
}

TEST_F(LocImportTest, ImportsEveryLineTrimmedAndSkipsBlankOnes) {
  // The whole line is trimmed, but the data keeps its leading blank: the Spaced value ends as "
  // keeps its inner blanks" with only the trailing blank gone. Lines holding only whitespace are
  // skipped.
  const std::string loc =
      "  " + localPath() + "\\Runtime:ServerCLSID=string:{6A1C0001-0000-4000-8000-00805F9B34FB}\t\r\n"
      "\n"
      " \t \r\n" +
      localPath() + "\\Runtime:Url=string:http://host:80/a=b\n" +
      localPath() + "\\Runtime:Spaced=string: keeps its inner blanks \n" +
      localPath() + "\\Runtime:DefaultModelId=dword:0x04B80001";   // no newline at the end
  ASSERT_TRUE(settings::importRegistryFile(writeLoc(loc), true));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(runtimeString("ServerCLSID"), "{6A1C0001-0000-4000-8000-00805F9B34FB}");
  EXPECT_EQ(runtimeString("Url"), "http://host:80/a=b");   // all after the first ":"
  EXPECT_EQ(runtimeString("Spaced"), " keeps its inner blanks");
  EXPECT_EQ(runtimeDword("DefaultModelId"), 0x04B80001u);
}

TEST_F(LocImportTest, EmptyFileSucceeds) {
  // The error is set to a failure first, so the check below proves that the import itself reset
  // the last error to ERROR_SUCCESS.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_TRUE(settings::importRegistryFile(writeLoc(""), true));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(settings::importRegistryFile(writeLoc(" \n\t\n"), false));
}

TEST_F(LocImportTest, MissingFileIsFileNotFound) {
  EXPECT_FALSE(settings::importRegistryFile((hostroot::systemDir() / "none.loc").string(), true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(LocImportTest, BadLinesFailWithBadFormatAndEarlierLinesStay) {
  const std::string good = localPath() + "\\Runtime:First=dword:1\n";
  const std::string after = localPath() + "\\Runtime:Later=dword:3\n";
  const std::string bad[] = {
      localPath() + "\\Runtime:Name=dword 5",           // right side without ":"
      localPath() + "\\Runtime Name=dword:5",           // left side without ":"
      localPath() + "\\Runtime:Name dword:5",           // no "="
      localPath() + "\\Runtime:Name=DWORD:5",           // types are case-sensitive
      localPath() + "\\Runtime:Name=binary:00",         // unknown type
      ":Name=string:x",                                 // no key path
  };
  for (const std::string& line : bad) {
    // The tree is cleared before each case, so First, Later and Name reflect only this file. First
    // being present and Later absent shows that the import stops at the bad line.
    registry::deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON");
    EXPECT_FALSE(settings::importRegistryFile(writeLoc(good + line + "\n" + after), true)) << line;
    EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT) << line;
    EXPECT_EQ(runtimeDword("First"), 1u) << line;
    EXPECT_EQ(runtimeString("Later"), "<missing>") << line;
    EXPECT_EQ(runtimeString("Name"), "<missing>") << line;
  }
}

TEST_F(LocImportTest, KeysAreCreatedWithTheirWholePath) {
  // The key path lies outside the installation's local key, and every missing level of it is
  // created.
  ASSERT_TRUE(settings::importRegistryFile(writeLoc("SOFTWARE\\New\\Deep\\Key:v=string:x\n"), false));
  EXPECT_TRUE(exists("SOFTWARE\\New\\Deep\\Key"));
}

}  // namespace

}  // namespace qul::settings
