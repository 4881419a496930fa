// WinInit.Ini's [Rename] section: where a new line goes, that nothing already
// there is lost (also with several writers at once), and what a restart does
// with the section.
#include "regtool/wininit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/profile/profile.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;

namespace {

// Reads raw bytes so line ends compare exactly; a missing file gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode keeps "\r\n" exactly as written.
void spit(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(WinInitText, TheNewLineGoesDirectlyAfterTheSectionLineOrInANewSectionAtTheEnd) {
  const std::string line = "NUL=/s/x\r\n";
  struct Case {
    const char* what;
    std::string before, after;
  };
  // Each case gives the text before and after adding the line: the empty file, headers matched by
  // the profile rules (case, blanks, bare line feed, missing break), and text that only looks like
  // a header, such as a comment or a value.
  const Case cases[] = {
      {"empty file", "", "[Rename]\r\nNUL=/s/x\r\n"},
      {"section first", "[Rename]\r\nNUL=/s/old\r\n", "[Rename]\r\nNUL=/s/x\r\nNUL=/s/old\r\n"},
      {"section between others", "[a]\r\nk=v\r\n[Rename]\r\nNUL=/o\r\n[b]\r\n",
       "[a]\r\nk=v\r\n[Rename]\r\nNUL=/s/x\r\nNUL=/o\r\n[b]\r\n"},
      {"no section", "[a]\r\nk=v\r\n", "[a]\r\nk=v\r\n[Rename]\r\nNUL=/s/x\r\n"},
      {"no section, last line without a break", "[a]\r\nk=v", "[a]\r\nk=v\r\n[Rename]\r\nNUL=/s/x\r\n"},
      {"section line with a bare line feed", "[Rename]\nNUL=/o\n", "[Rename]\nNUL=/s/x\r\nNUL=/o\n"},
      {"section name in another case, with blanks", " [rename] \r\nNUL=/o\r\n", " [rename] \r\nNUL=/s/x\r\nNUL=/o\r\n"},
      {"section line last, without a break", "[a]\r\n[Rename]", "[a]\r\n[Rename]\r\nNUL=/s/x\r\n"},
      {"only the first of two sections", "[Rename]\r\n[x]\r\n[Rename]\r\n", "[Rename]\r\nNUL=/s/x\r\n[x]\r\n[Rename]\r\n"},
      {"a comment that names the section", ";[Rename]\r\n", ";[Rename]\r\n[Rename]\r\nNUL=/s/x\r\n"},
      {"section name only inside a line", "x=[Rename]\r\n", "x=[Rename]\r\n[Rename]\r\nNUL=/s/x\r\n"},
      {"section at the very end", "[Rename]\r\n", "[Rename]\r\nNUL=/s/x\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(wininit::withRenameLine(c.before, line), c.after) << c.what;
}

TEST(WinInitFile, LinesAccumulateNewestFirstAndTheFileKeepsItsName) {
  testing_support::TempRoot root;
  // An existing lower-case file must be reused rather than a second "WinInit.Ini" created beside
  // it.
  const fs::path existing = hostroot::windowsDir() / "wininit.ini";
  spit(existing, "[Other]\r\nkey=value\r\n");
  EXPECT_EQ(wininit::winInitPath(), existing);
  EXPECT_EQ(wininit::scheduleDeleteAtRestart("/s/a"), ERROR_SUCCESS);
  EXPECT_EQ(wininit::scheduleDeleteAtRestart("/s/b"), ERROR_SUCCESS);
  EXPECT_EQ(wininit::addRenameLine("/s/new", "/s/staged"), ERROR_SUCCESS);
  // Each addition lands right after the header, so the three appear in reverse order: /s/new, the
  // last added, comes first.
  EXPECT_EQ(slurp(existing), "[Other]\r\nkey=value\r\n[Rename]\r\n/s/new=/s/staged\r\nNUL=/s/b\r\nNUL=/s/a\r\n");
  // No temporary file is left beside it.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(hostroot::windowsDir())) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  // Only this one file remains, so every temporary file from replaceFile was renamed away.
  EXPECT_EQ(files, std::vector<std::string>{"wininit.ini"});
}

TEST(WinInitFile, ConcurrentWritersLoseNoLine) {
  testing_support::TempRoot root;
  // 4 threads times 25 lines give 100 lines that must all end up in the file.
  constexpr int kThreads = 4;
  constexpr int kLines = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(wininit::scheduleDeleteAtRestart("/f" + std::to_string(t) + "-" + std::to_string(i)), ERROR_SUCCESS);
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = slurp(hostroot::windowsDir() / "WinInit.Ini");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "NUL=/f" + std::to_string(t) + "-" + std::to_string(i) + "\r\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  }
  // Equal first and last positions mean the header occurs once, so concurrent writers did not each
  // append a section of their own.
  EXPECT_EQ(text.find("[Rename]"), text.rfind("[Rename]"));   // one section
}

TEST(WinInitFile, RefusedWritesLeaveEverythingAsItWas) {
  testing_support::TempRoot root;
  // A name with a line break would schedule a line of its own making.
  EXPECT_EQ(wininit::scheduleDeleteAtRestart("/s/a\r\nNUL=/important"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(wininit::addRenameLine("/s/b\n", "/s/c"), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(wininit::winInitPath()));

  // Without the Windows directory the lock cannot be taken; the call fails and does not recreate
  // the folder.
  fs::remove_all(hostroot::windowsDir());
  EXPECT_NE(wininit::scheduleDeleteAtRestart("/s/a"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(hostroot::windowsDir()));
}

TEST(WinInitFile, ProfileWritesAndRenameLinesTakeTurns) {
  testing_support::TempRoot root;
  const fs::path file = hostroot::windowsDir() / "WinInit.Ini";
  constexpr int kEach = 30;
  std::thread profileWriter([&] {
    for (int i = 0; i < kEach; ++i) {
      const std::string key = "k" + std::to_string(i);
      // Profile writes in another section run alongside the rename lines; both take the folder
      // lock, so neither overwrites the other's changes.
      EXPECT_TRUE(WritePrivateProfileString("Other", key.c_str(), "v", file));
    }
  });
  for (int i = 0; i < kEach; ++i) EXPECT_EQ(wininit::scheduleDeleteAtRestart("/r" + std::to_string(i)), ERROR_SUCCESS);
  profileWriter.join();
  // All 30 rename lines survived the parallel profile writes.
  EXPECT_EQ(wininit::pendingRenames().size(), static_cast<std::size_t>(kEach));
  char value[8];
  for (int i = 0; i < kEach; ++i) {
    const std::string key = "k" + std::to_string(i);
    // Each value "v" has length 1; a lost key would return the default "" and 0.
    EXPECT_EQ(GetPrivateProfileString("Other", key.c_str(), "", value, sizeof value, file), 1u) << key;
  }
}

TEST(WinInitRestart, RenameLinesAreCarriedOutInOrderAndTheFileIsSetAside) {
  testing_support::TempRoot root;
  const fs::path dir = root.path() / "files";
  fs::create_directories(dir);
  spit(dir / "old", "old");
  spit(dir / "staged", "new");
  spit(dir / "keep", "keep");
  // The file also holds a NUL line in another section, which must not run, and a deletion of a
  // file that does not exist, which must fail.
  spit(hostroot::windowsDir() / "WinInit.Ini",
       "[Other]\r\nNUL=" + (dir / "keep").string() + "\r\n[Rename]\r\nNUL=" + (dir / "old").string() + "\r\n" +
           (dir / "old").string() + "=" + (dir / "staged").string() + "\r\nNUL=" + (dir / "missing").string() +
           "\r\n");
  const std::vector<wininit::RenameLine> pending = wininit::pendingRenames();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].target, (dir / "old").string());
  EXPECT_EQ(pending[1].source, (dir / "staged").string());
  int failed = 0;
  // Two lines succeed (delete old, then move staged onto old) and the missing file's deletion
  // fails.
  EXPECT_EQ(wininit::runPendingRenames(&failed), 2);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(slurp(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "staged"));
  EXPECT_TRUE(fs::exists(dir / "keep"));   // only the [Rename] section counts
  EXPECT_FALSE(fs::exists(hostroot::windowsDir() / "WinInit.Ini"));
  EXPECT_TRUE(fs::exists(hostroot::windowsDir() / "wininit.bak"));
  // The file was renamed, so a second run finds nothing and returns 0.
  EXPECT_EQ(wininit::runPendingRenames(), 0);   // nothing left for the next start
}
