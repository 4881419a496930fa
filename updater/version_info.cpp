/*
 * Reads a version file's profile text into a CVersionInfo and compares two of them to choose what
 * to download. Init reads the file within the profile size limit and hands the text and the read
 * result to InitFromText. InitFromText takes the System header, indexes the Installation Files and
 * No Check lists, then reads every other section through readSection and addEntry. Entries go into
 * files_ in file order, and groups_ maps each upper-cased section and name to an index there,
 * which find uses. selectFiles walks the new file's entries and looks each up in the installed
 * one.
 */
#include "updater/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/profile/profile.h"
#include "updater/download_root.h"
#include "updater/text.h"

namespace qul::updater {

namespace {

bool isNamed(const std::string& section, const char* name) { return equalsNoCase(section, name); }

// The "System" values are read into 260-character buffers.
constexpr std::size_t kMaxSystemValue = 259;
// Section names are listed into a 16 000-byte buffer.
constexpr std::size_t kSectionNameList = 16000;

std::string systemValue(const profile::ProfileFile& file, const char* key) {
  // A missing key gives an empty string, which InitFromText treats as a missing OS or MODEL;
  // longer values are cut to 259 characters.
  return file.getString("System", key).value_or("").substr(0, kMaxSystemValue);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The lines of a section as key/value pairs: empty lines are skipped, each
// line is split at its first "=", lines without "=" are ignored. Nothing when
// the section does not exist.
std::optional<Entries> sectionEntries(const profile::ProfileFile& file, const std::string& section) {
  auto lines = file.sectionLines(section);
  if (!lines) return std::nullopt;
  Entries entries;
  for (const auto& line : *lines) {
    std::string_view t = trimBlanks(line);
    size_t eq = t.find('=');
    // Blank lines and lines without "=", such as "; a comment", are dropped; a key can still come
    // out empty, as for "=x".
    if (t.empty() || eq == std::string_view::npos) continue;
    entries.emplace_back(std::string(trimBlanks(t.substr(0, eq))), std::string(trimBlanks(t.substr(eq + 1))));
  }
  return entries;
}

// The whole file: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (missing, a folder or
// unreadable) or ERROR_FILE_TOO_LARGE beyond the profile files' limit.
DWORD readVersionFileText(const std::filesystem::path& path, std::string* text) {
  text->clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat check below then refuses as
  // not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ERROR_FILE_NOT_FOUND;
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  // The stat size is checked up front and the running total again in the loop, so a file that
  // grows while it is read still cannot pass kMaxFileBytes.
  if (static_cast<std::uint64_t>(st.st_size) > profile::kMaxFileBytes) return ERROR_FILE_TOO_LARGE;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_FILE_NOT_FOUND;
    if (n == 0) return ERROR_SUCCESS;
    if (text->size() + static_cast<size_t>(n) > profile::kMaxFileBytes) return ERROR_FILE_TOO_LARGE;
    text->append(buffer, static_cast<size_t>(n));
  }
}

std::uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Input with no leading digits gives 0; a leading number is kept, so "12abc" gives 12.
  return end == text.c_str() ? 0 : v;
}

}  // namespace

bool isSafeEntryPath(const std::string& directory, const std::string& name) {
  auto safeComponent = [](const std::string& c) {
    // The colon rule refuses drive letters such as "C:"; "." and ".." steps, control bytes and DEL
    // are refused too.
    if (c == "." || c == "..") return false;
    for (unsigned char ch : c) {
      if (ch < 0x20 || ch == ':' || ch == 0x7F) return false;
    }
    return true;
  };
  if (directory.find_first_of("\\/") != std::string::npos || !safeComponent(directory)) return false;
  if (name.empty() || name.front() == '\\' || name.front() == '/') return false;
  // The name may hold sub-directories split at either slash; an empty piece, as in a doubled or
  // trailing slash, is refused.
  for (const auto& c : split(name, "\\/")) {
    if (c.empty() || !safeComponent(c)) return false;
  }
  return true;
}

