/*
 * Checks the version-file reader and selectFiles against files written into a temporary folder,
 * then reads the log back to check its messages. VersionInfoTest makes a fresh folder and log for
 * each test and removes them afterwards. FileSelectionTest adds a helper that reads kInstalled as
 * the installed file and a given text as the new one. The cases cover header parsing, refused
 * headers, unsafe entry paths, junk input, the selection rules, the forced and No Check lists, and
 * cancellation.
 */
#include "updater/version_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace qul::updater {
namespace {

namespace fs = std::filesystem;

class VersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so each test gets its own empty folder.
    char tmpl[] = "/tmp/qulver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(log_.open(dir_ / "test.log", "QNTR"));
  }
  void TearDown() override {
    log_.close();
    fs::remove_all(dir_);
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string logText() { return testing_support::readFile(dir_ / "test.log"); }
  fs::path dir_;
  UpdateLog log_;
};

const char* kInstalled =
    "[System]\r\n"
    "OS=WIN98\r\n"
    "MODEL=K31\r\n"
    "\r\n"
    "[Installation Files]\r\n"
    "1=setup.exe\r\n"
    "[ROOT]\r\n"
    "ROOT\\setup.exe=1.0;0;100;    435b\r\n"
    "ROOT\\driver.dll=1.0;125911584000000000;200;cbf43926\r\n"
    "plain.txt=1.0;0;10;1\r\n"
    "[ENU]\r\n"
    "ENU\\help.hlp=1.0;0;30;2\r\n"
    "[DEU]\r\n"
    "DEU\\help.hlp=1.0;0;40;3\r\n";

TEST_F(VersionInfoTest, ReadsHeaderListsAndEntries) {
  // The OS value is quoted and has spaces around "="; the test expects both to be stripped. [ENU]
  // holds a blank line and an "="-less comment line, and [Empty] has no lines at all.
  fs::path p = write("v.web",
                     "[System]\nOS = \"WIN98\"\nMODEL=K31\nUpdateCmd=setup.exe /u /l:%language%\n"
                     "[Installation Files]\nENU\\x=readme.txt\n2=setup.exe\n"
                     "[No Check]\nnocheck.dat=1\nchecked.dat=0\n"
                     "[root]\nsetup.exe=2.0;0;100;abc\n\\lead.txt=1;0;1;c1\nROOT\\sub\\deep.txt=1;0;2;c2\n"
                     "nocheck.dat=1;0;3;ffff\nchecked.dat=1;0;4;eeee\nbad.txt=1;2\n"
                     "[ENU]\n\nENU\\readme.txt=1;0;5;dd\n; a comment line\n[Empty]\n\n");
  CVersionInfo v(log_);
  ASSERT_TRUE(v.Init(p)) << logText();
  EXPECT_EQ(v.os(), "WIN98");
  EXPECT_EQ(v.model(), "K31");
  EXPECT_EQ(v.updateCmd(), "setup.exe /u /l:%language%");
  // Expected entries in file order. "\lead.txt" yields directory "root", "ROOT\sub\deep.txt" keeps
  // "sub\deep.txt" as its name, nocheck.dat loses its checksum, and readme.txt is forced because
  // it stands in ENU.
  struct Want {
    const char* directory;
    const char* name;
    const char* stamp;
    const char* checksum;
    bool forced;
  } want[] = {
      {"root", "setup.exe", "2.0", "abc", true},       {"root", "lead.txt", "1", "c1", false},
      {"ROOT", "sub\\deep.txt", "1", "c2", false},    {"root", "nocheck.dat", "1", "", false},
      {"root", "checked.dat", "1", "eeee", false},    {"root", "bad.txt", "1", "", false},
      {"ENU", "readme.txt", "1", "dd", true},
  };
  ASSERT_EQ(v.files().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const FileEntry& e = v.files()[i];
    EXPECT_EQ(e.directory, want[i].directory) << i;
    EXPECT_EQ(e.name, want[i].name) << i;
    EXPECT_EQ(e.stamp, want[i].stamp) << i;
    EXPECT_EQ(e.checksum, want[i].checksum) << i;
    EXPECT_EQ(v.isForced(e), want[i].forced) << i;
  }
  // bad.txt=1;2 has two fields, so it keeps stamp "1" and file time "2", with size and checksum
  // left empty.
  EXPECT_EQ(v.files()[5].fileTime, "2");
  // Lookups ignore case on both sides: the group came from section "root" and the entry is stored
  // as setup.exe.
  EXPECT_EQ(v.find("ROOT", "SETUP.EXE"), &v.files()[0]);
  EXPECT_EQ(v.find("enu", "readme.txt"), &v.files()[6]);
  EXPECT_EQ(v.find("DEU", "readme.txt"), nullptr);
  std::string log = logText();
  EXPECT_NE(log.find("-> OS = WIN98\n"), std::string::npos);
  EXPECT_NE(log.find("-> UPDATECMD = setup.exe /u /l:%language%\n"), std::string::npos);
  // The six root entries are setup, lead, deep, nocheck, checked and bad.
  EXPECT_NE(log.find("-> CVersionInfo::Init() - Retrieving section root.  6 files\n"), std::string::npos);
  EXPECT_NE(log.find("-> CVersionInfo::Init() - Section Empty has no files\n"), std::string::npos);
  EXPECT_NE(log.find("-> CVersionInfo::Init() warning:  Bad file entry.\n"), std::string::npos);
}

