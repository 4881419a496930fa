#include "updater/checksum.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "updater/text.h"

namespace qul::updater {

std::string formatChecksum(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%8x", static_cast<unsigned>(crc));
  return text;
}

std::string fileChecksum(const std::filesystem::path& path) {
  const std::string noData = formatChecksum(0);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return noData;
  std::ifstream in(path, std::ios::binary);
  if (!in) return noData;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> block(2048);
  std::uintmax_t done = 0;
  while (done < size) {
    auto want = static_cast<std::streamsize>(std::min<std::uintmax_t>(block.size(), size - done));
    in.read(block.data(), want);
    std::streamsize got = in.gcount();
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