bool CVersionInfo::Init(const std::filesystem::path& path) {
  std::string text;
  DWORD loaded = readVersionFileText(path, &text);
  return InitFromText(text, loaded);
}

bool CVersionInfo::failWith(const std::string& message) {
  error_ = message;
  log_.write(message);
  return false;
}

bool CVersionInfo::InitFromText(std::string_view text, DWORD loaded) {
  profile::ProfileFile profile;
  // The text is parsed only after a successful read; the too-large case is tested first so that
  // its own message reaches error() and the log.
  if (loaded == ERROR_SUCCESS) profile.parse(text);
  if (loaded == ERROR_FILE_TOO_LARGE) return failWith("CVersionInfo::Init() error: File too large");
  if (loaded != ERROR_SUCCESS) return failWith("CVersionInfo::Init() error: File not found");
  os_ = systemValue(profile, "OS");
  if (os_.empty()) {
    return failWith("CVersionInfo::Init() error: Bad header info, incorrect or missing OS information");
  }
  log_.write("OS = " + os_);
  model_ = systemValue(profile, "MODEL");
  if (model_.empty()) {
    return failWith("CVersionInfo::Init() error: Bad header info, incorrect or missing MODEL information");
  }
  log_.write("MODEL = " + model_);
  updateCmd_ = systemValue(profile, "UpdateCmd");
  if (!updateCmd_.empty()) log_.write("UPDATECMD = " + updateCmd_);

  auto install = sectionEntries(profile, "Installation Files");
  if (!install || install->empty()) {
    return failWith(
        "CVersionInfo::Init() error: Bad header info, incorrect or missing INSTALLATION FILES information");
  }
  // Both lists are indexed before any group section is read, because addEntry calls isNoCheck
  // while storing checksums; a missing No Check section counts as empty.
  indexLists(*install, sectionEntries(profile, "No Check").value_or(Entries{}));

  // readSection's false for an unreadable section is only logged and does not fail Init.
  for (const auto& section : profile.sectionNames(kSectionNameList)) {
    if (isNamed(section, "System") || isNamed(section, "Installation Files") || isNamed(section, "No Check")) {
      continue;
    }
    readSection(profile, section);
  }
  return true;
}

void CVersionInfo::indexLists(const Entries& installationFiles, const Entries& noCheck) {
  for (const auto& [key, value] : installationFiles) {
    ForcedName& f = forced_[toUpper(value)];
    // The key's part before its first backslash limits the force to that directory:
    // "DEU\2=driver.dll" forces DRIVER.DLL only in DEU, while "1=setup.exe" forces it everywhere.
    size_t slash = key.find('\\');
    if (slash == std::string::npos) {
      f.anyDirectory = true;
    } else {
      f.directories.insert(toUpper(key.substr(0, slash)));
    }
  }
  for (const auto& [key, value] : noCheck) {
    // A line counts when its value parses as a non-zero integer, so "1" adds the name and "0" or
    // "x" do not; entries are only ever added, so a later zero line removes nothing.
    if (std::atoi(value.c_str()) != 0) noCheck_.insert(toUpper(key));
  }
}

bool CVersionInfo::readSection(const profile::ProfileFile& profile, const std::string& section) {
  char text[512];
  auto lines = sectionEntries(profile, section);
  if (!lines) {
    std::snprintf(text, sizeof text, "CVersionInfo::Init() - Unable to retrieve section %s", section.c_str());
    log_.write(text);
    return false;
  }
  if (lines->empty()) {
    std::snprintf(text, sizeof text, "CVersionInfo::Init() - Section %s has no files", section.c_str());
    log_.write(text);
    return true;
  }
  std::snprintf(text, sizeof text, "CVersionInfo::Init() - Retrieving section %s.  %d files", section.c_str(),
                static_cast<int>(lines->size()));
  log_.write(text);
  for (const auto& [key, value] : *lines) addEntry(section, key, value);
  return true;
}