TEST_F(VersionInfoTest, BadHeadersAreRefusedWithTheirMessage) {
  // Each case holds a file text, or null for a path that is never written, together with the error
  // line Init must log.
  struct Case {
    const char* text;   // null: no file at all
    const char* message;
  } cases[] = {
      {nullptr, "CVersionInfo::Init() error: File not found"},
      {"[System]\nMODEL=K31\n[Installation Files]\n1=a\n",
       "CVersionInfo::Init() error: Bad header info, incorrect or missing OS information"},
      {"[System]\nOS=W\n[Installation Files]\n1=a\n",
       "CVersionInfo::Init() error: Bad header info, incorrect or missing MODEL information"},
      {"[System]\nOS=W\nMODEL=K\n[ROOT]\na=1;0;1;1\n",
       "CVersionInfo::Init() error: Bad header info, incorrect or missing INSTALLATION FILES information"},
      {"[System]\nOS=W\nMODEL=K\n[Installation Files]\n\nno equals sign\n[ROOT]\n",
       "CVersionInfo::Init() error: Bad header info, incorrect or missing INSTALLATION FILES information"},
      {"<html><body>404 Not Found</body></html>",
       "CVersionInfo::Init() error: Bad header info, incorrect or missing OS information"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "case" + std::to_string(i++) + ".web";
    fs::path p = c.text ? write(name, c.text) : dir_ / name;
    CVersionInfo v(log_);
    // All cases share one log, so each message is searched for in the whole log text. The case
    // whose Installation Files lines are blank or lack "=" fails like a missing section, and the
    // HTML page fails at OS.
    EXPECT_FALSE(v.Init(p)) << c.message;
    EXPECT_NE(logText().find(std::string("-> ") + c.message + "\n"), std::string::npos) << c.message;
  }
}

TEST_F(VersionInfoTest, EntriesLeadingOutsideTheDownloadFolderAreRefused) {
  std::string text = "[System]\nOS=W\nMODEL=K\n[Installation Files]\n1=setup.exe\n[ROOT]\n";
  // Each key leaves the folder in a different way: a ".." directory, ".." or "." steps in the
  // name, a drive colon, a name starting with a slash, a "/" inside the directory, or an empty
  // name after "ROOT\".
  const char* badKeys[] = {"..\\evil.exe",     "ROOT\\..\\..\\evil.exe", "ROOT\\sub\\..\\..\\x",
                           "C:\\windows\\x",   "ROOT\\c:evil",          "ROOT\\/etc/passwd",
                           "ROOT\\\\abs",      "../up\\x",              "ROOT\\.",
                           "ROOT\\"};
  for (const char* k : badKeys) text += std::string(k) + "=1;0;1;1\n";
  text += "ROOT\\good.txt=1;0;1;1\n";
  CVersionInfo v(log_);
  ASSERT_TRUE(v.Init(write("v.web", text)));
  // Init still succeeds although ten entries were refused, and only good.txt is kept.
  ASSERT_EQ(v.files().size(), 1u);
  EXPECT_EQ(v.files()[0].name, "good.txt");
  std::string log = logText();
  for (const char* k : badKeys) {
    EXPECT_NE(log.find(std::string("Unsafe file entry refused: \"") + k + "\""), std::string::npos) << k;
  }
}

TEST_F(VersionInfoTest, JunkInputNeverCrashes) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
  // A 2 MiB key and a 1 MiB checksum on one line. Init's result is not checked, because the text
  // may exceed the profile files' size limit.
  std::string hugeLine = "[System]\nOS=W\nMODEL=K\n[Installation Files]\n1=a\n[ROOT]\nROOT\\" +
                         std::string(2 << 20, 'a') + "=1;0;1;" + std::string(1 << 20, 'f') + "\n";
  std::string manySections = "[System]\nOS=W\nMODEL=K\n[Installation Files]\n1=a\n";
  // 5000 one-entry sections: more names than the 16 000-byte section list can hold.
  for (int i = 0; i < 5000; ++i) manySections += "[S" + std::to_string(i) + "]\nx" + std::to_string(i) + "=1;0;1;1\n";
  std::string binaryWithHeader = "[System]\nOS=W\nMODEL=K\n[Installation Files]\n1=a\n[ROOT]\n" + binary;
  for (const std::string* text : {&binary, &hugeLine, &manySections, &binaryWithHeader}) {
    CVersionInfo v(log_);
    v.Init(write("junk.web", *text));
    for (const auto& e : v.files()) EXPECT_TRUE(isSafeEntryPath(e.directory, e.name)) << e.name.substr(0, 40);
  }
  // Section names fill a 16 000-byte list at most, as the profile call does.
  CVersionInfo v(log_);
  ASSERT_TRUE(v.Init(write("many.web", manySections)));
  // Only the sections whose names fit the list are read, so more than 1000 but fewer than 5000
  // entries are stored.
  EXPECT_GT(v.files().size(), 1000u);
  EXPECT_LT(v.files().size(), 5000u);
}

