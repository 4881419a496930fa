/*
 * Tests the profile calls against a fixture that writes kIni into a fresh "profiles" folder under
 * a temporary root before each test. Most tests are tables of cases run in a loop, each checking
 * the returned count, the buffer contents and the last error. Reads are checked for trimming,
 * quoting, case, duplicates, defaults, cuts and name lists. Writes are checked for creation,
 * in-place replacement, deletion, refusal of text that cannot be read back, no temporaries left
 * behind, and four threads writing at once.
 */
#include "platform/profile/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// Each line sets up one rule: blanks and quotes around values, a quote without its match, keys
// differing only in case, a line without '=', a commented key, an empty value, and a ';' after a
// value that is not a comment. Further lines give a padded section name, a second "[PRINTER]"
// whose key must stay hidden, and numbers that are negative, not digits, signed with trailing
// junk, or over 32 bits. The "\r\n" ends check that no '\r' reaches a value.
const char* kIni =
    "; a comment before any section\r\n"
    "[Printer]\r\n"
    "Name = Quillon 300 \r\n"
    "Quoted = \"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Unmatched=\"x\r\n"
    "Dup=first\r\n"
    "dup=second\r\n"
    "NoEquals\r\n"
    ";Hidden=in a comment\r\n"
    "Empty=\r\n"
    "Inline=4 ; four\r\n"
    "\r\n"
    "  [ other ]\r\n"
    "Key=other\r\n"
    "[PRINTER]\r\n"
    "Later=in the second section of that name\r\n"
    "[Numbers]\r\n"
    "Neg=-3\r\n"
    "Junk=abc\r\n"
    "Plus=+12x\r\n"
    "Big=99999999999\r\n";

using testing_support::readFile;

// Binary mode writes the text byte for byte, without line-end translation.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_);
    writeAll(ini_, kIni);
  }
  testing_support::TempRoot root_;
  fs::path folder_ = root_.path() / "profiles";
  fs::path ini_ = folder_ / "test.ini";
};

