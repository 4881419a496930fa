// The version file (CVersionInfo): the "System" header, the "Installation
// Files" and "No Check" lists and the file groups, one per directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/win32.h"
#include "updater/update_log.h"

namespace qul::profile {
class ProfileFile;
}

namespace qul::updater {

// One line of a file group: dir\name=stamp;filetime;size;checksum.
struct FileEntry {
  std::string directory;   // "root" when the key has no directory
  std::string name;
  std::string stamp;
  std::string fileTime;    // decimal FILETIME, "0" for none
  std::string size;        // decimal byte count
  std::string checksum;    // empty for "No Check" files
};

// Whether an entry's directory and name stay inside the folder they are
// downloaded to: no absolute path, no ".." or "." step, no drive letter or
// other ":", no control character, a non-empty name.
bool isSafeEntryPath(const std::string& directory, const std::string& name);

class CVersionInfo {
 public:
  explicit CVersionInfo(UpdateLog& log) : log_(log) {}

  // Reads the version file; false (logged) when it is missing or its header
  // or installation list is bad.
  bool Init(const std::filesystem::path& path);
  // The same for a file's text already read (`loaded` is the read's result:
  // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or ERROR_FILE_TOO_LARGE).
  bool InitFromText(std::string_view text, DWORD loaded);

  // Why Init failed (its log line).
  const std::string& error() const { return error_; }
  const std::string& os() const { return os_; }
  const std::string& model() const { return model_; }
  const std::string& updateCmd() const { return updateCmd_; }
  // Every file entry, in file order.
  const std::vector<FileEntry>& files() const { return files_; }
  // The entry of group `directory` (its upper-cased name) called `name`
  // (without case); null when there is none.
  const FileEntry* find(const std::string& directory, const std::string& name) const;
  // Listed in "Installation Files": always downloaded.
  bool isForced(const FileEntry& entry) const;
  // Listed in "No Check" with a number that is not 0.
  bool isNoCheck(const std::string& name) const;

 private:
  bool readSection(const profile::ProfileFile& profile, const std::string& section);
  void addEntry(const std::string& section, const std::string& key, const std::string& value);

  void indexLists(const std::vector<std::pair<std::string, std::string>>& installationFiles,
                  const std::vector<std::pair<std::string, std::string>>& noCheck);

  // The directories a forced file name is listed for ("Installation Files").
  struct ForcedName {
    bool anyDirectory = false;                  // a key without "\\"
    std::unordered_set<std::string> directories;   // upper-cased
  };

  bool failWith(const std::string& message);

  UpdateLog& log_;
  std::string error_;
  std::string os_;
  std::string model_;
  std::string updateCmd_;
  // Both lists are looked up once per entry, so they are kept by upper-cased
  // name: a large version file is read in time linear in its size.
  std::unordered_map<std::string, ForcedName> forced_;
  std::unordered_set<std::string> noCheck_;
  std::vector<FileEntry> files_;
  // Group key (the upper-cased section name) -> upper-cased name -> index into files_.
  std::map<std::string, std::map<std::string, size_t>> groups_;
};

// The result of comparing an installed and a new version file.
struct FileSelection {
  std::vector<FileEntry> files;   // in file order
  std::uint64_t totalSize = 0;
};

// Picks the files to download from `fresh`: every entry of the root or the
// chosen language (except the version file itself) that is forced, new, or
// whose stamp or file time differs from the installed one. `cancelled`, when
// given, is asked every kSelectionCancelStride entries; once it answers true
// the selection stops and comes back empty.
constexpr std::size_t kSelectionCancelStride = 2048;
FileSelection selectFiles(const CVersionInfo& installed, const CVersionInfo& fresh,
                          const std::string& versionFileName, const std::string& language, UpdateLog& log,
                          const std::function<bool()>& cancelled = {});

}  // namespace qul::updater
