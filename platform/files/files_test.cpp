/*
 * Tests the file calls inside a temporary host root. It covers case-blind mapping of Windows and
 * host paths, insideRoot against ".." and symbolic links, and the in-use lock rule for delete and
 * move. It also covers copies that replace or refuse, emptiness for folder removal, temporary file
 * names and the version record scan.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "tests/support/temp_root.h"

namespace qul {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a test can write anywhere under the root in one call.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Files, WindowsAndHostPathsFindExistingEntriesWithoutCase) {
  testing_support::TempRoot root;
  writeFile(hostroot::windowsDir() / "INF" / "Other" / "QntrPr.inf", "x");
  const fs::path expected = hostroot::windowsDir() / "INF" / "Other" / "QntrPr.inf";
  EXPECT_EQ(files::resolve("C:\\WINDOWS\\inf\\other\\qntrpr.INF"), expected);
  // A host path inside the root, written with backslashes and the wrong case, reaches the same
  // file as the Windows path.
  EXPECT_EQ(files::resolve((hostroot::windowsDir() / "inf\\OTHER\\qntrpr.inf").string()), expected);
  // A path outside the root is used as it is.
  EXPECT_EQ(files::resolve("/nonexistent\\x"), fs::path("/nonexistent/x"));
}

TEST(Files, InsideRootRefusesEscapes) {
  testing_support::TempRoot root;
  // A link inside the drive folder that points out of the root, for the escape cases below.
  fs::create_symlink("/tmp", root.path() / "c" / "out");
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {hostroot::windowsDir() / "x.ini", true},
      {root.path() / "c" / ".." / ".." / "etc" / "passwd", false},
      {root.path() / "c" / "out" / "x", false},     // through a link that leaves the root
      {root.path() / "c" / "out", true},            // the link itself lives inside
      {"/etc/passwd", false},
      {root.path(), false},
  };
  // The link itself counts as inside because its last component is not followed, while a path
  // through it resolves to /tmp.
  for (const Case& c : cases) EXPECT_EQ(files::insideRoot(c.path), c.inside) << c.path;
}

TEST(Files, FileInUseIsNeitherDeletedNorMoved) {
  testing_support::TempRoot root;
  const fs::path p = hostroot::tempDir() / "busy.dll";
  writeFile(p, "x");
  const int fd = ::open(p.c_str(), O_RDONLY);
  // A shared lock held by the test is enough to make isInUse's exclusive probe fail.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_FALSE(DeleteFile(p.string()));
  EXPECT_EQ(GetLastError(), files::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFile(p.string(), (hostroot::tempDir() / "moved").string()));
  EXPECT_TRUE(fs::exists(p));
  ::close(fd);
  EXPECT_TRUE(DeleteFile(p.string()));
  EXPECT_FALSE(fs::exists(p));
}

TEST(Files, CopyReplacesOrRefusesAndNeverLeavesAHalfCopy) {
  testing_support::TempRoot root;
  const fs::path from = hostroot::systemDir() / "QULUSB.DAT";
  const fs::path to = hostroot::windowsDir() / "inf" / "qulusb.inf";
  writeFile(from, "new");
  writeFile(to, "old");
  EXPECT_FALSE(CopyFile(from.string(), to.string(), TRUE_));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readFile(to), "old");
  // The target is named by its Windows path in different case; it resolves to the existing
  // qulusb.inf, which is replaced.
  EXPECT_TRUE(CopyFile(from.string(), "C:\\WINDOWS\\INF\\QULUSB.INF", FALSE_));
  EXPECT_EQ(readFile(to), "new");
  EXPECT_FALSE(CopyFile((hostroot::systemDir() / "missing").string(), to.string(), FALSE_));
  EXPECT_EQ(readFile(to), "new");
  // Only qulusb.inf remains in the folder, so neither the successful copy nor the failed one left
  // a .copy- temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(to.parent_path()), fs::directory_iterator()), 1);
}

TEST(Files, RemoveDirectoryOnlyWhenEmpty) {
  testing_support::TempRoot root;
  const fs::path dir = hostroot::driveRoot() / "Program Files" / "Quillon";
  writeFile(dir / "a.txt", "x");
  EXPECT_FALSE(RemoveDirectory(dir.string()));
  EXPECT_EQ(GetLastError(), files::ERROR_DIR_NOT_EMPTY);
  fs::remove(dir / "a.txt");
  EXPECT_TRUE(RemoveDirectory("C:\\PROGRAM FILES\\QUILLON"));
}

TEST(Files, TempFileNamesAreNewFilesWithThePrefix) {
  testing_support::TempRoot root;
  std::string a, b;
  ASSERT_NE(GetTempFileName(hostroot::tempDir().string(), "QNX", 0, &a), 0u);
  ASSERT_NE(GetTempFileName(hostroot::tempDir().string(), "QN", 0, &b), 0u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(fs::path(b).filename().string().substr(0, 2), "QN");
  EXPECT_EQ(fs::path(b).extension(), ".TMP");
  // A folder that does not exist gives 0, the failure value.
  EXPECT_EQ(GetTempFileName((hostroot::tempDir() / "none").string(), "QN", 0, &a), 0u);
}

TEST(Files, VersionRecordIsFoundAnywhereInTheFile) {
  testing_support::TempRoot root;
  auto record = [](std::uint32_t ms, std::uint32_t ls) {
    // Signature, then a 4-byte structure version, then the two words in little-endian order, as
    // GetFileVersion reads them.
    std::string r = "\xBD\x04\xEF\xFE";
    r += std::string("\x00\x00\x01\x00", 4);
    for (std::uint32_t w : {ms, ls}) {
      for (int i = 0; i < 4; ++i) r += static_cast<char>((w >> (8 * i)) & 0xFF);
    }
    return r;
  };
  struct Case {
    std::size_t paddingBefore;
  } cases[] = {{0}, {100}, {65536 - 7}, {65536 * 2 + 3}};   // also across block edges
  for (const Case& c : cases) {
    const fs::path p = hostroot::systemDir() / "comctl32.dll";
    writeFile(p, std::string(c.paddingBefore, 'M') + record(0x00040048, 0x0C260001) + "tail");
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(GetFileVersion(p.string(), &ms, &ls)) << c.paddingBefore;
    EXPECT_EQ(ms, 0x00040048u);
    EXPECT_EQ(ls, 0x0C260001u);
  }
  // 70000 bytes without the signature take two reads, so the scan reaches end of file and reports
  // 1813.
  writeFile(hostroot::systemDir() / "plain.dll", std::string(70000, 'x'));
  DWORD ms = 0, ls = 0;
  EXPECT_FALSE(GetFileVersion((hostroot::systemDir() / "plain.dll").string(), &ms, &ls));
  EXPECT_EQ(GetLastError(), 1813u);
  EXPECT_FALSE(GetFileVersion((hostroot::systemDir() / "none.dll").string(), &ms, &ls));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qul
