// qreg, run as a person runs it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

using Result = testing_support::ProgramRun;
using testing_support::readFile;

// Runs qreg with `args`; standard input from `input` when given.
Result qreg(const std::vector<std::string>& args, const std::string* input = nullptr) {
  // Standard input is set only when `input` is non-null. The program is always the qreg from
  // testing_support::binDir(), so the tests exercise the built binary.
  testing_support::RunOptions options;
  if (input) options.input = *input;
  return testing_support::runProgram(testing_support::binDir() / "qreg", args, options);
}

}  // namespace

// Each case sets a value under one spelling of the key and reads it back under another (short root
// "hklm", different letter case), so the get only passes if root and key names match regardless of
// case. The expected text shows the output forms: a dword given as "0x10" prints as decimal 16,
// the binary arguments "0a" and "FF,00" join into lowercase "0aff00", and multi_sz prints one
// string per line.
TEST(Qreg, SetGetListAndDeleteEveryType) {
  testing_support::TempRoot root;
  struct Case {
    std::vector<std::string> set;
    std::string got;
  } cases[] = {
      {{"Name", "sz", "Tarn, Tarn Support Module"}, "Tarn, Tarn Support Module\n"},
      {{"DefaultModelId", "dword", "0x10"}, "16\n"},
      {{"Big", "dword", "4294967295"}, "4294967295\n"},
      {{"Blob", "binary", "0a", "FF,00"}, "0aff00\n"},
      {{"List", "multi_sz", "one", "two words"}, "one\ntwo words\n"},
      {{"", "sz", "default"}, "default\n"},
  };
  for (const Case& c : cases) {
    // Labels failures with the value name, which is empty for the default-value case.
    SCOPED_TRACE(c.set[0]);
    std::vector<std::string> set{"set", "HKLM\\SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime"};
    set.insert(set.end(), c.set.begin(), c.set.end());
    Result r = qreg(set);
    ASSERT_EQ(r.status, 0) << r.err;
    r = qreg({"get", "hklm\\software\\quillon\\ods\\local\\QNMO\\runtime", c.set[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.got);
  }
  // Reads through the registry library rather than qreg, so this checks that qreg writes the store
  // the library reads and stored "0x10" as 16.
  DWORD id = 0;
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime", "DefaultModelId", &id),
            ERROR_SUCCESS);
  EXPECT_EQ(id, 16u);

  // Listing a key shows its direct sub-keys only, indented two spaces with a trailing backslash:
  // Local lists qnmo but not qnmo's own child Runtime.
  Result list = qreg({"list", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QUILLON\\Ods\\Local"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\QUILLON\\Ods\\Local\n  qnmo\\\n");
  list = qreg({"list", "HKLM\\SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime"});
  EXPECT_NE(list.out.find("DefaultModelId"), std::string::npos) << list.out;
  // A value line carries a padded type column and the dword in eight hex digits, and the empty
  // name shows as "(default)".
  EXPECT_NE(list.out.find("REG_DWORD      0x00000010"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("(default)"), std::string::npos) << list.out;

  // With a value name, delete removes only that value, and get of the removed value then exits 4.
  EXPECT_EQ(qreg({"delete", "HKLM\\SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime", "Blob"}).status, 0);
  EXPECT_EQ(qreg({"get", "HKLM\\SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime", "Blob"}).status, 4);
  // Without a value name, delete removes the key and everything below it, so listing it afterwards
  // exits 4 with "not found".
  EXPECT_EQ(qreg({"delete", "HKLM\\SOFTWARE\\QUILLON"}).status, 0);
  Result gone = qreg({"list", "HKLM\\SOFTWARE\\QUILLON"});
  EXPECT_EQ(gone.status, 4);
  EXPECT_NE(gone.err.find("not found"), std::string::npos);
}

// The key name holds ']' and '%', and the values cover forms the text cannot show readably (a
// dword of one byte, multi_sz with an empty string inside, type 99, a name with a control byte).
// Those must round-trip byte for byte through the hex(N) fallback.
TEST(Qreg, ExportAndImportRoundTripEveryTypeAndOddName) {
  testing_support::TempRoot root;
  const std::string key = "SOFTWARE\\Odd]Key%1";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key + "\\Empty", 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  struct Raw {
    std::string name;
    DWORD type;
    std::string data;
  } values[] = {
      {"text", REG_SZ, std::string("quote\" back\\ tab\t nl\n \xC3\xA9\0", 22)},
      {"no nul", REG_SZ, "abc"},                       // as the settings functions write it
      {"", REG_SZ, std::string("\0", 1)},
      {"n", REG_DWORD, std::string("\x10\0\0\0", 4)},
      {"short dword", REG_DWORD, "\x01"},
      {"bin", REG_BINARY, std::string("\0\xFF\x10", 3)},
      {"empty bin", REG_BINARY, ""},
      {"multi", REG_MULTI_SZ, std::string("a\0b c\0\0", 7)},
      {"empty multi", REG_MULTI_SZ, std::string("\0", 1)},
      {"odd multi", REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)},
      {std::string("name=with:\"all\"\x01", 16), 99, "xyz"},
  };
  for (const Raw& v : values)
    ASSERT_EQ(RegSetValueEx(k, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size())), ERROR_SUCCESS);
  RegCloseKey(k);

  // The export to a file and the export to standard output must be the same text. Deleting
  // SOFTWARE afterwards makes the import rebuild everything from that text alone.
  const std::string file = (hostroot::tempDir() / "export.txt").string();
  Result r = qreg({"export", "HKLM\\SOFTWARE", file});
  ASSERT_EQ(r.status, 0) << r.err;
  Result toStdout = qreg({"export", "HKLM\\SOFTWARE"});
  EXPECT_EQ(toStdout.out, readFile(file));
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_SUCCESS);

  r = qreg({"import", file});
  ASSERT_EQ(r.status, 0) << r.err << readFile(file);
  // Empty has no values, so its return shows that export writes a key line even for a key without
  // values.
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, key + "\\Empty"));
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k), ERROR_SUCCESS);
  // Enumerating by index and comparing with values[i] requires export and import to keep the order
  // in which the values were first written.
  for (DWORD i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i].name);
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(RegEnumValue(k, i, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, values[i].name);
    EXPECT_EQ(type, values[i].type);
    EXPECT_EQ(std::string(data.begin(), data.end()), values[i].data);
  }
  RegCloseKey(k);
  // Export again: the same text.
  EXPECT_EQ(qreg({"export", "HKLM\\SOFTWARE"}).out, toStdout.out);
}