class FileSelectionTest : public VersionInfoTest {
 protected:
  // The installed side is always kInstalled, and no cancel callback is passed.
  FileSelection select(const std::string& freshText, const std::string& language) {
    CVersionInfo installed(log_);
    EXPECT_TRUE(installed.Init(write("old.web", kInstalled)));
    CVersionInfo fresh(log_);
    EXPECT_TRUE(fresh.Init(write("new.web", freshText)));
    return selectFiles(installed, fresh, "QNTRver.web", language, log_);
  }
  static std::string names(const FileSelection& s) {
    std::string out;
    // Joins directory and name as the entries hold them, so "root" and "ROOT" stay distinct in the
    // expected strings.
    for (const auto& e : s.files) out += (out.empty() ? "" : ",") + e.directory + "\\" + e.name;
    return out;
  }
};

TEST_F(FileSelectionTest, PicksChangedNewForcedAndLanguageFiles) {
  std::string fresh =
      "[System]\nOS=WIN98\nMODEL=K31\n"
      "[Installation Files]\n1=setup.exe\n"
      "[ROOT]\n"
      "ROOT\\setup.exe=1.0;0;100;    435b\n"                    // identical but forced
      "ROOT\\driver.dll=1.0;125911584000000001;200;cbf43926\n"  // file time differs
      "plain.txt=1.0;0;10;1\n"                                  // no "\\": matched in ROOT, unchanged
      "ROOT\\QNTRver.web=9;0;1;1\n"                             // the version file itself
      "ROOT\\new.dll=1.0;0;1000;4\n"                            // not installed
      "[ENU]\nENU\\help.hlp=1.1;0;30;2\n"                       // stamp differs
      "[DEU]\nDEU\\help.hlp=1.1;0;40;3\n"
      "[FRA]\nFRA\\help.hlp=1.0;0;50;3\n";
  // Worked totals: setup 100, driver 200 and new.dll 1000 make 1300 in every case. The chosen
  // language's help.hlp adds 50 for FRA (not installed), 40 for DEU or 30 for ENU (stamp 1.1
  // against 1.0). The language "enu" still matches ENU because case is ignored.
  struct Case {
    const char* language;
    const char* expected;
    std::uint64_t size;
  } cases[] = {
      {"FRA", "ROOT\\setup.exe,ROOT\\driver.dll,ROOT\\new.dll,FRA\\help.hlp", 1350},
      {"DEU", "ROOT\\setup.exe,ROOT\\driver.dll,ROOT\\new.dll,DEU\\help.hlp", 1340},
      {"enu", "ROOT\\setup.exe,ROOT\\driver.dll,ROOT\\new.dll,ENU\\help.hlp", 1330},
  };
  for (const auto& c : cases) {
    FileSelection s = select(fresh, c.language);
    EXPECT_EQ(names(s), c.expected) << c.language;
    EXPECT_EQ(s.totalSize, c.size) << c.language;
  }
  // Of the new file's eight entries, four are chosen, so this line is logged for each of the three
  // languages.
  EXPECT_NE(logText().find("-> 4 file selected for download out of 8 total files.\n"), std::string::npos);
}

TEST_F(FileSelectionTest, GroupsAreTheSectionsTheirEntriesStandIn) {
  // readme.txt has no directory and stands under [FRA] in both files: it is
  // looked for in the installed ROOT group, which does not hold it.
  const std::string installedFra = std::string(kInstalled) + "[FRA]\nreadme.txt=1.0;0;5;1\nFRA\\help.hlp=1.0;0;50;3\n";
  const std::string fresh =
      "[System]\nOS=WIN98\nMODEL=K31\n[Installation Files]\n1=setup.exe\n"
      "[ROOT]\nROOT\\setup.exe=1.0;0;100;    435b\n"
      "[FRA]\nreadme.txt=1.0;0;5;1\nFRA\\help.hlp=1.0;0;50;3\n";
  CVersionInfo installed(log_);
  ASSERT_TRUE(installed.Init(write("old.web", installedFra)));
  CVersionInfo freshInfo(log_);
  ASSERT_TRUE(freshInfo.Init(write("new.web", fresh)));
  FileSelection s = selectFiles(installed, freshInfo, "QNTRver.web", "FRA", log_);
  // setup.exe is forced. readme.txt has directory "root", so it passes the filter but is missing
  // from the installed ROOT group. FRA\help.hlp matches the installed FRA entry and is unchanged.
  EXPECT_EQ(names(s), "ROOT\\setup.exe,root\\readme.txt");
  EXPECT_NE(logText().find("2 file selected for download out of 3 total files."), std::string::npos) << logText();
}

