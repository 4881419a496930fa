// Test support for the installation helpers: a host root built by the test,
// a snapshot of everything in it (files and registry) to compare after a
// step with the root the test expects, and the helpers' exports.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/win32.h"
#include "platform/library/library.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace setup_test {

namespace fs = std::filesystem;

// Everything the machine holds: "file <path>" (content), "dir <path>",
// "key <root>\\<path>", "value <root>\\<path> : <name>" (type and data).
// Paths are relative to the host root; run/, dev/ and the registry file are left out.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot();
// The differences between the root the test expects and the one there is,
// one line each ("missing", "unexpected", "differs"); empty when equal.
std::string diff(const Snapshot& expected, const Snapshot& actual);

// Keys of snapshots, for editing an expected snapshot.
std::string fileKey(const fs::path& hostPath);
std::string dirKey(const fs::path& hostPath);
std::string keyKey(qul::HKEY root, const std::string& path);
std::string valueKey(qul::HKEY root, const std::string& path, const std::string& name);
// The snapshot text of a string value.
std::string stringData(const std::string& value);
// Removes a key and everything below it from a snapshot.
void eraseKeyTree(Snapshot* s, qul::HKEY root, const std::string& path);
// Removes every entry starting with `prefix`.
void erasePrefix(Snapshot* s, const std::string& prefix);

void writeFile(const fs::path& p, const std::string& text);
std::string readFile(const fs::path& p);
// A shell script the platform can start as a program.
void writeScript(const fs::path& p, const std::string& body);
void setString(qul::HKEY root, const std::string& path, const std::string& name, const std::string& value);
void setDword(qul::HKEY root, const std::string& path, const std::string& name, qul::DWORD value);
void setBinary(qul::HKEY root, const std::string& path, const std::string& name, qul::DWORD type,
               const std::string& bytes);
void createKey(qul::HKEY root, const std::string& path);

// The lines the debugger has received so far.
std::string debuggerOutput();
// Waits (bounded) until a file exists and is not empty; its content.
std::string waitForFile(const fs::path& p);

// A helper library loaded by path from the build, as the installers load it.
class HelperLibrary {
 public:
  explicit HelperLibrary(const std::string& fileName);
  ~HelperLibrary();
  HelperLibrary(const HelperLibrary&) = delete;
  HelperLibrary& operator=(const HelperLibrary&) = delete;
  template <typename Fn>
  Fn get(const char* name) const {
    return reinterpret_cast<Fn>(qul::GetProcAddress(module_, name));
  }

 private:
  qul::HMODULE module_ = nullptr;
};

}  // namespace setup_test
