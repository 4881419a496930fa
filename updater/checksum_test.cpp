/*
 * Checks the checksum text against zlib's crc32 run on the same bytes and against a Python
 * zlib.crc32 child process, both formatted with "%8x", over files written into a fresh temporary
 * folder per test; a separate test checks checksumsMatch's trimming and case rules.
 */
#include "updater/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qul::updater {
namespace {

namespace fs = std::filesystem;

class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the array must be writable; a null result fails the
    // test before any file is written.
    char tmpl[] = "/tmp/qulcrc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
  }
  // Python's zlib.crc32 of the file, formatted as "%8x".
  static std::string pythonChecksum(const fs::path& p) {
    // The path arrives as sys.argv[1] and print uses end='' so the output is the bare eight
    // characters, comparable byte for byte.
    std::string cmd = "python3 -c \"import sys,zlib; print('%8x' % zlib.crc32(open(sys.argv[1],'rb').read()), end='')\" '" +
                      p.string() + "'";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "popen failed";
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    return std::string(buf, n);
  }
  fs::path dir_;
};

TEST_F(ChecksumTest, PadsWithSpacesLikePrintf8x) {
  std::string big(5000, '\0');
  // 5000 bytes take three reads in fdChecksum (2048, 2048 and 904), so this case carries the CRC
  // across blocks.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  struct Case {
    const char* name;
    std::string data;
    const char* expected;   // null: only compared with zlib and Python
  } cases[] = {
      {"empty", "", "       0"},
      {"four-digits", "x20172", "    435b"},
      {"one-digit", "y47630467", "       a"},
      {"eight-digits", "123456789", "cbf43926"},
      {"several-blocks", big, nullptr},
  };
  for (const auto& c : cases) {
    fs::path p = write(c.name, c.data);
    std::string got = fileChecksum(p);
    uLong z = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(c.data.data()),
                    static_cast<uInt>(c.data.size()));
    EXPECT_EQ(got, formatChecksum(static_cast<std::uint32_t>(z))) << c.name;
    EXPECT_EQ(got, pythonChecksum(p)) << c.name;
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // Every result, padded or not, is exactly eight characters.
    EXPECT_EQ(got.size(), 8u) << c.name;
  }
}

TEST_F(ChecksumTest, MissingFileGivesTheChecksumOfNoData) {
  EXPECT_EQ(fileChecksum(dir_ / "nothing-here"), "       0");
  // A directory is not a regular file, so it too yields the no-data text.
  EXPECT_EQ(fileChecksum(dir_), "       0");
}

TEST(ChecksumCompare, TrimsSpacesAndIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"    435b", "435B", true}, {"cbf43926 ", " CBF43926", true}, {"       0", "0", true},
      {"435b", "435c", false},  {"", "       0", false},         {"43 5b", "435b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumsMatch(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qul::updater