// The good text uses the short root HKCU and a plain decimal dword, and "-" makes import read
// standard input.
TEST(Qreg, ImportFromStandardInputAndRefusingBadTextWritesNothing) {
  testing_support::TempRoot root;
  const std::string good = "[HKCU\\A]\n\"x\"=dword:7\n";
  EXPECT_EQ(qreg({"import", "-"}, &good).status, 0);
  DWORD x = 0;
  EXPECT_EQ(registry::getDword(HKEY_CURRENT_USER, "A", "x", &x), ERROR_SUCCESS);
  EXPECT_EQ(x, 7u);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[HKLM\\B]\n\"v\"=dword:1\n\"w\"=qword:1\n", "line 3: unknown type \"qword\""},
      {"\"v\"=sz:\"x\"\n", "line 1: a value before any [key] line"},
      {"[HKEY_USERS\\B]\n", "line 1: unknown root \"HKEY_USERS\""},
      {"[HKLM\\B\\\\C]\n", "line 1: empty or too long key name"},
      {"[HKLM\\B]\n\"v\"=sz:\"unterminated\n", "line 2: unterminated quoted text"},
      {"[HKLM\\B]\n\"v\"=dword:0x100000000\n", "line 2: bad dword"},
      {"[HKLM\\B]\n\"v\"=binary:0g\n", "line 2: bad hex bytes"},
      {"[HKLM\\B]\nv=sz:\"x\"\n", "line 2: expected a quoted text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    Result r = qreg({"import", "-"}, &text);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "B"));
  }

  // A text that parses but cannot be written whole (a key below a volatile
  // one) writes none of its keys, also not those before the failing one.
  HKEY vol = nullptr;
  // The text parses, but creating a key below the volatile key Vol fails. This checks that import
  // is all-or-nothing: exit 3, the failing key named, HKLM\B absent, and HKCU\A's x still 7 rather
  // than the 8 in the text.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Vol", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &vol, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(vol);
  const std::string partly = "[HKLM\\B]\n\"v\"=dword:1\n[HKCU\\A]\n\"x\"=dword:8\n[HKLM\\Vol\\Child]\n";
  const Result r = qreg({"import", "-"}, &partly);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("HKEY_LOCAL_MACHINE\\Vol\\Child: error 1021"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing of - was imported"), std::string::npos) << r.err;
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "B"));
  EXPECT_EQ(registry::getDword(HKEY_CURRENT_USER, "A", "x", &x), ERROR_SUCCESS);
  EXPECT_EQ(x, 7u) << "the value written before stays as it was";
}

