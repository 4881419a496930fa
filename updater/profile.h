// Reading an INI-form text file the way the Windows profile functions and the
// updater's own section reader do. The file is read once, whole; files larger
// than kMaxProfileBytes are refused so a hostile server cannot exhaust memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qul::updater {

constexpr std::size_t kMaxProfileBytes = 16u << 20;

class ProfileFile {
 public:
  enum class LoadResult { ok, notFound, tooLarge };
  LoadResult load(const std::filesystem::path& path);

  // As GetPrivateProfileString: the first key of the first section of that
  // name (both without regard to case), blanks trimmed, one pair of enclosing
  // quotes removed, cut to `maxChars`. Empty when missing.
  std::optional<std::string> getString(const std::string& section, const std::string& key,
                                       std::size_t maxChars = 259) const;
  // As GetPrivateProfileSectionNames into a buffer of `bufferSize` bytes: the
  // names (duplicates, compared without case, once) that fit with their NULs.
  std::vector<std::string> sectionNames(std::size_t bufferSize = 16000) const;
  // The lines of a section as key/value pairs: from the line after its header
  // to the next non-empty line that starts with "["; empty lines are skipped,
  // each line is split at its first "=", lines without "=" are ignored.
  // Empty optional when the section does not exist.
  std::optional<std::vector<std::pair<std::string, std::string>>> sectionLines(const std::string& section) const;

 private:
  std::vector<std::string> lines_;
  // Upper-cased section name -> index of its first header line.
  std::map<std::string, std::size_t> headers_;
};

}  // namespace qul::updater
