// Kernel file calls with the Win32 rules the installation code relies on:
// DeleteFile, CopyFile, MoveFile, CreateDirectory, RemoveDirectory, file
// attributes, unique temporary file names and the version stamp of a library.
//
// Every call takes a Windows path ("C:\\WINDOWS\\INF\\x.inf", mapped into the
// host root) or a host path; the components of a path inside the host root
// are matched without regard to case against what exists, as Windows does.
//
// A file is in use while some open handle holds a lock on it (flock, as the
// platform's exclusive opens take); such a file cannot be deleted, moved or
// replaced (ERROR_SHARING_VIOLATION), as on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/win32.h"

namespace qul {

namespace files {
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;

// The host path for a Windows or host path (see above). Never fails: a path
// whose components do not exist keeps their spelling.
std::filesystem::path resolve(std::string_view path);
// True while another handle holds a lock on the file.
bool isInUse(const std::filesystem::path& path);
// Whether `path`, resolved and made absolute without following its last
// component, lies inside the host root (symbolic links of the folders along
// the way are followed, so a link out of the root does not count as inside).
bool insideRoot(const std::filesystem::path& path);
}  // namespace files

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

BOOL DeleteFile(std::string_view path);
// Copies a regular file; `failIfExists` refuses an existing target
// (ERROR_FILE_EXISTS). The copy is written beside the target and renamed
// over it, so a failed copy leaves the old target as it was.
BOOL CopyFile(std::string_view from, std::string_view to, BOOL failIfExists);
// Renames a file or folder; an existing target fails (ERROR_ALREADY_EXISTS).
BOOL MoveFile(std::string_view from, std::string_view to);
BOOL CreateDirectory(std::string_view path);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
BOOL RemoveDirectory(std::string_view path);
// FILE_ATTRIBUTE_DIRECTORY / READONLY / NORMAL, or INVALID_FILE_ATTRIBUTES
// with the last error set.
DWORD GetFileAttributes(std::string_view path);
// NORMAL makes the file writable for its owner; READONLY takes write access away.
BOOL SetFileAttributes(std::string_view path, DWORD attributes);
// Creates a new empty file "<prefix up to 3 chars><hex number>.TMP" in `dir`
// and returns its number (0 with the last error set on failure). With
// `unique` not 0 only the name is formed, from that number, and no file made.
DWORD GetTempFileName(std::string_view dir, std::string_view prefix, DWORD unique, std::string* name);

// The file version of a library: the two 32-bit words (major<<16|minor,
// build<<16|revision) of the fixed version record, found by its signature
// 0xFEEF04BD (little-endian) followed by the structure version and the two
// words. FALSE with ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when the file
// carries no such record, or the open error.
BOOL GetFileVersion(std::string_view path, DWORD* versionMS, DWORD* versionLS);

}  // namespace qul
