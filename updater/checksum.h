// The checksum of a downloaded file: its CRC-32 (IEEE 802.3, reflected
// polynomial 0xEDB88320, initial value all ones, final complement) written
// with "%8x", so short values are padded with spaces on the left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qul::updater {

// "%8x" of `crc`.
std::string formatChecksum(std::uint32_t crc);
// The checksum text of a file. The size comes from the directory entry and the
// file is read in blocks of 2048 bytes until that many bytes are in; a missing
// or empty file, or a read that ends early, gives the checksum of no data
// ("       0").
std::string fileChecksum(const std::filesystem::path& path);
// The same for a file already open for reading (read from its start).
std::string fdChecksum(int fd);
// Compares two checksum texts after trimming spaces at both ends, ignoring case.
bool checksumsMatch(std::string_view a, std::string_view b);

}  // namespace qul::updater
