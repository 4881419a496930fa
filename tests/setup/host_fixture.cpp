/*
 * Records the host root as one sorted map from a typed key (file, dir, link, key or value, plus
 * its path) to its contents. A test takes a snapshot, applies the changes it expects, then
 * compares that with a snapshot taken after the step. Files come from walking the host root, and
 * registry entries from walking the three roots recursively. diff lists missing, differing and
 * unexpected entries, and is empty only when both maps agree. The other helpers write files,
 * scripts and registry values, read the debugger log, wait for files and load the library under
 * test.
 */
#include "tests/setup/host_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/hostroot/hostroot.h"

namespace setup_test {

using namespace qul;

namespace {

// Only the three roots the snapshot walks are told apart; any other handle is labelled HKCR.
std::string rootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return "HKLM";
  if (root == HKEY_CURRENT_USER) return "HKCU";
  return "HKCR";
}

std::string rootRelative(const fs::path& p) { return p.lexically_relative(hostroot::root()).generic_string(); }

// String types lose one trailing NUL, so the bytes a b NUL give sz:ab, the same as stringData of
// ab. A four-byte DWORD is read little-endian, so 01 00 00 00 gives dword:1. Anything else becomes
// the type number followed by hex bytes.
std::string dataText(DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string s(data.begin(), data.end());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return "sz:" + s;
  }
  if (type == REG_DWORD && data.size() == 4) {
    return "dword:" + std::to_string(DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24);
  }
  std::string out = "type" + std::to_string(type) + ":";
  for (BYTE b : data) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// A key that cannot be opened adds nothing. The root, with an empty path, gets no key entry of its
// own. Subkey names are gathered before the key is closed and walked after it.
void dumpKey(HKEY root, const std::string& path, Snapshot* s) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  if (!path.empty()) (*s)[keyKey(root, path)] = "";
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (RegEnumValue(key, i, &name, &type, &data) != ERROR_SUCCESS) break;
    (*s)[valueKey(root, path, name)] = dataText(type, data);
  }
  std::vector<std::string> subs;
  char name[512];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyEx(key, i, name, &size) != ERROR_SUCCESS) break;
    subs.emplace_back(name);
  }
  RegCloseKey(key);
  for (const std::string& sub : subs) dumpKey(root, path.empty() ? sub : path + "\\" + sub, s);
}

}  // namespace

std::string fileKey(const fs::path& p) { return "file " + rootRelative(p); }
std::string dirKey(const fs::path& p) { return "dir " + rootRelative(p); }
std::string keyKey(HKEY root, const std::string& path) { return "key " + rootName(root) + "\\" + path; }
std::string valueKey(HKEY root, const std::string& path, const std::string& name) {
  return "value " + rootName(root) + "\\" + path + " : " + name;
}
std::string stringData(const std::string& value) { return "sz:" + value; }

// Removes a key, its values and everything below it. For path A this takes key HKLM\A, key
// HKLM\A\B and the values of both, but not key HKLM\AB, because each prefix ends in a backslash or
// the value separator.
void eraseKeyTree(Snapshot* s, HKEY root, const std::string& path) {
  const std::string key = keyKey(root, path);
  const std::string value = valueKey(root, path, "");
  for (auto it = s->begin(); it != s->end();) {
    const std::string& k = it->first;
    const bool below = k == key || k.rfind(key + "\\", 0) == 0 || k.rfind(value, 0) == 0 ||
                       k.rfind("value " + rootName(root) + "\\" + path + "\\", 0) == 0;
    it = below ? s->erase(it) : std::next(it);
  }
}

// A plain text prefix, so a path prefix also matches longer names that begin with it.
void erasePrefix(Snapshot* s, const std::string& prefix) {
  for (auto it = s->begin(); it != s->end();) it = it->first.rfind(prefix, 0) == 0 ? s->erase(it) : std::next(it);
}

Snapshot snapshot() {
  Snapshot s;
  const fs::path root = hostroot::root();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = rootRelative(it->path());
    // The registry store and the run and dev folders are skipped; registry contents come from
    // dumpKey instead.
    if (rel == "run" || rel == "dev" || rel.rfind("registry.db", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Checked before is_directory, so a link is recorded by its target and not walked into.
    if (it->is_symlink()) {
      s["link " + rel] = fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      s[dirKey(it->path())] = "";
    } else {
      s[fileKey(it->path())] = readFile(it->path());
    }
  }
  for (HKEY r : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) dumpKey(r, "", &s);
  return s;
}

std::string diff(const Snapshot& expected, const Snapshot& actual) {
  std::string out;
  // Long values are cut to 200 characters in the report only; the comparison uses them whole.
  auto shorten = [](const std::string& v) { return v.size() > 200 ? v.substr(0, 200) + "..." : v; };
  for (const auto& [k, v] : expected) {
    auto it = actual.find(k);
    if (it == actual.end()) {
      out += "missing " + k + "\n";
    } else if (it->second != v) {
      out += "differs " + k + "\n  expected: " + shorten(v) + "\n  actual:   " + shorten(it->second) + "\n";
    }
  }
  for (const auto& [k, v] : actual) {
    if (!expected.count(k)) out += "unexpected " + k + " = " + shorten(v) + "\n";
  }
  return out;
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeScript(const fs::path& p, const std::string& body) {
  writeFile(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An ASSERT inside a void helper ends only the helper on failure. The test is marked failed but
// goes on.
void setString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(registry::setString(root, path, name, value), ERROR_SUCCESS) << path;
}

void setDword(HKEY root, const std::string& path, const std::string& name, DWORD value) {
  ASSERT_EQ(registry::setDword(root, path, name, value), ERROR_SUCCESS) << path;
}

void setBinary(HKEY root, const std::string& path, const std::string& name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(root, path, 0, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, name, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  RegCloseKey(key);
}

void createKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(root, path, 0, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string debuggerOutput() { return readFile(debuggerLogPath()); }

std::string waitForFile(const fs::path& p) {
  // The file comes from a program started without waiting; it has a few seconds.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::file_size(p, ec) > 0 && !ec) return readFile(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Loads from the build folder and throws with the loader's error text on failure, so no test runs
// with a null module.
HelperLibrary::HelperLibrary(const std::string& fileName) {
  module_ = LoadLibrary((testing_support::binDir() / fileName).string());
  if (module_ == nullptr) throw std::runtime_error("cannot load " + fileName + ": " + lastLoadError());
}

HelperLibrary::~HelperLibrary() { FreeLibrary(module_); }

}  // namespace setup_test
