/*
 * Computes the updater's file checksum: fileChecksum opens a path and hands the descriptor to
 * fdChecksum, which feeds the regular file's bytes from offset 0 through zlib's crc32, and
 * formatChecksum turns the 32-bit value into the "%8x" text that checksumsMatch compares loosely.
 */
#include "updater/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "updater/text.h"

namespace qul::updater {

std::string formatChecksum(std::uint32_t crc) {
  char text[16];
  // Values below 0x10000000 are right-aligned with spaces, so 0 becomes seven spaces and "0".
  std::snprintf(text, sizeof text, "%8x", static_cast<unsigned>(crc));
  return text;
}

std::string fileChecksum(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return formatChecksum(0);
  std::string text = fdChecksum(fd);
  ::close(fd);
  return text;
}

std::string fdChecksum(int fd) {
  const std::string noData = formatChecksum(0);
  struct stat st {};
  // A failed fstat, a directory or other non-regular file, and a zero length all give the no-data
  // text.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return noData;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> block(2048);
  std::uintmax_t done = 0;
  while (done < size) {
    auto want = static_cast<size_t>(std::min<std::uintmax_t>(block.size(), size - done));
    // pread takes the offset itself, so the descriptor's own position is neither used nor moved; a
    // read of 0 before `size` bytes counts as failure.
    ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return noData;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
    done += static_cast<std::uintmax_t>(got);
  }
  return formatChecksum(static_cast<std::uint32_t>(crc));
}

bool checksumsMatch(std::string_view a, std::string_view b) {
  return equalsNoCase(trimSpaces(a), trimSpaces(b));
}

}  // namespace qul::updater
