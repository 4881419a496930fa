/*
 * Reads and writes INI-form profile files under the Windows profile-call rules. Reads go through
 * ProfileFile: load reads the whole file up to kMaxFileBytes, and parse splits it into raw lines,
 * classifies each with parseLine and indexes the first header of each lower-cased name. The
 * getters then scan from that header to the next one. The exported calls copy results into caller
 * buffers with copyString or copyList and report status through SetLastError. Writes do not use
 * ProfileFile: under a FolderLock on the file's folder they read the text, edit its raw lines with
 * editLines, rejoin them with the file's own line end and replace the file through a temporary
 * copy and a rename.
 */
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/base/ascii.h"

namespace qul {
namespace profile {

namespace {

namespace fs = std::filesystem;

// Blanks trimmed from lines, names and values; '\n' never reaches here because splitLines cuts on
// it.
constexpr std::string_view kBlanks = " \t\r";

// An empty or all-blank input gives an empty view; otherwise the view runs from the first to the
// last non-blank character, so "  a b \r" gives "a b".
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Strips one pair of matching outer quotes only: "'x'" gives "x", while "\"x" and "\"x'" stay as
// they are. A lone quote is kept because the size must be at least 2.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

// Lines split at "\n", each without its "\r"; a final line end makes no empty line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass takes one line and jumps past its '\n'. For "a\r\nb" the lines are "a" and "b"; for
  // "a\n" the loop stops once start reaches the size, so no empty last line is added.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads the whole file; ERROR_FILE_NOT_FOUND for a missing path or one that is
// no regular file.
DWORD readFile(const fs::path& path, std::string* text) {
  // Clearing first means every failure leaves the text empty, which load then parses as an empty
  // profile.
  text->clear();
  std::error_code ec;
  // is_regular_file is false for a folder as well as for a missing path, and the error_code form
  // keeps it from throwing.
  if (!fs::is_regular_file(path, ec)) return ERROR_FILE_NOT_FOUND;
  auto size = fs::file_size(path, ec);
  if (ec) return ERROR_FILE_NOT_FOUND;
  // Checking the size before reading keeps an oversized file from being pulled into memory at all.
  if (size > kMaxFileBytes) return ERROR_FILE_TOO_LARGE;
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, so access denied is reported when errno is zero.
  if (!in) return errno != 0 ? win32FromErrno(errno) : ERROR_ACCESS_DENIED;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text->size() > kMaxFileBytes) {   // grew while being read
    text->clear();
    return ERROR_FILE_TOO_LARGE;
  }
  return ERROR_SUCCESS;
}

// Decimal digits after an optional sign; larger magnitudes stay at the 32-bit maximum.
UINT parseInt(std::string_view v) {
  size_t i = 0;
  bool negative = false;
  // The sign is optional and only '-' makes the result negative, so "+12x" reads 12.
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  std::uint64_t value = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(v[i] - '0');
    // Clamping after every digit keeps the 64-bit accumulator from overflowing on long digit runs;
    // "99999999999" stays at 0xFFFFFFFF.
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
  }
  UINT magnitude = static_cast<UINT>(value);
  // Unsigned negation gives the 32-bit two's-complement pattern, so "-3" returns 0xFFFFFFFD.
  return negative ? 0u - magnitude : magnitude;
}

}  // namespace

// A line that is neither a header nor has an '=' comes back as Kind::other with an empty name and
// value. A header without ']' takes the rest of the line as its name, so "[ab" names "ab".
// Anything after ']' is ignored.
ProfileLine parseLine(std::string_view raw) {
  ProfileLine line;
  std::string_view t = trim(raw);
  if (t.empty() || t.front() == ';') return line;
  if (t.front() == '[') {
    size_t close = t.find(']');
    line.kind = ProfileLine::Kind::header;
    line.name = trim(close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1));
    return line;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return line;
  line.kind = ProfileLine::Kind::entry;
  line.name = trim(t.substr(0, eq));
  // Only the first '=' splits, so "a=b=c" has key "a" and value "b=c". The value is trimmed before
  // it is unquoted, so quotes keep the blanks inside them.
  line.value = unquote(trim(t.substr(eq + 1)));
  return line;
}

// The status from readFile is passed on, but parse runs regardless, so a failed load leaves an
// empty profile rather than the previous contents.
DWORD ProfileFile::load(const std::filesystem::path& path) {
  std::string text;
  DWORD rc = readFile(path, &text);
  parse(text);
  return rc;
}

