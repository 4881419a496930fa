// Profile files for the installation helpers: the platform's profile calls
// on Windows or host paths.
#include "platform/files/files.h"
#include "platform/profile/profile.h"
#include "setup/common/host.h"

namespace qul::setup {

// The buffer holds maxChars plus one bytes so the value can reach maxChars characters with its
// NUL; the count returned leaves out the NUL, so resizing to it trims the padding. With maxChars
// 63 the buffer is 64 bytes and the result at most 63 characters.
std::string profileString(std::string_view section, std::string_view key, std::string_view def, DWORD maxChars,
                          std::string_view file) {
  const std::string s(section), k(key), d(def);
  std::string buffer(static_cast<std::size_t>(maxChars) + 1, '\0');
  const DWORD n = GetPrivateProfileString(s.c_str(), k.c_str(), d.c_str(), buffer.data(), maxChars + 1,
                                          files::resolve(file));
  buffer.resize(n);
  return buffer;
}

BOOL writeProfileString(std::string_view section, std::string_view key, std::string_view value,
                        std::string_view file) {
  const std::string s(section), k(key), v(value);
  return WritePrivateProfileString(s.c_str(), k.c_str(), v.c_str(), files::resolve(file));
}

// Loads the whole file and asks each section in turn; a file that cannot be loaded counts as
// having no key.
bool profileHasKey(std::string_view file, std::string_view key) {
  profile::ProfileFile contents;
  if (contents.load(files::resolve(file)) != ERROR_SUCCESS) return false;
  for (const std::string& section : contents.sectionNames()) {
    if (contents.getString(section, key)) return true;
  }
  return false;
}

}  // namespace qul::setup