// The key name holds BEL and ESC bytes that would drive a terminal if printed raw. The listing
// shows them as %07 and %1B, and shows a value name with a line break quoted and escaped, while
// plain names stay unquoted.
TEST(Qreg, ListShowsControlCharactersInNamesEscaped) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, std::string("T\\bell\a\x1b[2Jend\\100%"), "", "x"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "T\\plain", "line\nbreak", "y"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "T\\plain", "ordinary", "z"), ERROR_SUCCESS);
  Result r = qreg({"list", "HKLM\\T"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HKEY_LOCAL_MACHINE\\T\n  bell%07%1B[2Jend\\\n  plain\\\n");
  r = qreg({"list", "HKLM\\T\\plain"});
  EXPECT_NE(r.out.find("  \"line\\nbreak\" "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ordinary "), std::string::npos) << r.out;
  r = qreg({"list", std::string("HKLM\\T\\bell\a\x1b[2Jend\\100%")});
  // The header line also escapes '%' as %25, so the printed name decodes back to exactly one key
  // name.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "HKEY_LOCAL_MACHINE\\T\\bell%07%1B[2Jend\\100%25");
}

// Exit codes as the table fixes them: 2 for a malformed command line, 1 for an import source that
// cannot be read, 4 for a key or value not found.
TEST(Qreg, BadCommandLinesAreRefusedWithAClearMessage) {
  testing_support::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"list", "HKEY_USERS\\X"}, 2, "unknown root \"HKEY_USERS\""},
      {{"list", "\\SOFTWARE"}, 2, "malformed key"},
      {{"list", "HKLM\\A\\\\B"}, 2, "empty key name"},
      {{"get"}, 2, "get takes KEY [NAME]"},
      {{"set", "HKLM\\A", "v", "qword", "1"}, 2, "unknown type \"qword\""},
      {{"set", "HKLM\\A", "v", "dword", "12x"}, 2, "is not a 32-bit number"},
      {{"set", "HKLM\\A", "v", "dword", "-1"}, 2, "is not a 32-bit number"},
      {{"set", "HKLM\\A", "v", "binary", "abc"}, 2, "hex bytes"},
      {{"set", "HKLM\\A", "v", "sz", "a", "b"}, 2, "takes one text"},
      {{"delete", "HKLM"}, 2, "a whole root cannot be deleted"},
      {{"import", "/nonexistent/file"}, 1, "cannot read /nonexistent/file"},
      {{"import", root.path().string()}, 1, "it is a folder, not a file"},
      {{"get", "HKLM\\Nope", "v"}, 4, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Result r = qreg(c.args);
    EXPECT_EQ(r.status, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // None of the refused set commands may create HKLM\A, so arguments are checked before the store
  // is touched.
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "A"));
  Result help = qreg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("qreg export KEY [FILE]"), std::string::npos);
}

// reboot drops volatile keys and keeps ordinary ones. Any extra argument makes it a usage error.
TEST(Qreg, RebootRemovesVolatileKeys) {
  testing_support::TempRoot root;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Vol", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "Kept", "v", 1), ERROR_SUCCESS);
  EXPECT_EQ(qreg({"reboot"}).status, 0);
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "Vol"));
  EXPECT_TRUE(registry::keyExists(HKEY_LOCAL_MACHINE, "Kept"));
  EXPECT_EQ(qreg({"reboot", "now"}).status, 2);
}

