/*
 * Provides LZOpenFile, LZCopy and LZClose over POSIX files, expanding SZDD-compressed input and
 * copying any other file as it is. Opening for reading checks the header to choose between the
 * two; opening for creating makes a hidden staging file beside the target. Open files live in a
 * process-wide table under integer handles. LZCopy takes both files out, streams the data through
 * the decoder, gives the result the source's mode, flushes it and renames it over the target,
 * after which both handles are spent. An LzFile's destructor closes its descriptor and deletes any
 * staging file still present.
 */
#include "platform/lzexpand/lzexpand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/lzexpand/szdd.h"

namespace qul {

namespace {

namespace fs = std::filesystem;

// One open file of the service.
struct LzFile {
  bool forWriting = false;
  int fd = -1;
  // Reading: whether the data is compressed, and its header.
  bool compressed = false;
  szdd::Header header;
  // Permission bits taken from the source and applied to the output.
  mode_t mode = 0644;
  // Writing: the final name and the temporary name the data goes to first.
  std::string targetPath;
  std::string stagingPath;

  ~LzFile() {
    if (fd >= 0) ::close(fd);
    // stagingPath is cleared after a successful rename, so only an unfinished output is removed.
    if (!stagingPath.empty()) ::unlink(stagingPath.c_str());
  }
};

// The process's open LZ files. A copy takes its two files out of the table
// while it works, so that no other thread can use them meanwhile.
class HandleTable {
 public:
  INT add(std::unique_ptr<LzFile> file) {
    std::lock_guard lock(mutex_);
    const INT handle = next_;
    // Handles count up from 0 and wrap from INT_MAX back to 0, so they are never negative.
    next_ = next_ == INT_MAX ? 0 : next_ + 1;
    files_[handle] = std::move(file);
    return handle;
  }
  // Puts back a file taken out by a call that could not use it.
  void restore(INT handle, std::unique_ptr<LzFile> file) {
    // Ignores a null file, so LZCopy can restore both results of take even when one lookup failed.
    if (file == nullptr) return;
    std::lock_guard lock(mutex_);
    files_[handle] = std::move(file);
  }
  std::unique_ptr<LzFile> take(INT handle) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return nullptr;
    std::unique_ptr<LzFile> file = std::move(it->second);
    files_.erase(it);
    return file;
  }

 private:
  std::mutex mutex_;
  std::map<INT, std::unique_ptr<LzFile>> files_;
  INT next_ = 0;
};

HandleTable& handles() {
  static HandleTable table;
  return table;
}

std::string hostPath(const std::string& name) {
  const bool windowsPath = name.size() >= 2 && name[1] == ':';
  return windowsPath ? hostroot::fromWindowsPath(name).string() : name;
}

// Records code in the OFSTRUCT when one is given and as the last error, then returns result for
// the caller to pass on.
INT fail(INT result, DWORD code, OFSTRUCT* of) {
  if (of != nullptr) of->nErrCode = code;
  SetLastError(code);
  return result;
}

// Reads up to `size` bytes, going on after short reads; -1 on error.
ssize_t readFully(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

INT openForReading(const std::string& path, OFSTRUCT* of) {
  auto file = std::make_unique<LzFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) return fail(LZERROR_BADINHANDLE, win32FromErrno(errno), of);
  if (S_ISDIR(st.st_mode)) return fail(LZERROR_BADINHANDLE, ERROR_ACCESS_DENIED, of);
  // Set-user-ID and set-group-ID are dropped, so the expanded copy never gains them.
  file->mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);

  std::array<std::uint8_t, szdd::kHeaderSize> start{};
  // Reads at most a header's worth; a shorter file gives fewer bytes, and readHeader judges what
  // it got.
  const ssize_t got = readFully(file->fd, start.data(), start.size());
  if (got < 0) return fail(LZERROR_BADINHANDLE, win32FromErrno(errno), of);
  switch (szdd::readHeader(std::span(start.data(), static_cast<std::size_t>(got)), &file->header)) {
    case szdd::HeaderCheck::NotCompressed:
      // Uncompressed data is copied from its first byte, so the header bytes just read are
      // rewound.
      if (::lseek(file->fd, 0, SEEK_SET) != 0) return fail(LZERROR_BADINHANDLE, win32FromErrno(errno), of);
      break;
    case szdd::HeaderCheck::Truncated:
      return fail(LZERROR_READ, ERROR_BAD_FORMAT, of);
    case szdd::HeaderCheck::UnknownMode:
      return fail(LZERROR_UNKNOWNALG, ERROR_BAD_FORMAT, of);
    case szdd::HeaderCheck::Valid:
      file->compressed = true;
      break;
  }
  return handles().add(std::move(file));
}

INT openForCreating(const std::string& path, OFSTRUCT* of) {
  const fs::path target(path);
  // A name ending in a separator, such as dir/, has no file name and is refused.
  if (target.filename().empty()) return fail(LZERROR_BADINHANDLE, ERROR_INVALID_NAME, of);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The staging file sits in the target's folder, so the final rename stays on one file system:
  // out/a.exe stages as out/.a.exe.XXXXXX, with mkostemp filling in the X's.
  std::string staging = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  auto file = std::make_unique<LzFile>();
  file->forWriting = true;
  file->fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (file->fd < 0) {
    // The file itself is new, so a missing name is a missing folder.
    return fail(LZERROR_BADINHANDLE, errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32FromErrno(errno), of);
  }
  file->stagingPath = staging;
  file->targetPath = path;
  return handles().add(std::move(file));
}

