// WinInit.Ini in the Windows directory: file operations that the system
// carries out at its next start, listed as lines of its "[Rename]" section.
// A line "NUL=path" deletes the file; "target=source" moves source to target.
//
// The file is read by the profile-file rules (platform/profile). Several
// programs of an installation add lines (the registration tool, the
// installation helpers), so every change takes the lock that profile-file
// writes in the Windows directory take, and replaces the file as a whole: a
// reader never sees a half written file, and nothing already scheduled is lost.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::wininit {

// The file: the Windows directory's "WinInit.Ini", or the name it already has
// there in another case.
std::filesystem::path winInitPath();

// Adds the line target + "=" + source + "\r\n" to the "[Rename]" section,
// directly after the section's own line, so that the newest line comes first.
// The section line is the first "[Rename]" header as the profile-file rules
// see it (normally "[Rename]\r\n"; any case, blanks around the name, a bare
// "\n"). When the file has no such section, "[Rename]\r\n" and the line are
// appended at its end (after a line break when the file's last line has none).
// The file is created when missing.
// Returns ERROR_SUCCESS; ERROR_INVALID_PARAMETER for a name with a line break
// (it would add lines of its own); or the Win32 code of why the file could not
// be read or written (then it is unchanged).
DWORD addRenameLine(const std::string& target, const std::string& source);

// Schedules `path` for deletion at the next start: the line "NUL=" + path.
DWORD scheduleDeleteAtRestart(const std::string& path);

// The text `content` with the line added, as addRenameLine writes it.
std::string withRenameLine(const std::string& content, const std::string& line);

// One line of the "[Rename]" sections: target ("NUL" to delete) and source.
struct RenameLine {
  std::string target;
  std::string source;
};
// The entries of the "[Rename]" section, in order, as the profile-file rules
// read them (the first section of that name; comments and lines without "="
// left out).
std::vector<RenameLine> pendingRenames();

// Carries out the "[Rename]" section as the system does when it starts: each
// entry in order, NUL=path deleting the file, target=source moving it; then the
// file is renamed to "wininit.bak" in the same folder. Lines that fail are
// skipped. Returns the number of lines carried out; `failed` (when given)
// counts the others.
int runPendingRenames(int* failed = nullptr);

}  // namespace qul::wininit