TEST(Qreg, ACorruptRegistryIsReportedWithItsFile) {
  testing_support::TempRoot root;
  // Overwrites the store with 4096 bytes that are not a database, so opening it fails. The message
  // must start with the store's path.
  std::ofstream(hostroot::registryFile()) << std::string(4096, 'x');
  Result r = qreg({"list", "HKLM"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find(hostroot::registryFile().string() + ": file is not a database"), std::string::npos) << r.err;
}

// A root this user may read but not write (for the root user: a root given to
// another user, who runs qreg): reading, listing and exporting work, with
// SQLite's journal files beside the store or without them; writing is refused.
TEST(Qreg, ARootThisUserMayOnlyReadCanBeReadButNotWritten) {
  // Root ignores permission bits, so in that case the files are handed to another user id and qreg
  // runs as that user through setpriv. Without setpriv the test cannot take that route and is
  // skipped.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run qreg as another user";
  for (const bool withJournals : {true, false}) {
    SCOPED_TRACE(withJournals ? "journal files present" : "no journal files");
    testing_support::TempRoot root;
    // Creates the store, so there is a file (and possibly journal files) to make read-only.
    ASSERT_EQ(qreg({"set", "HKLM\\SOFTWARE\\Q", "n", "dword", "5"}).status, 0);
    const fs::path file = hostroot::registryFile();
    if (!withJournals) {   // the last connection's close folds the log back in and removes it
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      ASSERT_FALSE(fs::exists(file.string() + "-wal"));
    }
    // Collects the root folder itself plus every entry below it, so every folder (0500) and every
    // file (0400) loses write permission.
    std::vector<fs::path> entries{root.path()};
    for (const auto& e : fs::recursive_directory_iterator(root.path())) entries.push_back(e.path());
    for (const fs::path& p : entries) {
      if (asRoot) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
      }
      ::chmod(p.c_str(), fs::is_directory(p) ? 0500 : 0400);
    }
    // Not as root, qreg runs directly as this user. As root, setpriv sets the real and effective
    // user and group to the files' new owner and drops supplementary groups, so no group
    // permission gives write access.
    auto run = [&](const std::vector<std::string>& args) {
      if (!asRoot) return qreg(args);
      std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups",
                                   (testing_support::binDir() / "qreg").string()};
      all.insert(all.end(), args.begin(), args.end());
      return testing_support::runProgram("/usr/bin/setpriv", all);
    };
    Result r = run({"get", "HKLM\\SOFTWARE\\Q", "n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    r = run({"list", "HKLM\\SOFTWARE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Q\\"), std::string::npos) << r.out;
    r = run({"export", "HKLM\\SOFTWARE\\Q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"n\"=dword:0x00000005"), std::string::npos) << r.out;
    // A write on the read-only store exits 3 with a message containing "readonly", while the reads
    // above succeeded.
    r = run({"set", "HKLM\\SOFTWARE\\Q", "n", "dword", "6"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("readonly"), std::string::npos) << r.err;
    // Gives owner write permission back to every entry before `root` leaves scope at the end of
    // this round.
    for (const fs::path& p : entries) ::chmod(p.c_str(), fs::is_directory(p) ? 0700 : 0600);
  }
}