TEST_F(ProfileTest, StringReadsFollowTheProfileRules) {
  // Each case gives the expected buffer string, the returned count and the last error. With size 5
  // only "Quil" and its NUL fit, so 4 comes back with ERROR_MORE_DATA; with size 1 only the NUL
  // fits. The "Missing" case with size 4 cuts the default to "def" but still reports
  // ERROR_FILE_NOT_FOUND, because using the default outranks the cut.
  struct Case {
    const char* section;
    const char* key;
    const char* dflt;
    DWORD size;
    std::string want;
    DWORD result;
    DWORD error;
  } cases[] = {
      {"Printer", "Name", "d", 64, "Quillon 300", 11, ERROR_SUCCESS},           // blanks around "=" and at the end
      {"printer", "NAME", "d", 64, "Quillon 300", 11, ERROR_SUCCESS},           // names without case
      {"Printer", "Quoted", "d", 64, "  spaced  ", 10, ERROR_SUCCESS},          // quotes go, what they hold stays
      {"Printer", "Single", "d", 64, "x", 1, ERROR_SUCCESS},
      {"Printer", "Unmatched", "d", 64, "\"x", 2, ERROR_SUCCESS},
      {"Printer", "DUP", "d", 64, "first", 5, ERROR_SUCCESS},                   // the first of duplicate keys
      {"Printer", "NoEquals", "d", 64, "d", 1, ERROR_FILE_NOT_FOUND},           // a line without "=" is no key
      {"Printer", "Hidden", "d", 64, "d", 1, ERROR_FILE_NOT_FOUND},             // nor is a comment
      {"Printer", "Empty", "d", 64, "", 0, ERROR_SUCCESS},                      // present but empty: no default
      {"Printer", "Inline", "d", 64, "4 ; four", 8, ERROR_SUCCESS},             // no comments after values
      {"Other", "Key", "d", 64, "other", 5, ERROR_SUCCESS},                     // blanks around the section name
      {"Printer", "Later", "d", 64, "d", 1, ERROR_FILE_NOT_FOUND},              // only the first section of a name
      {"Missing", "Name", "dflt \t ", 64, "dflt", 4, ERROR_FILE_NOT_FOUND},     // default without trailing blanks
      {"Missing", "Name", nullptr, 64, "", 0, ERROR_FILE_NOT_FOUND},
      {"Printer", "Name", "d", 5, "Quil", 4, ERROR_MORE_DATA},                  // cut: size - 1
      {"Missing", "Name", "default", 4, "def", 3, ERROR_FILE_NOT_FOUND},
      {"Printer", "Name", "d", 1, "", 0, ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
    char buffer[64];
    // Filling with '#' exposes any byte the call should have written but did not.
    // SetLastError(12345) exposes any path that leaves the last error unset.
    std::memset(buffer, '#', sizeof buffer);
    SetLastError(12345);
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, c.dflt, buffer, c.size, ini_), c.result);
    EXPECT_EQ(std::string(buffer), c.want);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(ProfileTest, NameListsEndInTwoNulsAndAreCutToTheBuffer) {
  // The expected lists hold NULs, so they are built with explicit lengths. The full section list
  // is 8 + 6 + 8 bytes plus the closing NUL, 23. With size 12 "other" is cut to "ot" and 10 comes
  // back; with size 10 no byte of "other" fits, giving "Printer", two NULs and 8.
  struct Case {
    const char* section;   // null: the section names
    DWORD size;
    std::string want;      // with its NULs
    DWORD result;
  } cases[] = {
      {nullptr, 64, std::string("Printer\0other\0Numbers\0\0", 23), 22},   // the duplicate section once
      {nullptr, 12, std::string("Printer\0ot\0\0", 12), 10},               // cut: size - 2
      {nullptr, 10, std::string("Printer\0\0\0", 10), 8},
      {"Printer", 64, std::string("Name\0Quoted\0Single\0Unmatched\0Dup\0Empty\0Inline\0\0", 47), 46},
      {"Numbers", 9, std::string("Neg\0Jun\0\0", 9), 7},
      {"Missing", 64, std::string("\0\0", 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(sections)") + " size " + std::to_string(c.size));
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileString(c.section, nullptr, "ignored", buffer, c.size, ini_), c.result);
    // Comparing at the expected length checks the bytes past the first NUL too. The Printer key
    // list drops "dup", "NoEquals" and the commented key, and in 9 bytes "Junk" is cut to "Jun".
    EXPECT_EQ(std::string(buffer, c.want.size()), c.want);
    // The section-name call must match the null-section string call byte for byte.
    if (c.section == nullptr) {
      std::memset(buffer, '#', sizeof buffer);
      EXPECT_EQ(GetPrivateProfileSectionNames(buffer, c.size, ini_), c.result);
      EXPECT_EQ(std::string(buffer, c.want.size()), c.want);
    }
  }
}

// "4 ; four" reads 4 and "-3" comes back as its 32-bit pattern. "abc" gives 0 rather than the
// default, "+12x" reads 12 and 99999999999 clamps to 0xFFFFFFFF. A missing key, including one
// found only in the second Printer section, gives the default 7.
TEST_F(ProfileTest, IntegersReadLeadingDigits) {
  struct Case {
    const char* section;
    const char* key;
    UINT want;
  } cases[] = {
      {"Printer", "Inline", 4},        {"Numbers", "Neg", static_cast<UINT>(-3)},
      {"Numbers", "Junk", 0},          {"Numbers", "Plus", 12},
      {"Numbers", "Big", 0xFFFFFFFFu}, {"Numbers", "Missing", 7},
      {"Printer", "Later", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPrivateProfileInt(c.section, c.key, 7, ini_), c.want) << c.key;
}

TEST_F(ProfileTest, MissingOrOversizedFilesReadAsEmpty) {
  const fs::path big = root_.path() / "big.ini";
  {
    std::ofstream(big, std::ios::binary) << "[Printer]\nName=x\n";
  }
  // resize_file pads the file with zero bytes past kMaxFileBytes, so it holds a valid Name entry
  // that must still not be read.
  fs::resize_file(big, profile::kMaxFileBytes + 1);
  struct Case {
    fs::path file;
    DWORD error;
  } cases[] = {{root_.path() / "none.ini", ERROR_FILE_NOT_FOUND}, {root_.path(), ERROR_FILE_NOT_FOUND},
               {big, ERROR_FILE_TOO_LARGE}};
  // A missing file and a folder both read as not found, and the oversized file reports
  // ERROR_FILE_TOO_LARGE. Each must give the default, an empty name list of two NULs, and the same
  // status from ProfileFile::load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    char buffer[16] = "#";
    EXPECT_EQ(GetPrivateProfileString("Printer", "Name", "d", buffer, sizeof buffer, c.file), 1u);
    EXPECT_STREQ(buffer, "d");
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(GetPrivateProfileInt("Printer", "Name", 9, c.file), 9u);
    EXPECT_EQ(GetPrivateProfileSectionNames(buffer, sizeof buffer, c.file), 0u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
    profile::ProfileFile p;
    EXPECT_EQ(p.load(c.file), c.error);
  }
  // A file too large to read is not written either.
  EXPECT_FALSE(WritePrivateProfileString("Printer", "Name", "y", big));
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
  // An unchanged size shows the file was not replaced.
  EXPECT_EQ(fs::file_size(big), profile::kMaxFileBytes + 1);
}

TEST_F(ProfileTest, SectionLinesAreTheRawLinesUpToTheNextHeader) {
  // "[a]" repeats "[A]", so only the first section's lines come back, raw and untrimmed, with the
  // blank line, the comment and the line without '='. " [b]" with its leading blank is still a
  // header and ends section A.
  writeAll(ini_, "[A]\nx = 1\n\n; note\nno equals\n [b]\ny=2\n[a]\nz=3\n");
  EXPECT_EQ(profile::readSectionLines(ini_, "a"),
            (std::vector<std::string>{"x = 1", "", "; note", "no equals"}));
  EXPECT_EQ(profile::readSectionLines(ini_, "B"), (std::vector<std::string>{"y=2"}));
  EXPECT_EQ(profile::readSectionLines(ini_, "c"), std::nullopt);
  // A missing file gives nothing, just as a missing section does.
  EXPECT_EQ(profile::readSectionLines(root_.path() / "none.ini", "a"), std::nullopt);
}

// Each case starts from the given contents, or no file, and compares the whole file afterwards.
// New files get "\r\n" ends and files with "\n" keep theirs. Replacing drops blanks around '=' but
// keeps the key's spelling, and a file without a final line break gains one. Deletions that match
// nothing leave the file byte for byte and create none.
TEST_F(ProfileTest, WritesCreateReplaceAndDelete) {
  struct Case {
    const char* name;
    const char* before;   // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;    // null: still no file
  } cases[] = {
      {"creates the file", nullptr, "Printer", "Name", "A", "[Printer]\r\nName=A\r\n"},
      {"replaces in place, keeping the key's spelling", "[Printer]\nName = A\nPort=LPT1\n", "printer", "NAME",
       "B", "[Printer]\nName=B\nPort=LPT1\n"},
      {"replaces the first of duplicate keys", "[S]\nk=1\nK=2\n", "s", "k", "3", "[S]\nk=3\nK=2\n"},
      {"adds a key after the section's last line", "[A]\nx=1\n\n[B]\ny=2\n", "a", "z", "3",
       "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
      {"adds a key to the first of duplicate sections", "[A]\nx=1\n[a]\ny=2\n", "A", "y", "3",
       "[A]\nx=1\ny=3\n[a]\ny=2\n"},
      {"appends a missing section", "; c\n[A]\nx=1", "B", "y", "2", "; c\n[A]\nx=1\n[B]\ny=2\n"},
      {"keeps comments and lines without '='", "[A]\n; c\nword\nx=1\n", "A", "x", "2", "[A]\n; c\nword\nx=2\n"},
      {"deletes every line of a key", "[A]\nx=1\ny=2\nX = 3\n", "A", "x", nullptr, "[A]\ny=2\n"},
      {"deletes a section with its lines", "[A]\nx=1\n[B]\ny=2\n[a]\nz=3\n", "a", nullptr, nullptr, "[B]\ny=2\n"},
      {"deleting what is missing changes nothing", "[A]\r\nx=1\r\n", "B", "x", nullptr, "[A]\r\nx=1\r\n"},
      {"deleting in a missing file creates none", nullptr, "A", nullptr, nullptr, nullptr},
      {"an empty value is a value", "[A]\nx=1\n", "A", "x", "", "[A]\nx=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps each case independent of the one before.
    fs::remove(ini_);
    if (c.before) writeAll(ini_, c.before);
    ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, ini_));
    if (c.after == nullptr) {
      EXPECT_FALSE(fs::exists(ini_));
    } else {
      EXPECT_EQ(readFile(ini_), c.after);
    }
  }
  // Nothing but the file is left in its folder (the temporary files were renamed).
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.is_regular_file()) left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, (std::vector<fs::path>{"test.ini"}));
}

// Each refused call must leave kIni untouched. Otherwise the first value would add a "[B]"
// section, "x=y" would read back as key "x", and "A]" as section "A". A null section with a key is
// not a flush and is refused too.
TEST_F(ProfileTest, WritesThatCouldNotBeReadBackAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    DWORD error;
  } cases[] = {
      {"A", "x", "1\r\n[B]\r\ny=2", ERROR_INVALID_PARAMETER},
      {"A", "x=y", "1", ERROR_INVALID_PARAMETER},
      {"A]", "x", "1", ERROR_INVALID_PARAMETER},
      {"A\n", nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {nullptr, "x", "1", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, ini_)) << (c.key ? c.key : "");
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(readFile(ini_), kIni);
  EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, ini_));   // a flush: nothing to do
  // The lock fails when it opens the missing folder, so no file is written.
  EXPECT_FALSE(WritePrivateProfileString("A", "x", "1", root_.path() / "no-such-folder" / "x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Four threads each add twenty distinct keys, split over two sections by thread parity. Each write
// reads, edits and replaces the whole file, so without the folder lock one writer's rename could
// drop another's key. All 80 keys must be present at the end.
TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  fs::remove(ini_);
  constexpr int kThreads = 4, kKeys = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        EXPECT_TRUE(WritePrivateProfileString(t % 2 ? "Odd" : "Even", key.c_str(), key.c_str(), ini_));
      }
    });
  }
  for (auto& w : writers) w.join();
  profile::ProfileFile p;
  // Success here means the file exists and stayed within kMaxFileBytes.
  ASSERT_EQ(p.load(ini_), ERROR_SUCCESS);
  EXPECT_EQ(p.keyNames("Even").size() + p.keyNames("Odd").size(), static_cast<size_t>(kThreads * kKeys));
}

}  // namespace
