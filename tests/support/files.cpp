/*
 * Reads a file's raw bytes into one string; an unopenable file gives an empty string.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace testing_support {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