bool looksLikeProgram(const std::vector<std::uint8_t>& firstBytes) {
  static constexpr std::uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  if (firstBytes.size() >= 4 && std::memcmp(firstBytes.data(), kElf, 4) == 0) return true;
  return firstBytes.size() >= 2 && firstBytes[0] == '#' && firstBytes[1] == '!';
}

// Flushes the finished data and gives the temporary file the target's name.
LONG putInPlace(LzFile& source, LzFile& target, std::uint64_t written, const std::vector<std::uint8_t>& firstBytes) {
  mode_t mode = source.mode;
  // For ELF or #! files each read bit also grants execute: 0644 becomes 0644 | (0444 >> 2) = 0755.
  if (looksLikeProgram(firstBytes)) mode |= (mode & 0444) >> 2;   // executable wherever readable
  // The data is flushed before the rename, so the target name appears only once the data is on
  // disk.
  if (::fchmod(target.fd, mode) != 0 || ::fsync(target.fd) != 0) {
    SetLastError(win32FromErrno(errno));
    return LZERROR_WRITE;
  }
  if (::rename(target.stagingPath.c_str(), target.targetPath.c_str()) != 0) {
    SetLastError(win32FromErrno(errno));
    return LZERROR_WRITE;
  }
  // Cleared so the destructor no longer deletes the file now under its final name.
  target.stagingPath.clear();
  // Make the new name itself durable.
  const fs::path folder = fs::path(target.targetPath).has_parent_path() ? fs::path(target.targetPath).parent_path()
                                                                        : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return written > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<LONG>(written);
}

LONG copyData(LzFile& source, LzFile& target) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::uint8_t> input(kChunk);
  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> firstBytes;
  szdd::Decoder decoder(source.header.expandedLength);
  std::uint64_t written = 0;
  for (;;) {
    const ssize_t got = readFully(source.fd, input.data(), input.size());
    if (got < 0) {
      SetLastError(win32FromErrno(errno));
      return LZERROR_READ;
    }
    if (got == 0) break;
    const std::span<const std::uint8_t> chunk(input.data(), static_cast<std::size_t>(got));
    const std::uint8_t* data = chunk.data();
    std::size_t size = chunk.size();
    if (source.compressed) {
      output.clear();
      if (decoder.feed(chunk, &output) != szdd::Decoder::Status::Ok) {
        SetLastError(ERROR_INVALID_DATA);
        return LZERROR_READ;
      }
      data = output.data();
      size = output.size();
    }
    // Collects at least the first four output bytes for looksLikeProgram; an empty output adds
    // nothing.
    if (firstBytes.size() < 4) firstBytes.insert(firstBytes.end(), data, data + std::min<std::size_t>(size, 4));
    if (!writeFully(target.fd, data, size)) {
      SetLastError(win32FromErrno(errno));
      return LZERROR_WRITE;
    }
    written += size;
  }
  // Compressed input that ends before the decoder is complete is refused, and the staging file
  // then goes with the target's destruction.
  if (source.compressed && !decoder.complete()) {
    SetLastError(ERROR_INVALID_DATA);
    return LZERROR_READ;
  }
  return putInPlace(source, target, written, firstBytes);
}

}  // namespace

INT LZOpenFile(const std::string& fileName, OFSTRUCT* reOpenBuff, WORD style) {
  const std::string path = hostPath(fileName);
  if (reOpenBuff != nullptr) {
    reOpenBuff->nErrCode = 0;
    reOpenBuff->szPathName = path;
  }
  if (path.empty()) return fail(LZERROR_BADINHANDLE, ERROR_FILE_NOT_FOUND, reOpenBuff);
  // style must be exactly OF_READ or OF_CREATE; anything else, including combined flags, is
  // refused.
  if (style == OF_READ) return openForReading(path, reOpenBuff);
  if (style == OF_CREATE) return openForCreating(path, reOpenBuff);
  return fail(LZERROR_BADVALUE, ERROR_INVALID_PARAMETER, reOpenBuff);
}

LONG LZCopy(INT source, INT target) {
  // Both files stay out of the table for the whole call and are destroyed when LZCopy returns,
  // closing their descriptors and, after a failed copy, deleting the staging file.
  std::unique_ptr<LzFile> in = handles().take(source);
  std::unique_ptr<LzFile> out = handles().take(target);
  const bool inUsable = in != nullptr && !in->forWriting;
  const bool outUsable = out != nullptr && out->forWriting;
  // If either file is unusable both go back; passing one readable handle as both finds nothing the
  // second time and so reports a bad output handle.
  if (!inUsable || !outUsable) {
    handles().restore(source, std::move(in));
    handles().restore(target, std::move(out));
    SetLastError(ERROR_INVALID_HANDLE);
    // A bad source is reported ahead of a bad target.
    return inUsable ? LZERROR_BADOUTHANDLE : LZERROR_BADINHANDLE;
  }
  // Both files are used up by the copy; closing their handles afterwards is
  // harmless.
  return copyData(*in, *out);
}

// Destroying the taken file closes it and discards an output never copied; an unknown handle does
// nothing.
void LZClose(INT handle) { handles().take(handle); }

}  // namespace qul