void ProfileFile::parse(std::string_view text) {
  // Raw lines are kept beside the parsed ones so that sectionLines can return them untouched; both
  // vectors share indices.
  raw_ = splitLines(text);
  lines_.clear();
  lines_.reserve(raw_.size());
  firstHeader_.clear();
  for (size_t i = 0; i < raw_.size(); ++i) {
    lines_.push_back(parseLine(raw_[i]));
    // emplace does not overwrite, so the map keeps the index of the first header of each
    // case-folded name. Later duplicates stay in lines_, but findSection never returns them.
    if (lines_.back().kind == ProfileLine::Kind::header) firstHeader_.emplace(ascii::lower(lines_.back().name), i);
  }
}

std::size_t ProfileFile::findSection(std::string_view section) const {
  auto it = firstHeader_.find(ascii::lower(section));
  return it == firstHeader_.end() ? npos : it->second;
}

// Scans forward from the header; a header on the last line gives lines_.size(), an empty range.
std::size_t ProfileFile::sectionEnd(std::size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != ProfileLine::Kind::header) ++i;
  return i;
}

std::optional<std::string> ProfileFile::getString(std::string_view section, std::string_view key) const {
  size_t header = findSection(section);
  if (header == npos) return std::nullopt;
  // Returns at the first matching entry, so of duplicate keys the first wins.
  for (size_t i = header + 1, end = sectionEnd(header); i < end; ++i) {
    if (lines_[i].kind == ProfileLine::Kind::entry && ascii::equalsNoCase(lines_[i].name, key)) return lines_[i].value;
  }
  return std::nullopt;
}

UINT ProfileFile::getInt(std::string_view section, std::string_view key, int defaultValue) const {
  auto value = getString(section, key);
  // A missing key gives the default's bit pattern unchanged, so -1 gives 0xFFFFFFFF. A present but
  // empty value parses to 0 instead.
  return value ? parseInt(*value) : static_cast<UINT>(defaultValue);
}

std::vector<std::string> ProfileFile::sectionNames(std::size_t listBytes) const {
  std::vector<std::string> names;
  std::size_t used = 1;   // the list's closing NUL
  for (size_t i = 0; i < lines_.size(); ++i) {
    // A header counts only if it is the first of its name. This drops later duplicates regardless
    // of case while keeping file order and the first spelling.
    if (lines_[i].kind != ProfileLine::Kind::header || findSection(lines_[i].name) != i) continue;
    // Written so that listBytes - used cannot wrap. With listBytes 12, "Printer" needs 8 bytes and
    // used becomes 9; "other" then needs 6 but only 3 remain, so the list stops there.
    if (listBytes < used || listBytes - used < lines_[i].name.size() + 1) break;
    used += lines_[i].name.size() + 1;
    names.push_back(lines_[i].name);
  }
  return names;
}

std::vector<std::string> ProfileFile::keyNames(std::string_view section) const {
  std::vector<std::string> names;
  size_t header = findSection(section);
  if (header == npos) return names;
  for (size_t i = header + 1, end = sectionEnd(header); i < end; ++i) {
    if (lines_[i].kind != ProfileLine::Kind::entry) continue;
    bool seen = false;
    // Compares with every name collected so far, so a key repeated in another case is listed once,
    // in its first spelling and position.
    for (const auto& n : names) seen = seen || ascii::equalsNoCase(n, lines_[i].name);
    if (!seen) names.push_back(lines_[i].name);
  }
  return names;
}

std::optional<std::vector<std::string>> ProfileFile::sectionLines(std::string_view section) const {
  size_t header = findSection(section);
  if (header == npos) return std::nullopt;
  // header + 1 never exceeds sectionEnd(header), so the range is valid and may be empty.
  auto first = raw_.begin() + static_cast<std::ptrdiff_t>(header + 1);
  return std::vector<std::string>(first, raw_.begin() + static_cast<std::ptrdiff_t>(sectionEnd(header)));
}

// The load status is dropped: a missing or unreadable file parses as empty and so yields nothing,
// just as a missing section does.
std::optional<std::vector<std::string>> readSectionLines(const std::filesystem::path& file, std::string_view section) {
  ProfileFile profile;
  profile.load(file);
  return profile.sectionLines(section);
}

}  // namespace profile

