/*
 * Tests shell links and the delete operation inside a temporary host root that TempRoot provides
 * for each test. The link tests round-trip awkward values through a file and check the refusals of
 * the setters, Save, Load and parse. The delete tests build a tree holding a symbolic link and a
 * locked file, or a few files for a pattern, and then check what is left and which code comes
 * back.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/files/files.h"
#include "platform/hostroot/hostroot.h"
#include "platform/shell/file_operation.h"
#include "platform/shell/shell_link.h"
#include "tests/support/temp_root.h"

namespace qul {
namespace {

namespace fs = std::filesystem;

TEST(ShellLink, FieldsSurviveTheFileWhateverTheyHold) {
  testing_support::TempRoot root;
  ShellLink link;
  ASSERT_EQ(link.SetPath("C:\\WINDOWS\\SYSTEM\\QNTRpswx.exe"), S_OK);
  // Quotes, '%', CR and LF in one value exercise every escaping rule.
  ASSERT_EQ(link.SetArguments(" /L=A 100% \"x\"\r\nnext"), S_OK);
  // The 8-bit bytes, the tab and the literal "%0A" must all come back unchanged.
  ASSERT_EQ(link.SetDescription("D\xC3\xA9sinstallation\t=%0A"), S_OK);
  ASSERT_EQ(link.SetWorkingDirectory("C:\\WINDOWS"), S_OK);
  ASSERT_EQ(link.SetIconLocation("QNTRDEL.EXE", 3), S_OK);
  const fs::path file = hostroot::tempDir() / "x.lnk";
  ASSERT_EQ(link.Save(file.string()), S_OK);
  ShellLink back;
  ASSERT_EQ(back.Load(file.string()), S_OK);
  EXPECT_EQ(back.path(), link.path());
  EXPECT_EQ(back.arguments(), link.arguments());
  EXPECT_EQ(back.description(), link.description());
  EXPECT_EQ(back.workingDirectory(), link.workingDirectory());
  EXPECT_EQ(back.iconLocation(), "QNTRDEL.EXE");
  EXPECT_EQ(back.iconIndex(), 3);
  // One field per line: the text a person reads.
  std::ifstream in(file);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "QULLNK 1");
  EXPECT_EQ(second, "Target=C:\\WINDOWS\\SYSTEM\\QNTRpswx.exe");
}

TEST(ShellLink, RefusesWhatTheSystemRefuses) {
  testing_support::TempRoot root;
  ShellLink link;
  // Exactly MAX_PATH characters is already too long.
  EXPECT_EQ(link.SetPath(std::string(MAX_PATH, 'a')), E_INVALIDARG);
  EXPECT_EQ(link.SetPath("ok"), S_OK);
  EXPECT_EQ(link.Save((hostroot::tempDir() / "nofolder" / "x.lnk").string()), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // The folder is still empty, so the failed Save left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(hostroot::tempDir()));
  ShellLink other;
  std::ofstream(hostroot::tempDir() / "not.lnk") << "hello\n";
  EXPECT_EQ(other.Load((hostroot::tempDir() / "not.lnk").string()), E_FAIL);
  EXPECT_FALSE(other.parse(""));
  // Unknown fields and "\r\n" line ends of a later writer are read.
  EXPECT_TRUE(other.parse("QULLNK 1\r\nTarget=a%2\r\nHotkey=5\r\n"));
  EXPECT_EQ(other.path(), "a%2");
}

TEST(ShellFileOperation, DeletesEverythingButFilesInUse) {
  testing_support::TempRoot root;
  const fs::path dir = hostroot::driveRoot() / "Quillon";
  fs::create_directories(dir / "sub" / "deeper");
  for (const char* f : {"a.txt", "noext", ".hidden", "sub/b.dll", "sub/deeper/c", "busy.dll"}) {
    std::ofstream(dir / f) << "x";
  }
  fs::create_symlink(hostroot::windowsDir(), dir / "link");
  // The shared flock makes busy.dll count as in use. The expected listing shows that it alone
  // survives, while the hidden file, the nested folders and the link are gone.
  const int fd = ::open((dir / "busy.dll").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  SHFILEOPSTRUCT op;
  op.wFunc = FO_DELETE;
  // The path differs in case from the folder as created; the test relies on files::resolve still
  // reaching it.
  op.pFrom = "C:\\QUILLON\\*.*";
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION;
  EXPECT_EQ(SHFileOperation(&op), static_cast<int>(files::ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(op.fAnyOperationsAborted);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"busy.dll"});
  EXPECT_TRUE(fs::is_directory(hostroot::systemDir()));   // the link was deleted, not followed
  ::close(fd);
}

TEST(ShellFileOperation, PatternsAndRefusals) {
  testing_support::TempRoot root;
  const fs::path dir = hostroot::tempDir();
  for (const char* f : {"one.INF", "two.inf", "three.txt"}) std::ofstream(dir / f) << "x";
  SHFILEOPSTRUCT op;
  op.wFunc = FO_DELETE;
  // Matching ignores case, so "*.inf" also takes "one.INF", while "three.txt" stays.
  op.pFrom = (dir / "*.inf").string();
  op.fFlags = FOF_NOCONFIRMATION;
  EXPECT_EQ(SHFileOperation(&op), 0);
  EXPECT_TRUE(fs::exists(dir / "three.txt"));
  EXPECT_FALSE(fs::exists(dir / "one.INF"));
  op.wFunc = FO_COPY;
  EXPECT_EQ(SHFileOperation(&op), static_cast<int>(ERROR_NOT_SUPPORTED));
  op.wFunc = FO_DELETE;
  // A pattern in a missing folder gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  op.pFrom = (dir / "none" / "*.*").string();
  EXPECT_EQ(SHFileOperation(&op), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace qul