void CVersionInfo::addEntry(const std::string& section, const std::string& key, const std::string& value) {
  FileEntry e;
  // The key splits at its first backslash only: "ROOT\sub\a.txt" gives directory ROOT and name
  // "sub\a.txt", while a leading backslash or none gives "root".
  size_t slash = key.find('\\');
  if (slash == std::string::npos) {
    e.directory = "root";
    e.name = key;
  } else {
    e.directory = slash == 0 ? "root" : key.substr(0, slash);
    e.name = key.substr(slash + 1);
  }
  // Unsafe keys are dropped before anything is stored, so files_ and groups_ hold only entries
  // that stay inside the download folder.
  if (!isSafeEntryPath(e.directory, e.name)) {
    log_.write("CVersionInfo::Init() warning:  Unsafe file entry refused: \"" + key + "\"");
    return;
  }
  // stamp;filetime;size;checksum
  auto fields = split(value, ";");
  if (fields.size() > 4) {   // the checksum is everything after the third ";"
    size_t third = 0;
    // Finds where the fourth field starts: for "1;0;5;a;b" the positions after each ";" are 2, 4
    // and 6, so the checksum is "a;b".
    for (int i = 0; i < 3; ++i) third = value.find(';', third) + 1;
    fields.resize(3);
    fields.push_back(value.substr(third));
  }
  if (fields.size() < 4) log_.write("CVersionInfo::Init() warning:  Bad file entry.");
  if (fields.size() > 0) e.stamp = fields[0];
  if (fields.size() > 1) e.fileTime = fields[1];
  if (fields.size() > 2) e.size = fields[2];
  if (fields.size() > 3 && !isNoCheck(e.name)) e.checksum = fields[3];
  // A group is the section the entry stands in; lookups name it by a file's
  // directory, so an entry without one under [FRA] is not found in ROOT.
  groups_[toUpper(section)][toUpper(e.name)] = files_.size();
  files_.push_back(std::move(e));
}

const FileEntry* CVersionInfo::find(const std::string& directory, const std::string& name) const {
  auto g = groups_.find(toUpper(directory));
  if (g == groups_.end()) return nullptr;
  auto f = g->second.find(toUpper(name));
  return f == g->second.end() ? nullptr : &files_[f->second];
}

bool CVersionInfo::isForced(const FileEntry& entry) const {
  auto f = forced_.find(toUpper(entry.name));
  if (f == forced_.end()) return false;
  // A name listed without a directory matches in every directory; otherwise the entry's
  // upper-cased directory must be one of those listed.
  return f->second.anyDirectory || f->second.directories.count(toUpper(entry.directory)) != 0;
}

bool CVersionInfo::isNoCheck(const std::string& name) const { return noCheck_.count(toUpper(name)) != 0; }

FileSelection selectFiles(const CVersionInfo& installed, const CVersionInfo& fresh,
                          const std::string& versionFileName, const std::string& language, UpdateLog& log,
                          const std::function<bool()>& cancelled) {
  FileSelection sel;
  size_t seen = 0;
  for (const auto& e : fresh.files()) {
    // seen only counts while a callback is given, so polls come at entries 2048, 4096 and so on; a
    // true answer discards the partial selection.
    if (cancelled && ++seen % kSelectionCancelStride == 0 && cancelled()) {
      log.write("File selection cancelled by user");
      return FileSelection{};
    }
    if (equalsNoCase(e.name, versionFileName)) continue;
    if (!(equalsNoCase(e.directory, "ROOT") || e.directory.empty() || equalsNoCase(e.directory, language))) {
      continue;
    }
    const FileEntry* old = installed.find(e.directory, e.name);
    // Size and checksum are not compared. The lookup uses the directory as the group name, so an
    // entry without a directory is looked for in the installed ROOT group.
    bool changed = old == nullptr || old->stamp != e.stamp || old->fileTime != e.fileTime;
    if (!fresh.isForced(e) && !changed) continue;
    sel.totalSize += parseSize(e.size);
    sel.files.push_back(e);
  }
  char text[128];
  std::snprintf(text, sizeof text, "%d file selected for download out of %d total files.",
                static_cast<int>(sel.files.size()), static_cast<int>(fresh.files().size()));
  log.write(text);
  return sel;
}

}  // namespace qul::updater