namespace {

namespace fs = std::filesystem;
using profile::ProfileFile;

// Copies `text` into the caller's buffer, cut to fit with its NUL.
DWORD copyString(std::string_view text, char* buffer, DWORD size) {
  // A null or zero-size buffer receives nothing and the result is 0. Otherwise at most size - 1
  // characters fit before the NUL: "Quillon 300" into 5 bytes gives "Quil" and 4, which the caller
  // compares with the text length to detect a cut.
  if (buffer == nullptr || size == 0) return 0;
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

// Copies names as a list: each with its NUL, one more NUL at the end. A list
// too long ends in a cut name and two NULs and gives size - 2.
DWORD copyList(const std::vector<std::string>& names, char* buffer, DWORD size, bool* cut) {
  *cut = false;
  if (buffer == nullptr || size == 0) return 0;
  // With one byte there is room only for a single NUL, so any names count as cut.
  if (size < 2) {
    buffer[0] = '\0';
    *cut = !names.empty();
    return 0;
  }
  DWORD pos = 0;
  for (const auto& name : names) {
    // size - 1 - pos leaves room for the list's closing NUL. With size 12 and Printer, other:
    // Printer takes 8 bytes (pos 8); other needs 6 but only 3 fit, so n is 2 and "ot" is copied.
    // Bytes 10 and 11 become NUL and 10 is returned.
    if (name.size() + 1 > static_cast<std::size_t>(size - 1 - pos)) {
      DWORD n = size - 2 - pos;
      std::memcpy(buffer + pos, name.data(), n);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      *cut = true;
      return size - 2;
    }
    std::memcpy(buffer + pos, name.data(), name.size());
    pos += static_cast<DWORD>(name.size());
    buffer[pos++] = '\0';
  }
  // The closing NUL. pos is at most size - 1 here, because each copied name left room for it.
  buffer[pos] = '\0';
  if (pos == 0) buffer[1] = '\0';   // an empty list is two NULs as well
  return pos;
}

// A null default counts as "". Only trailing spaces and tabs go; leading ones stay.
std::string_view withoutTrailingBlanks(const char* text) {
  std::string_view s = text ? text : "";
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Exclusive use of a folder's profile files across threads and processes for
// one read-modify-write, taken on the folder itself so no lock file is left
// behind. Waits at most kLockWait.
class FolderLock {
 public:
  // O_DIRECTORY accepts only a directory, and an empty parent path means the current folder.
  // O_CLOEXEC keeps child processes from inheriting the descriptor and, with it, the lock.
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(1);
    // flock locks belong to the open file description, so each FolderLock's own open conflicts
    // with others in the same process as well as in other processes. LOCK_NB lets the loop poll
    // against the deadline instead of blocking without limit.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = win32FromErrno(errno);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = ERROR_BUSY;
        return;
      }
      std::this_thread::sleep_for(pause);
      // The back-off doubles from 1 ms and caps at 20 ms: 1, 2, 4, 8, 16, 20, 20 and so on.
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    error_ = ERROR_SUCCESS;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);   // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  DWORD error() const { return error_; }

 private:
  static constexpr auto kLockWait = std::chrono::seconds(10);
  int fd_ = -1;
  // Starts as a failure, so error() reports success only after the lock was taken.
  DWORD error_ = ERROR_GEN_FAILURE;
};

// Writes `text` to a temporary file beside `file` and renames it over it.
DWORD replaceFile(const fs::path& file, const std::string& text) {
  // The temporary name sits in the same folder, hidden by a leading dot, so the rename stays
  // within one file system and swaps the file in one step. mkstemp fills in the six X's and
  // creates the file exclusively.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return win32FromErrno(errno);
  struct stat st {};
  mode_t mode;
  // An existing file's permission bits are carried over; a new file gets 0666 less the umask. The
  // umask can only be read by setting it, so it is set back at once.
  if (::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  DWORD rc = ERROR_SUCCESS;
  size_t done = 0;
  while (rc == ERROR_SUCCESS && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a short write just advances done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = n < 0 ? win32FromErrno(errno) : ERROR_WRITE_FAULT;
    else done += static_cast<size_t>(n);
  }
  // fchmod is needed because mkstemp creates the file with owner-only access. fsync puts the
  // contents on disk before the rename makes them visible under the file's name.
  if (rc == ERROR_SUCCESS && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) rc = win32FromErrno(errno);
  if (::close(fd) != 0 && rc == ERROR_SUCCESS) rc = win32FromErrno(errno);
  if (rc == ERROR_SUCCESS && ::rename(tmpl.c_str(), file.c_str()) != 0) rc = win32FromErrno(errno);
  // On any failure the temporary is removed and the original file is left as it was.
  if (rc != ERROR_SUCCESS) ::unlink(tmpl.c_str());
  return rc;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The caller has already handled a null section; a null key or value means a deletion and is
// allowed. Refuses what would read back differently: a line break anywhere, a ']' in the section
// name (which would end the name early), and an '=' in the key (which would split there).
bool validWrite(const char* section, const char* key, const char* value) {
  std::string_view s = section;
  if (hasLineBreak(s) || s.find(']') != std::string_view::npos) return false;
  if (key != nullptr && (hasLineBreak(key) || std::string_view(key).find('=') != std::string_view::npos)) return false;
  return value == nullptr || !hasLineBreak(value);
}

using profile::ProfileLine;

// Each raw line is reparsed with parseLine, so writes recognise headers and keys by the same rules
// as reads, including case and surrounding blanks.
bool isSection(const std::string& line, std::string_view section) {
  ProfileLine p = profile::parseLine(line);
  return p.kind == ProfileLine::Kind::header && ascii::equalsNoCase(p.name, section);
}

bool isKey(const std::string& line, std::string_view key) {
  ProfileLine p = profile::parseLine(line);
  return p.kind == ProfileLine::Kind::entry && ascii::equalsNoCase(p.name, key);
}

bool startsSection(const std::string& line) {
  return profile::parseLine(line).kind == ProfileLine::Kind::header;
}

// Removes every section of that name with its lines.
bool deleteSection(std::vector<std::string>* lines, std::string_view section) {
  std::vector<std::string> kept;
  bool dropping = false, removed = false;
  for (auto& l : *lines) {
    // Every header switches the mode, so dropping runs from a matching header to the next header.
    // Lines before the first header are always kept. Deleting "a" from "[A] x=1 [B] y=2 [a] z=3"
    // keeps only "[B]" and "y=2".
    if (startsSection(l)) dropping = isSection(l, section);
    if (dropping) removed = true;
    else kept.push_back(std::move(l));
  }
  *lines = std::move(kept);
  // False tells the caller that nothing changed, so the file is not rewritten.
  return removed;
}

// The edit on the file's lines; false when nothing changes.
bool editLines(std::vector<std::string>* lines, std::string_view section, const char* key, const char* value) {
  if (key == nullptr) return deleteSection(lines, section);
  // The first section of that name: [header, end).
  size_t header = 0;
  while (header < lines->size() && !isSection((*lines)[header], section)) ++header;
  // A missing section is appended at the end of the file with its key. Deleting from a missing
  // section changes nothing, so no file gets created.
  if (header == lines->size()) {
    if (value == nullptr) return false;
    lines->push_back("[" + std::string(section) + "]");
    lines->push_back(std::string(key) + "=" + value);
    return true;
  }
  size_t end = header + 1;
  while (end < lines->size() && !startsSection((*lines)[end])) ++end;

  if (value == nullptr) {   // every line of the key in that section
    size_t before = lines->size();
    // remove_if works only within the section's lines and leaves other sections alone. Erasing up
    // to end rather than lines->end() keeps the lines that follow the section.
    lines->erase(std::remove_if(lines->begin() + static_cast<std::ptrdiff_t>(header + 1),
                                lines->begin() + static_cast<std::ptrdiff_t>(end),
                                [&](const std::string& l) { return isKey(l, key); }),
                 lines->begin() + static_cast<std::ptrdiff_t>(end));
    // Comparing sizes tells whether any line matched.
    return lines->size() != before;
  }
  for (size_t i = header + 1; i < end; ++i) {
    if (isKey((*lines)[i], key)) {   // the key keeps the spelling it has in the file
      (*lines)[i] = profile::parseLine((*lines)[i]).name + "=" + value;
      return true;
    }
  }
  // A new key goes after the section's last non-blank line.
  size_t at = end;
  while (at > header + 1 && (*lines)[at - 1].find_first_not_of(" \t\r") == std::string::npos) --at;
  lines->insert(lines->begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + value);
  return true;
}

}  // namespace

// Loads the file once. A too-large file is the only load failure reported as itself; every other
// failure reads as an empty profile.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const std::filesystem::path& file) {
  ProfileFile profile;
  DWORD loaded = profile.load(file);
  DWORD error = loaded == ERROR_FILE_TOO_LARGE ? ERROR_FILE_TOO_LARGE : ERROR_SUCCESS;
  DWORD copied;
  if (section == nullptr || key == nullptr) {
    bool cut = false;
    // A null key with a section lists that section's keys. The section-name list is built without
    // a limit and copyList does the cutting. A cut list reports ERROR_MORE_DATA; otherwise an
    // unread file reports ERROR_FILE_NOT_FOUND, except that ERROR_FILE_TOO_LARGE stays.
    copied = copyList(section == nullptr ? profile.sectionNames() : profile.keyNames(section), buffer, size, &cut);
    if (cut) error = ERROR_MORE_DATA;
    else if (loaded != ERROR_SUCCESS && error == ERROR_SUCCESS) error = ERROR_FILE_NOT_FOUND;
  } else {
    auto value = profile.getString(section, key);
    // Only the default loses trailing blanks; a found value was already trimmed by parseLine.
    std::string_view text = value ? std::string_view(*value) : withoutTrailingBlanks(defaultValue);
    copied = copyString(text, buffer, size);
    // ERROR_FILE_TOO_LARGE takes precedence over both the default and a cut. copied < text.size()
    // detects a cut, as with 4 of 11 characters when size is 5.
    if (error == ERROR_SUCCESS) {
      if (!value) error = ERROR_FILE_NOT_FOUND;
      else if (copied < text.size()) error = ERROR_MORE_DATA;
    }
  }
  SetLastError(error);
  return copied;
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const std::filesystem::path& file) {
  // This call has no lists, so a null name is an error and the default is returned.
  if (section == nullptr || key == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<UINT>(defaultValue);
  }
  ProfileFile profile;
  DWORD loaded = profile.load(file);
  UINT result = profile.getInt(section, key, defaultValue);
  // getInt does not say whether the key was found, so getString is asked again to pick the last
  // error.
  SetLastError(loaded == ERROR_FILE_TOO_LARGE ? loaded
               : profile.getString(section, key) ? ERROR_SUCCESS
                                                 : ERROR_FILE_NOT_FOUND);
  return result;
}

DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const std::filesystem::path& file) {
  return GetPrivateProfileString(nullptr, nullptr, nullptr, buffer, size, file);
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const std::filesystem::path& file) {
  if (section == nullptr) {
    // All three null asks to flush cached writes; every write here is already on disk.
    SetLastError(key == nullptr && value == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    return key == nullptr && value == nullptr ? TRUE_ : FALSE_;
  }
  if (!validWrite(section, key, value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  // The lock is held from before the read to after the rename, so each writer sees the others'
  // finished edits. It is released on every return when lock goes out of scope.
  FolderLock lock(file.parent_path());
  if (lock.error() != ERROR_SUCCESS) {
    SetLastError(lock.error());
    return FALSE_;
  }
  std::string text;
  // readFile reports a folder or other non-regular path as not found. A path that exists is
  // therefore refused rather than replaced by a new file.
  DWORD read = profile::readFile(file, &text);
  std::error_code ec;
  if (read == ERROR_FILE_NOT_FOUND && fs::exists(file, ec)) read = ERROR_ACCESS_DENIED;   // a folder, say
  // Only a missing file goes on, as empty text. A too-large file is refused and left unchanged.
  if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
    SetLastError(read);
    return FALSE_;
  }
  // The file's own line end; "\r\n" for a new file.
  size_t firstEnd = text.find('\n');
  // "[A]\nx=1" gives "\n" and "[A]\r\nx=1" gives "\r\n". Text with no line break, a new file
  // included, gives "\r\n".
  std::string eol = firstEnd != std::string::npos && (firstEnd == 0 || text[firstEnd - 1] != '\r') ? "\n" : "\r\n";
  std::vector<std::string> lines = profile::splitLines(text);
  // No change means no rewrite, which also keeps a deletion in a missing file from creating it.
  if (!editLines(&lines, section, key, value)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE_;
  }
  std::string out;
  // Every line, the last one included, gets the line end, so a file that lacked a final line break
  // gains one.
  for (const auto& l : lines) out.append(l).append(eol);
  DWORD rc = replaceFile(file, out);
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE_ : FALSE_;
}

}  // namespace qul
