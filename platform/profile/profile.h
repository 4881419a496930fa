// The profile-file calls: INI-form text files ("[section]" lines followed by
// "key=value" lines) read and written with the Windows rules.
//
// - Section and key names compare without regard to ASCII case.
// - A line whose first non-blank character is ';' is a comment. A line whose
//   first non-blank character is '[' starts a section; its name runs to the
//   ']' (or the end of the line), blanks around it trimmed.
// - Blanks around the '=' are trimmed, so are blanks at either end of the
//   line. A value enclosed in one pair of matching quotes (" or ') is read
//   without them. Nothing after a value counts as a comment.
// - A line without '=' is no key: reads do not see it, writes keep it.
// - Of duplicate sections the first is the one read; of duplicate keys in it
//   the first wins. Section names are listed once each, in file order.
// - A missing (or unreadable) file reads as empty: the default is returned.
// - Files larger than kMaxFileBytes are not read (ERROR_FILE_TOO_LARGE).
//
// Paths are ordinary file paths (for example hostroot::windowsDir() / "win.ini").
// Lines end in "\n" or "\r\n"; a write keeps the file's line ending and gives a
// new file "\r\n", as the files these calls serve are Windows files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/win32.h"

namespace qul {

using UINT = std::uint32_t;

// The value of `key` in `section`, or `defaultValue` (null: "") with its
// trailing blanks removed, into `buffer` of `size` characters. Returns the
// characters copied without the terminating NUL; a value too long for the
// buffer is cut and the result is size - 1.
// A null `section` lists the section names, a null `key` the key names of the
// section: each name with its NUL and one more NUL after the last. A list too
// long for the buffer ends in a cut name and two NULs and the result is size - 2.
// Last error: ERROR_SUCCESS when found, ERROR_FILE_NOT_FOUND when the default
// was used, ERROR_MORE_DATA when cut, ERROR_FILE_TOO_LARGE.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const std::filesystem::path& file);

// The value as an integer: leading blanks, an optional sign, then decimal
// digits up to the first other character ("12ab" is 12, "abc" is 0). A missing
// key gives `defaultValue`. A negative value comes back as its 32-bit pattern.
UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const std::filesystem::path& file);

// The section names, as GetPrivateProfileString with a null section.
DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const std::filesystem::path& file);

// Sets `key` of `section` to `value`, creating the file, the section and the
// key as needed; the first occurrence of the key in the first section of that
// name is replaced in place. A null `value` deletes the key (every line of it
// in that section); a null `key` deletes the section (every section of that
// name) with all its lines. Names and values with line breaks, keys with '='
// and section names with ']' cannot be read back as written and are refused
// (ERROR_INVALID_PARAMETER). The file is replaced atomically (a temporary
// file renamed over it); writers in other threads and processes take turns.
// A missing folder is not created (ERROR_PATH_NOT_FOUND).
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const std::filesystem::path& file);

namespace profile {

constexpr std::size_t kMaxFileBytes = 16u << 20;

// One line of a profile file as the rules above read it.
struct ProfileLine {
  enum class Kind { other, header, entry } kind = Kind::other;   // other: blank, comment, no '='
  std::string name;    // the section name of a header, the key of an entry
  std::string value;   // the value of an entry, quotes removed
};
ProfileLine parseLine(std::string_view raw);

// One profile file read once, for callers that ask many questions of it; the
// same rules as the calls above.
class ProfileFile {
 public:
  // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (also for a folder or an unreadable
  // file) or ERROR_FILE_TOO_LARGE; the contents are empty unless read.
  DWORD load(const std::filesystem::path& path);
  void parse(std::string_view text);

  // The value (quotes removed), or nothing when the section or key is missing.
  std::optional<std::string> getString(std::string_view section, std::string_view key) const;
  // As GetPrivateProfileInt.
  UINT getInt(std::string_view section, std::string_view key, int defaultValue) const;
  // The section names whose whole entry fits in a name list of `listBytes`
  // bytes (each name with its NUL, and the closing NUL).
  std::vector<std::string> sectionNames(std::size_t listBytes = SIZE_MAX) const;
  // The key names of the section, each once, in file order.
  std::vector<std::string> keyNames(std::string_view section) const;
  // The raw lines of the section (without their line ends), from the line
  // after its header to the next header; nothing when the section is missing.
  std::optional<std::vector<std::string>> sectionLines(std::string_view section) const;

 private:
  static constexpr std::size_t npos = SIZE_MAX;
  // Index of the first header named `section`, or npos.
  std::size_t findSection(std::string_view section) const;
  // Index of the next header after `header`, or the line count.
  std::size_t sectionEnd(std::size_t header) const;

  std::vector<std::string> raw_;
  std::vector<ProfileLine> lines_;
  std::unordered_map<std::string, std::size_t> firstHeader_;   // lower-cased name -> first header
};

// The raw lines of one section of a file (see ProfileFile::sectionLines),
// for readers that take a section's lines as they stand.
std::optional<std::vector<std::string>> readSectionLines(const std::filesystem::path& file, std::string_view section);

}  // namespace profile
}  // namespace qul