TEST_F(FileSelectionTest, IdenticalFilesGiveOnlyTheForcedOnes) {
  std::string noForce = kInstalled;
  // Replaces the eleven characters of "1=setup.exe", so nothing is forced and identical files
  // select nothing.
  noForce.replace(noForce.find("1=setup.exe"), 11, "1=other.exe");
  EXPECT_EQ(names(select(kInstalled, "ENU")), "ROOT\\setup.exe");
  EXPECT_EQ(names(select(noForce, "ENU")), "");
}

TEST_F(FileSelectionTest, ForcedAndNoCheckListsMatchByNameAndDirectory) {
  // SETUP.EXE is forced in both groups, and driver.dll and Extra.DAT only in DEU; the key "deu" is
  // upper-cased. README.TXT=1 puts readme.txt on No Check despite the earlier 0 line, while
  // notes.txt=0 does not.
  std::string text =
      "[System]\nOS=WIN98\nMODEL=K31\n"
      "[Installation Files]\n"
      "1=SETUP.EXE\n"             // no directory: forced in every group
      "DEU\\2=driver.dll\n"       // only the DEU one
      "deu\\3=extra.dat\n"
      "[No Check]\n"
      "readme.txt=0\nREADME.TXT=1\n"   // any non-zero line counts
      "notes.txt=0\n"
      "[ROOT]\nROOT\\setup.exe=1;0;1;a\nROOT\\driver.dll=1;0;1;b\nROOT\\readme.txt=1;0;1;c\nROOT\\notes.txt=1;0;1;d\n"
      "[DEU]\nDEU\\setup.exe=1;0;1;e\nDEU\\driver.dll=1;0;1;f\nDEU\\Extra.DAT=1;0;1;g\n";
  CVersionInfo v(log_);
  ASSERT_TRUE(v.Init(write("lists.web", text)));
  std::string forced;
  std::string checksums;
  for (const auto& e : v.files()) {
    if (v.isForced(e)) forced += e.directory + "\\" + e.name + " ";
    checksums += e.checksum.empty() ? "-" : e.checksum;
  }
  EXPECT_EQ(forced, "ROOT\\setup.exe DEU\\setup.exe DEU\\driver.dll DEU\\Extra.DAT ");
  // One character per entry in file order, with "-" for the ROOT readme.txt whose checksum was
  // dropped.
  EXPECT_EQ(checksums, "ab-defg");
}

TEST_F(FileSelectionTest, SelectionAsksForCancelWhileItRuns) {
  std::string text = "[System]\nOS=WIN98\nMODEL=K31\n[Installation Files]\n1=setup.exe\n[ROOT]\n";
  // 6144 entries, none of them installed, so all are selected when nothing cancels.
  for (size_t i = 0; i < 3 * kSelectionCancelStride; ++i) text += "ROOT\\f" + std::to_string(i) + ".dll=1;0;1;1\n";
  CVersionInfo installed(log_);
  ASSERT_TRUE(installed.Init(write("old.web", kInstalled)));
  CVersionInfo fresh(log_);
  ASSERT_TRUE(fresh.Init(write("new.web", text)));
  int asked = 0;
  FileSelection all = selectFiles(installed, fresh, "QNTRver.web", "ENU", log_, [&] { return ++asked > 5; });
  EXPECT_EQ(all.files.size(), 3 * kSelectionCancelStride);
  // Polls come at entries 2048, 4096 and 6144; the callback returns true only from its sixth call,
  // so all three polls pass.
  EXPECT_EQ(asked, 3);
  asked = 0;
  FileSelection cut = selectFiles(installed, fresh, "QNTRver.web", "ENU", log_, [&] { return ++asked == 2; });
  EXPECT_TRUE(cut.files.empty());
  EXPECT_EQ(cut.totalSize, 0u);
  // The second poll, at entry 4096, answers true, so the selection comes back empty with a zero
  // total.
  EXPECT_EQ(asked, 2);
  EXPECT_NE(logText().find("-> File selection cancelled by user\n"), std::string::npos);
}

}  // namespace
}  // namespace qul::updater
