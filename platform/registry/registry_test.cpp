/*
 * Checks the registry API, both the Win32-style Reg* calls on handles and the registry:: helpers
 * that take a root and a path, against a store kept under a temporary host root. Each test creates
 * a testing_support::TempRoot before its first registry call, so every test starts from an empty
 * store. The tests cover typed value round trips, ASCII case folding, separate roots, error codes
 * for missing items and small buffers, enumeration order, atomic multi-key writes, deleted
 * handles, volatile keys, lazy store creation, corrupt stores, concurrency and file modes. The
 * helpers in the anonymous namespace turn index-based enumeration into vectors and close handles
 * on scope exit.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>

#include "platform/hostroot/hostroot.h"
#include "tests/support/temp_root.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// Calls RegEnumKeyEx with a rising index until ERROR_NO_MORE_ITEMS. Any other code is recorded as
// a test failure and ends the listing, so a broken handle cannot make the loop run forever.
std::vector<std::string> subKeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof(name);
    LONG rc = RegEnumKeyEx(key, i, name, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Stops at the first code other than ERROR_SUCCESS, so an error simply ends the list, unlike
// subKeys. The null type and data pointers ask for names only.
std::vector<std::string> valueNames(HKEY key) {
  std::vector<std::string> names;
  std::string name;
  for (DWORD i = 0; RegEnumValue(key, i, &name, nullptr, nullptr) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

// Closes the handle when it leaves scope, so an ASSERT that returns early from a test still
// releases it. A key left nullptr is not closed.
struct OpenKey {
  HKEY key = nullptr;
  ~OpenKey() {
    if (key) RegCloseKey(key);
  }
};

}  // namespace

// Sizes include the terminators: sz is 5 bytes, and multi is 9 because the literal adds its own
// NUL after "one\0two\0". The "empty" case stores a null pointer with size 0 and must read back as
// zero bytes of REG_BINARY.
TEST(Registry, TypedValuesRoundTripWithTheirTypes) {
  testing_support::TempRoot root;
  OpenKey k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_ALL_ACCESS, &k.key, nullptr), ERROR_SUCCESS);
  const DWORD dw = 0xDEADBEEF;
  const BYTE bin[] = {0, 1, 2, 0xFF, 0};
  const char multi[] = "one\0two\0";   // with the final NUL: "one\0two\0\0"
  const char sz[] = "text";
  struct Case {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {"sz", REG_SZ, sz, sizeof(sz)},
      {"dword", REG_DWORD, &dw, sizeof(dw)},
      {"binary", REG_BINARY, bin, sizeof(bin)},
      {"multi", REG_MULTI_SZ, multi, sizeof(multi)},
      {"empty", REG_BINARY, nullptr, 0},
      {"", REG_SZ, sz, sizeof(sz)},   // the default value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RegSetValueEx(k.key, c.name, c.type, c.data, c.size), ERROR_SUCCESS);
    DWORD type = 0, size = 64;
    BYTE buf[64];
    ASSERT_EQ(RegQueryValueEx(k.key, c.name, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.size);
    // Skipped for the empty case, whose data pointer is null.
    if (c.size) {
      EXPECT_EQ(std::memcmp(buf, c.data, c.size), 0);
    }
  }
  DWORD read = 0;
  // Both path and value name are spelled in a different case from the write and are still found.
  // The typed getters below refuse a value of another type with ERROR_UNSUPPORTED_TYPE instead of
  // converting it.
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "software\\test", "DWORD", &read), ERROR_SUCCESS);
  EXPECT_EQ(read, dw);
  std::string text;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "software\\test", "", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "software\\test", "dword", &text), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "software\\test", "sz", &read), ERROR_UNSUPPORTED_TYPE);
}

// The second write, spelled differently, lands on the same key and value, so the read gives "{y}".
// The listings, however, keep the spelling of the first write.
TEST(Registry, NamesCompareWithoutAsciiCaseAndKeepTheirFirstSpelling) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods", "ServerCLSID", "{x}"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "software\\quillon\\ODS", "SERVERclsid", "{y}"), ERROR_SUCCESS);
  std::string v;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "Software\\Quillon\\Ods", "serverclsid", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, "{y}");
  OpenKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\quillon", 0, KEY_READ, &k.key), ERROR_SUCCESS);
  EXPECT_EQ(subKeys(k.key), std::vector<std::string>{"Ods"});
  OpenKey ods;
  ASSERT_EQ(RegOpenKeyEx(k.key, "ods", 0, KEY_READ, &ods.key), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(ods.key), std::vector<std::string>{"ServerCLSID"});
  // Only ASCII letters fold: these two names are different keys.
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "X\\\xC3\xA9", "v", 1), ERROR_SUCCESS);
  // The two names differ only in bytes above 0x7F, which do not fold, so the second is not found.
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "X\\\xC3\x89"));
}

// rootFromName accepts both the short and the long form in any case, and returns nullptr for a
// name it does not know.
TEST(Registry, RootsAreSeparateTrees) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_CLASSES_ROOT, "CLSID\\{1}", "v", 1), ERROR_SUCCESS);
  EXPECT_TRUE(registry::keyExists(HKEY_CLASSES_ROOT, "CLSID\\{1}"));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "CLSID\\{1}"));
  EXPECT_FALSE(registry::keyExists(HKEY_CURRENT_USER, "CLSID"));
  EXPECT_EQ(registry::rootFromName("hklm"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(registry::rootFromName("HKEY_Current_User"), HKEY_CURRENT_USER);
  EXPECT_EQ(registry::rootFromName("HKCR"), HKEY_CLASSES_ROOT);
  EXPECT_EQ(registry::rootFromName("HKEY_USERS"), nullptr);
}

TEST(Registry, MissingKeysAndValuesAndSmallBuffers) {
  testing_support::TempRoot root;
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k, nullptr);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "A", "s", "hello"), ERROR_SUCCESS);
  OpenKey a;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &a.key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(a.key, "missing", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  DWORD size = 0, type = 0;
  // With a null data pointer only the size is reported: 6, which is "hello" plus its NUL.
  EXPECT_EQ(RegQueryValueEx(a.key, "s", &type, nullptr, &size), ERROR_SUCCESS);   // size query
  EXPECT_EQ(size, 6u);
  char buf[8] = "xxxxxxx";
  size = 3;
  // A 3-byte capacity is too small, so the call reports the needed 6 bytes and fills in the type,
  // but copies nothing into buf.
  EXPECT_EQ(RegQueryValueEx(a.key, "s", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(buf[0], 'x');   // nothing copied
  size = sizeof(buf);
  EXPECT_EQ(RegQueryValueEx(a.key, "s", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "hello");

  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "A\\AVeryLongSubKeyName", "v", 1), ERROR_SUCCESS);
  char name[8];
  DWORD nameSize = sizeof(name);
  // An 8-byte buffer cannot hold a 19-character name. Unlike a successful call, the size reported
  // here includes the NUL.
  EXPECT_EQ(RegEnumKeyEx(a.key, 0, name, &nameSize), ERROR_MORE_DATA);
  EXPECT_EQ(nameSize, 20u);   // 19 characters and the NUL
  // A null handle and a data pointer without a size pointer are rejected before any lookup. A
  // 256-character name is refused as an invalid parameter.
  EXPECT_EQ(RegQueryValueEx(nullptr, "s", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueEx(a.key, "s", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValue(a.key, "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'n'), 0, KEY_READ, &k), ERROR_INVALID_PARAMETER);
}

// Each name is made both a sub-key and a value of Order, so the two orderings can be compared on
// the same names.
TEST(Registry, EnumerationsKeepCreationOrderAndValuesKeepTheirPlaceWhenOverwritten) {
  testing_support::TempRoot root;
  OpenKey k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Order", 0, KEY_ALL_ACCESS, &k.key, nullptr), ERROR_SUCCESS);
  for (const char* name : {"zeta", "alpha", "Mid", "beta"}) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyEx(k.key, name, 0, KEY_ALL_ACCESS, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueEx(k.key, name, REG_DWORD, &one, sizeof(one)), ERROR_SUCCESS);
  }
  const DWORD two = 2;
  // Written as "ALPHA" but matched to the existing value alpha. Its data becomes 2 while its place
  // and spelling stay.
  ASSERT_EQ(RegSetValueEx(k.key, "ALPHA", REG_DWORD, &two, sizeof(two)), ERROR_SUCCESS);
  // Sub-keys are listed by name without regard to case; values in the order written.
  EXPECT_EQ(subKeys(k.key), (std::vector<std::string>{"alpha", "beta", "Mid", "zeta"}));
  // Values are listed in the order of their first write.
  const std::vector<std::string> expected{"zeta", "alpha", "Mid", "beta"};
  EXPECT_EQ(valueNames(k.key), expected);
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Index 1 is alpha; the data holds the DWORD's bytes lowest first, {2,0,0,0}.
  ASSERT_EQ(RegEnumValue(k.key, 1, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
  // After four values, index 4 is past the end.
  EXPECT_EQ(RegEnumValue(k.key, 4, &name, &type, &data), ERROR_NO_MORE_ITEMS);

  // Deleting alpha from both lists leaves the remaining names in their former relative order.
  ASSERT_EQ(RegDeleteKey(k.key, "alpha"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(k.key, "alpha"), ERROR_SUCCESS);
  EXPECT_EQ(subKeys(k.key), (std::vector<std::string>{"beta", "Mid", "zeta"}));
  EXPECT_EQ(valueNames(k.key), (std::vector<std::string>{"zeta", "Mid", "beta"}));

  // The whole listings give what the index calls give, in the same order.
  std::vector<std::string> listed;
  // The whole-list calls must agree with the index calls in both content and order.
  ASSERT_EQ(registry::listSubKeys(k.key, &listed), ERROR_SUCCESS);
  EXPECT_EQ(listed, subKeys(k.key));
  std::vector<registry::Value> values;
  ASSERT_EQ(registry::listValues(k.key, &values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].name, "Mid");
  EXPECT_EQ(values[1].type, REG_DWORD);
  EXPECT_EQ(values[1].data, std::string("\1\0\0\0", 4));
  // k is still open on Order. After the tree is deleted, listings through k fail with
  // ERROR_KEY_DELETED instead of returning empty lists.
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, "Order"), ERROR_SUCCESS);
  EXPECT_EQ(registry::listSubKeys(k.key, &listed), ERROR_KEY_DELETED);
  EXPECT_EQ(registry::listValues(k.key, &values), ERROR_KEY_DELETED);
}

TEST(Registry, TreesAreReadAndWrittenWhole) {
  testing_support::TempRoot root;
  // Tree\b is never named, yet readTree lists it, so writeKeys creates missing parents. One call
  // may also span several roots.
  const std::vector<registry::KeyWrite> writes{
      {HKEY_LOCAL_MACHINE, "Tree", {{"", REG_SZ, std::string("top\0", 4)}}},
      {HKEY_LOCAL_MACHINE, "Tree\\b\\deep", {{"n", REG_DWORD, std::string(4, '\x7')}}},
      {HKEY_LOCAL_MACHINE, "Tree\\A", {}},
      {HKEY_CURRENT_USER, "Other", {{"x", REG_BINARY, "\x01"}}},
  };
  ASSERT_EQ(registry::writeKeys(writes), ERROR_SUCCESS);
  OpenKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "tree", 0, KEY_READ, &k.key), ERROR_SUCCESS);
  std::vector<registry::TreeKey> tree;
  ASSERT_EQ(registry::readTree(k.key, &tree), ERROR_SUCCESS);
  std::vector<std::string> paths;
  for (const registry::TreeKey& node : tree) paths.push_back(node.path);
  // The opened key comes first as "", then its descendants with paths relative to it. "A" precedes
  // "b" because sub-keys sort without regard to case.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "A", "b", "b\\deep"})) << "each key before its sub-keys, in order";
  ASSERT_EQ(tree[3].values.size(), 1u);
  EXPECT_EQ(tree[3].values[0].name, "n");
  // REG_SZ data is stored exactly as given, including the explicit NUL.
  EXPECT_EQ(tree[0].values[0].data, std::string("top\0", 4));
  EXPECT_TRUE(registry::keyExists(HKEY_CURRENT_USER, "Other"));

  // A write that fails part-way leaves nothing of itself, whichever key fails.
  HKEY vol = nullptr;
  // Vol is volatile, so the first case's third write, a non-volatile child, must fail.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Vol", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &vol, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(vol);
  // In both cases the third write (index 2) fails after two writes that would succeed alone.
  // Afterwards neither New1 nor Tree\A's value v may exist, so the whole list is undone.
  struct Case {
    const char* what;
    std::vector<registry::KeyWrite> writes;
    LONG code;
    std::size_t failed;
  } cases[] = {
      {"a non-volatile key below a volatile one",
       {{HKEY_LOCAL_MACHINE, "New1", {}}, {HKEY_LOCAL_MACHINE, "Tree\\A", {{"v", REG_SZ, "x"}}},
        {HKEY_LOCAL_MACHINE, "Vol\\Child", {}}},
       ERROR_CHILD_MUST_BE_VOLATILE, 2},
      {"a name too long",
       {{HKEY_LOCAL_MACHINE, "New1", {}}, {HKEY_LOCAL_MACHINE, "Tree\\A", {{"v", REG_SZ, "x"}}},
        {HKEY_LOCAL_MACHINE, std::string(256, 'n'), {}}},
       ERROR_INVALID_PARAMETER, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Preset to 99 so the test sees writeKeys set the failing index.
    std::size_t failed = 99;
    EXPECT_EQ(registry::writeKeys(c.writes, &failed), c.code);
    EXPECT_EQ(failed, c.failed);
    EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "New1"));
    std::string v;
    EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "Tree\\A", "v", &v), ERROR_FILE_NOT_FOUND);
  }
}

TEST(Registry, SubKeysSortAsUpperCaseNames) {
  // Compared as upper case: "_" (0x5F) comes after every letter, digits before.
  testing_support::TempRoot root;
  OpenKey k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Sorted", 0, KEY_ALL_ACCESS, &k.key, nullptr), ERROR_SUCCESS);
  for (const char* name : {"_under", "b", "Z", "A", "9"}) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyEx(k.key, name, 0, KEY_ALL_ACCESS, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  // Compared as lower case, "_under" (0x5F) would come before "a" (0x61). It comes last here, so
  // the comparison upper-cases both names.
  EXPECT_EQ(subKeys(k.key), (std::vector<std::string>{"9", "A", "b", "Z", "_under"}));
}

TEST(Registry, DeletingKeys) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "T\\A\\B", "v", 1), ERROR_SUCCESS);
  OpenKey b;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "T\\A\\B", 0, KEY_READ, &b.key), ERROR_SUCCESS);
  // A key with a sub-key cannot be deleted with RegDeleteKey, and neither can a root. deleteTree
  // removes the whole branch.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "T\\A"), ERROR_ACCESS_DENIED);   // has a sub-key
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "T\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);       // a root stays
  ASSERT_EQ(registry::deleteTree(HKEY_LOCAL_MACHINE, "T"), ERROR_SUCCESS);
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "T\\A\\B"));
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "T"));
  // A handle to a deleted key fails, also after the path is created again.
  DWORD v = 0;
  EXPECT_EQ(RegQueryValueEx(b.key, "v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "T\\A\\B", "v", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(b.key, "v", REG_DWORD, &v, sizeof(v)), ERROR_KEY_DELETED);
}

TEST(Registry, VolatileKeysDisappearOnReboot) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "Base", "kept", 1), ERROR_SUCCESS);
  HKEY vol = nullptr;
  DWORD disposition = 0;
  // Keys created on the way (Tmp) take the option as well.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Base\\Tmp\\Vol", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &vol, &disposition),
            ERROR_SUCCESS);
  // Reported as new because Base\Tmp\Vol did not exist.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  HKEY child = nullptr;
  // Under a volatile key only volatile children may be created.
  EXPECT_EQ(RegCreateKeyEx(vol, "Stable", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(RegCreateKeyEx(vol, "AlsoVol", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &child, nullptr), ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(vol);
  // Opening an existing key ignores the volatile option.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Base\\Tmp\\Vol", 0, KEY_ALL_ACCESS, &vol, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(vol);

  // Afterwards Base\Tmp is gone, because it was created volatile on the way to Vol, while Base and
  // its value kept remain.
  ASSERT_EQ(registry::reboot(), ERROR_SUCCESS);
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "Base\\Tmp"));
  DWORD kept = 0;
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "Base", "kept", &kept), ERROR_SUCCESS);
}

TEST(Registry, EachHostRootHasItsOwnStore) {
  std::string first;
  {
    testing_support::TempRoot a;
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "K", "v", "a"), ERROR_SUCCESS);
    first = a.path().string();
    // A second TempRoot switches the process to a new store, so K from the first root is not
    // visible. When the scope ends, the first root's directory has been removed.
    testing_support::TempRoot b;   // the process moves to another machine
    EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "K"));
  }
  EXPECT_FALSE(fs::exists(first));
}

// Reads, opens and listings of a fresh root report nothing found without creating any of the four
// store files. Only the first write creates the store.
TEST(Registry, ReadsOfAFreshRootCreateNoStoreAndTheFirstWriteDoes) {
  testing_support::TempRoot root;
  std::string v;
  HKEY k = nullptr;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "v", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(registry::keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE"));
  // Enumerating a root handle when no store exists yields an empty list, not an error.
  EXPECT_TRUE(subKeys(HKEY_LOCAL_MACHINE).empty());
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db.changes"})
    EXPECT_FALSE(fs::exists(root.path() / name)) << name;

  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "v", "written"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(hostroot::registryFile()));
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, "written");
  EXPECT_EQ(subKeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{"SOFTWARE"});
}

TEST(Registry, CorruptOrUnopenableStoreGivesAClearErrorNamingTheFile) {
  testing_support::TempRoot root;
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    LONG expected;
    const char* reason;
  } cases[] = {
      {"garbage", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); }, ERROR_BADDB,
       "file is not a database"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, ERROR_CANTOPEN, "unable to open"},
      {"foreign database",
       [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       ERROR_BADDB, "not a registry database"},
      {"damaged pages",
       [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         // Unlike the foreign database, this file carries an application_id and a keys table. Its
         // 397 rows (ids 4 to 400) fill several pages, and the second 4096-byte page is then
         // overwritten.
         sqlite3_exec(db,
                      "PRAGMA application_id=1364346183; CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER,"
                      " name TEXT, volatile INTEGER); WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i+1 FROM n"
                      " WHERE i < 400) INSERT INTO keys SELECT i, 3, 'key' || i, 0 FROM n",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         f << std::string(4096, 'x');
       },
       ERROR_BADDB, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = hostroot::registryFile();
    // Removes what the previous case left, including the directory of the "directory" case.
    fs::remove_all(file);
    c.make(file);
    std::string v;
    EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "K", "v", &v), c.expected);
    EXPECT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "K", "v", "x"), c.expected);
    const std::string error = registry::lastStoreError();
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A repaired file is used again.
  fs::remove_all(hostroot::registryFile());
  // Once the bad file is gone, a write builds a working store again, so an earlier failure does
  // not stick.
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "K", "v", "ok"), ERROR_SUCCESS);
  std::string v;
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "K", "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, "ok");
}

TEST(Registry, ThreadsOfOneProcessShareTheStoreSafely) {
  testing_support::TempRoot root;
  constexpr int kThreads = 4, kValues = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes and reads back 100 names of its own under one key. The total must be 400
    // with no failed call.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
        if (registry::setDword(HKEY_CURRENT_USER, "Threads", name, static_cast<DWORD>(i)) != ERROR_SUCCESS) ++failures;
        DWORD back = 0;
        if (registry::getDword(HKEY_CURRENT_USER, "Threads", name, &back) != ERROR_SUCCESS || back != static_cast<DWORD>(i))
          ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  OpenKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Threads", 0, KEY_READ, &k.key), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(k.key).size(), static_cast<size_t>(kThreads * kValues));
}

// Eight processes write 500 values each at the same time; none is lost.
TEST(Registry, ConcurrentWritersFromManyProcessesLoseNothing) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, "Shared", "start", 0), ERROR_SUCCESS);
  constexpr int kProcesses = 8;
  constexpr int kValues = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
        if (registry::setDword(HKEY_LOCAL_MACHINE, "Shared", name, static_cast<DWORD>(i)) != ERROR_SUCCESS) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  OpenKey k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_READ, &k.key), ERROR_SUCCESS);
  EXPECT_EQ(valueNames(k.key).size(), static_cast<size_t>(kProcesses * kValues + 1));
  DWORD v = 0;
  // p7v499 is the last value written by the last child.
  EXPECT_EQ(registry::getDword(HKEY_LOCAL_MACHINE, "Shared", "p7v499", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 499u);
}

// The store and SQLite's journal files are created readable by this user
// only, also in a root that did not exist yet; a root that belongs to another
// user is refused with a message naming it.
TEST(Registry, StoreFilesArePrivateAndAForeignRootIsRefused) {
  // The directory name carries the pid and is removed first, so a run never sees files left by
  // another run. The QUL_ROOT set below points into a directory that does not exist yet.
  const fs::path parent = fs::temp_directory_path() / ("qulreg-private-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  const fs::path fresh = parent / "root";
  ::setenv("QUL_ROOT", fresh.c_str(), 1);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods", "UpdatePassword", "secret"),
            ERROR_SUCCESS);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // Returns 01000 when stat fails, a value outside the 0777 mask, so a missing file never
    // matches 0600 or 0700.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000u;
  };
  // The root directory created by the write is 0700. Each store file, including SQLite's -wal and
  // -shm and the .changes file, is 0600.
  EXPECT_EQ(mode(fresh), 0700u);
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db.changes"})
    EXPECT_EQ(mode(fresh / name), 0600u) << name;

  // Running as root, the test hands a fresh directory to another uid. Otherwise it points at "/",
  // which another user owns.
  if (::geteuid() == 0) {
    const fs::path theirs = parent / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ::setenv("QUL_ROOT", theirs.c_str(), 1);
  } else {
    ::setenv("QUL_ROOT", "/", 1);   // the root user's
  }
  std::string v;
  // The read is refused with ERROR_ACCESS_DENIED, the error names the owner, and no store file is
  // created in that root.
  EXPECT_EQ(registry::getString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON\\Ods", "UpdatePassword", &v),
            ERROR_ACCESS_DENIED);
  EXPECT_NE(registry::lastStoreError().find("belongs to user"), std::string::npos) << registry::lastStoreError();
  EXPECT_FALSE(fs::exists(hostroot::registryFile()));
  ::unsetenv("QUL_ROOT");
  // Also removes the root the test created, since TempRoot does not manage it here.
  fs::remove_all(parent);
}
