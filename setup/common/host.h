// Services shared by the installation helpers: host paths they may touch,
// registry walks, starting programs as WinExec does, and the profile-file
// calls they make.
#pragma once

#include <cstdarg>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win32.h"
#include "platform/registry/registry.h"

namespace qul::setup {

// ---- paths ----------------------------------------------------------------

// The host path of a Windows or host path when it lies inside the host root;
// nothing otherwise (the helpers never write outside the machine they set up).
std::optional<std::filesystem::path> rootPath(std::string_view path);
// `dir` joined with `name` by one separator, whatever `dir` ends with.
std::string joinPath(std::string_view dir, std::string_view name);
// Whether two Windows or host paths name the same file (without regard to case).
bool samePath(std::string_view a, std::string_view b);
// Whether the base name of a path (after its last "\\" or "/") equals `name` without regard to case.
bool baseNameIs(std::string_view path, std::string_view name);
bool equalsNoCase(std::string_view a, std::string_view b);
// printf-style formatting into a string.
std::string formatV(const char* format, va_list args);
bool containsNoCase(std::string_view text, std::string_view part);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool fileExists(std::string_view path);

// Deletes a file inside the root; FALSE with ERROR_ACCESS_DENIED for one outside.
BOOL deleteFileInRoot(std::string_view path);

// ---- registry -------------------------------------------------------------

// Names of the sub-keys of root\path, read before anything is deleted.
std::vector<std::string> subKeyNames(HKEY root, std::string_view path);
// Names of the values of root\path.
std::vector<std::string> valueNames(HKEY root, std::string_view path);
// A string value (REG_SZ or REG_EXPAND_SZ) of at most `maxBytes` bytes with its NUL.
LONG readString(HKEY root, std::string_view path, std::string_view name, std::string* out,
                DWORD maxBytes = 4096);
// Deletes the values of root\path whose names name `file` (samePath), or
// are its bare file name;
// the last registry result (ERROR_FILE_NOT_FOUND when none matched).
LONG deleteValuesForFile(HKEY root, std::string_view path, std::string_view file);

// ---- programs -------------------------------------------------------------

constexpr int SW_SHOWNORMAL = 1;
// Starts a command line and does not wait: a value above 31 on success,
// otherwise 0 (out of resources), 2 (file not found), 3 (path not found) or
// 11 (not a program), as WinExec answers.
unsigned WinExec(const std::string& commandLine, int show);

// ---- profile files (INI form) ---------------------------------------------

// GetPrivateProfileString: at most maxChars characters of the value, `def`
// when the key is missing.
std::string profileString(std::string_view section, std::string_view key, std::string_view def,
                          DWORD maxChars, std::string_view file);
BOOL writeProfileString(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view file);
// Whether any section of a profile file has the key.
bool profileHasKey(std::string_view file, std::string_view key);

}  // namespace qul::setup
