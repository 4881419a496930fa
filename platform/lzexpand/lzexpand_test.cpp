// The SZDD expander and the LZ file service: a fixture built by hand, files
// compressed by an independent compressor (the "mscompress" program, when it
// is installed), and damaged files, which must never leave a target behind.
#include "platform/lzexpand/lzexpand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lzexpand/szdd.h"
#include "platform/process/process.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Expands to "abababab   1234564564" (21 bytes). It exercises every rule of
// the format: literals, a reference overlapping the bytes it produces
// (position 0xFF0, length 6), a reference into the ring's initial spaces
// (position 0x000, length 3), and a reference across the ring's end after the
// write position wrapped from 0xFFF to 0x000 (position 0xFFE, length 4).
const Bytes kHandFixture = {
    0x53, 0x5A, 0x44, 0x44, 0x88, 0xF0, 0x27, 0x33,   // magic
    'A',  't',                                        // mode, last character of the name
    0x15, 0x00, 0x00, 0x00,                           // 21 bytes expanded
    0xF3,                                             // flags, lowest bit first: 1 1 0 0 1 1 1 1
    'a',  'b',                                        //   literals at 0xFF0, 0xFF1
    0xF0, 0xF3,                                       //   0xFF0 length 3 + 3: "ababab"
    0x00, 0x00,                                       //   0x000 length 0 + 3: three spaces
    '1',  '2',  '3',  '4',                            //   literals at 0xFFB..0xFFE
    0x03,                                             // flags: 1 1 0 (the group ends with the file)
    '5',  '6',                                        //   literals at 0xFFF and, wrapped, 0x000
    0xFE, 0xF1,                                       //   0xFFE length 1 + 3: "4564"
};
const std::string kHandExpanded = "abababab   1234564564";

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

Bytes repetitiveData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out;
  const std::string words[] = {"quillon ", "tarn ", "adapter ", "\r\n", "    ", "0123456789"};
  while (out.size() < size) {
    if (random() % 5 == 0) {
      out.push_back(static_cast<std::uint8_t>(random()));
    } else {
      const std::string& w = words[random() % 6];
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  out.resize(size);
  return out;
}

Bytes randomData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Files in the target folder other than `except` (leftovers of a failed copy).
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class LzService : public ::testing::Test {
 protected:
  testing_support::TempRoot root_;
  fs::path in_ = root_.path() / "in";
  fs::path out_ = root_.path() / "out";

  void SetUp() override {
    fs::create_directories(in_);
    fs::create_directories(out_);
  }

  // Copies `source` to `target` as a caller of the service does; returns LZCopy's result
  // (or the failed open's result).
  static LONG copy(const fs::path& source, const fs::path& target) {
    OFSTRUCT ofIn, ofOut;
    const INT in = LZOpenFile(source.string(), &ofIn, OF_READ);
    if (in < 0) return in;
    const INT out = LZOpenFile(target.string(), &ofOut, OF_CREATE);
    if (out < 0) {
      LZClose(in);
      return out;
    }
    const LONG result = LZCopy(in, out);
    LZClose(in);
    LZClose(out);
    return result;
  }
};

// The compressor under test, when installed; empty otherwise.
std::string compressorPath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / "mscompress";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Compresses `data` with the independent compressor; returns the compressed file.
Bytes compressIndependently(const fs::path& work, const Bytes& data) {
  const fs::path plain = work / "data.bin";
  spit(plain, data);
  EXPECT_EQ(testing_support::runToEnd("", ArgvToCommandLine({compressorPath(), plain.string()})), 0u);
  const std::string packed = slurp(work / "data.bin_");
  fs::remove(plain);
  fs::remove(work / "data.bin_");
  return bytesOf(packed);
}

}  // namespace

TEST(Szdd, HandBuiltFixtureExpandsByEveryRuleOfTheFormat) {
  Bytes out;
  ASSERT_TRUE(szdd::expand(kHandFixture, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), kHandExpanded);
  szdd::Header header;
  ASSERT_EQ(szdd::readHeader(kHandFixture, &header), szdd::HeaderCheck::Valid);
  EXPECT_EQ(header.missingChar, 't');
  EXPECT_EQ(header.expandedLength, 21u);
}

TEST(Szdd, StreamFedByteByByteGivesTheSameResult) {
  szdd::Decoder decoder(21);
  Bytes out;
  for (std::size_t i = szdd::kHeaderSize; i < kHandFixture.size(); ++i) {
    ASSERT_EQ(decoder.feed(std::span(&kHandFixture[i], 1), &out), szdd::Decoder::Status::Ok);
  }
  EXPECT_TRUE(decoder.complete());
  EXPECT_EQ(std::string(out.begin(), out.end()), kHandExpanded);
}

TEST(Szdd, EveryTruncationAndLengthMismatchIsRefused) {
  for (std::size_t cut = 4; cut < kHandFixture.size(); ++cut) {
    Bytes out;
    EXPECT_FALSE(szdd::expand(std::span(kHandFixture.data(), cut), &out)) << "cut at " << cut;
  }
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case damaged[] = {
      {"declared one byte longer", 10, 0x16},
      {"declared one byte shorter", 10, 0x14},
      {"declared empty", 10, 0x00},
      {"declared 4 GiB", 13, 0xFF},
      {"unknown mode", 8, 'B'},
  };
  for (const Case& c : damaged) {
    Bytes file = kHandFixture;
    file[c.offset] = c.value;
    Bytes out;
    EXPECT_FALSE(szdd::expand(file, &out)) << c.what;
  }
  // Data after the last item describes more than the header declares.
  Bytes longer = kHandFixture;
  longer.insert(longer.end(), {0x01, 'x'});
  Bytes out;
  EXPECT_FALSE(szdd::expand(longer, &out));
}

TEST(Szdd, HeaderClassification) {
  szdd::Header h;
  EXPECT_EQ(szdd::readHeader(bytesOf(""), &h), szdd::HeaderCheck::NotCompressed);
  EXPECT_EQ(szdd::readHeader(bytesOf("SZD"), &h), szdd::HeaderCheck::NotCompressed);   // too short to tell
  EXPECT_EQ(szdd::readHeader(bytesOf("MZ\x90\x00 plain program"), &h), szdd::HeaderCheck::NotCompressed);
  EXPECT_EQ(szdd::readHeader(bytesOf("SZDD plain text"), &h), szdd::HeaderCheck::NotCompressed);
  EXPECT_EQ(szdd::readHeader(std::span(kHandFixture.data(), 4), &h), szdd::HeaderCheck::Truncated);
  EXPECT_EQ(szdd::readHeader(std::span(kHandFixture.data(), 13), &h), szdd::HeaderCheck::Truncated);
}

TEST_F(LzService, ExpandsTheHandFixtureAndCopiesPlainFilesUnchanged) {
  spit(in_ / "hand.tx_", kHandFixture);
  EXPECT_EQ(copy(in_ / "hand.tx_", out_ / "hand.txt"), 21);
  EXPECT_EQ(slurp(out_ / "hand.txt"), kHandExpanded);

  const Bytes plain = randomData(200000, 7);   // larger than one read chunk
  spit(in_ / "plain.bin", plain);
  EXPECT_EQ(copy(in_ / "plain.bin", out_ / "plain.bin"), 200000);
  EXPECT_EQ(bytesOf(slurp(out_ / "plain.bin")), plain);

  spit(in_ / "empty", {});
  EXPECT_EQ(copy(in_ / "empty", out_ / "empty"), 0);
  EXPECT_TRUE(fs::exists(out_ / "empty"));
}

TEST_F(LzService, DamagedCompressedFilesLeaveNoTargetAndKeepAnOlderOne) {
  struct Case {
    const char* what;
    Bytes file;
    LONG result;
  };
  Bytes cutHeader(kHandFixture.begin(), kHandFixture.begin() + 10);
  Bytes cutData(kHandFixture.begin(), kHandFixture.end() - 3);
  Bytes headerOnly(kHandFixture.begin(), kHandFixture.begin() + 14);
  Bytes modeB = kHandFixture;
  modeB[8] = 'B';
  Bytes overlong = kHandFixture;
  overlong[10] = 0x10;
  const Case cases[] = {
      {"header cut short", cutHeader, LZERROR_READ},
      {"data cut short", cutData, LZERROR_READ},
      {"header only", headerOnly, LZERROR_READ},
      {"unknown mode", modeB, LZERROR_UNKNOWNALG},
      {"more data than declared", overlong, LZERROR_READ},
  };
  for (const Case& c : cases) {
    spit(in_ / "bad.dl_", c.file);
    EXPECT_EQ(copy(in_ / "bad.dl_", out_ / "new.dll"), c.result) << c.what;
    EXPECT_EQ(filesIn(out_), std::vector<std::string>{}) << c.what;

    // An installed file of the same name stays as it was.
    spit(out_ / "old.dll", bytesOf("the installed version"));
    EXPECT_EQ(copy(in_ / "bad.dl_", out_ / "old.dll"), c.result) << c.what;
    EXPECT_EQ(slurp(out_ / "old.dll"), "the installed version") << c.what;
    EXPECT_EQ(filesIn(out_), std::vector<std::string>{"old.dll"}) << c.what;
    fs::remove(out_ / "old.dll");
  }
}

TEST_F(LzService, ExpandedProgramsBecomeExecutableAndDataKeepsItsMode) {
  const Bytes script = bytesOf("#!/bin/sh\nexit 0\n");
  // A compressed copy of the script, written as literals only.
  Bytes packed(szdd::kMagic.begin(), szdd::kMagic.end());
  packed.insert(packed.end(), {'A', 0, static_cast<std::uint8_t>(script.size()), 0, 0, 0});
  for (std::size_t i = 0; i < script.size(); i += 8) {
    packed.push_back(0xFF);
    packed.insert(packed.end(), script.begin() + i, script.begin() + std::min(i + 8, script.size()));
  }
  spit(in_ / "tool_", packed);
  ::chmod((in_ / "tool_").c_str(), 0644);
  ASSERT_EQ(copy(in_ / "tool_", out_ / "tool"), static_cast<LONG>(script.size()));
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  spit(in_ / "help.hl_", kHandFixture);
  ::chmod((in_ / "help.hl_").c_str(), 0640);
  ASSERT_EQ(copy(in_ / "help.hl_", out_ / "help.hlp"), 21);
  ASSERT_EQ(::stat((out_ / "help.hlp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LzService, OpenAndCopyFailuresAreReported) {
  OFSTRUCT of;
  EXPECT_EQ(LZOpenFile((in_ / "missing").string(), &of, OF_READ), LZERROR_BADINHANDLE);
  EXPECT_EQ(of.nErrCode, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(LZOpenFile((root_.path() / "no-such-folder" / "x").string(), &of, OF_CREATE), LZERROR_BADINHANDLE);
  EXPECT_EQ(of.nErrCode, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(LZOpenFile((in_ / "x").string(), &of, 0x0002), LZERROR_BADVALUE);

  spit(in_ / "a", bytesOf("a"));
  const INT in = LZOpenFile((in_ / "a").string(), &of, OF_READ);
  const INT out = LZOpenFile((out_ / "a").string(), &of, OF_CREATE);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  EXPECT_EQ(LZCopy(out, in), LZERROR_BADINHANDLE);   // the wrong way round: both handles stay usable
  EXPECT_EQ(LZCopy(in, in), LZERROR_BADOUTHANDLE);
  EXPECT_EQ(LZCopy(in, 12345), LZERROR_BADOUTHANDLE);
  EXPECT_EQ(LZCopy(in, out), 1);
  EXPECT_EQ(LZCopy(in, out), LZERROR_BADINHANDLE);   // each handle serves one copy
  LZClose(in);
  LZClose(out);
  LZClose(out);   // harmless

  // A target opened and closed without a copy leaves nothing.
  const INT unused = LZOpenFile((out_ / "unused").string(), &of, OF_CREATE);
  ASSERT_GE(unused, 0);
  LZClose(unused);
  EXPECT_EQ(filesIn(out_), std::vector<std::string>{"a"});
}

TEST_F(LzService, WindowsPathsAreMappedIntoTheHostRoot) {
  spit(root_.path() / "c" / "windows" / "system" / "qnmo.lo_", kHandFixture);
  EXPECT_EQ(copy("C:\\WINDOWS\\SYSTEM\\qnmo.lo_", "C:\\WINDOWS\\qnmo.loc"), 21);
  EXPECT_EQ(slurp(root_.path() / "c" / "windows" / "qnmo.loc"), kHandExpanded);
}

TEST_F(LzService, FilesOfAnIndependentCompressorExpandToTheOriginal) {
  if (compressorPath().empty()) GTEST_SKIP() << "mscompress is not installed (Debian package mscompress)";
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      // The compressor writes wrong data for files under 16 bytes, so the
      // smallest case here is 16 bytes.
      {"sixteen bytes", bytesOf("0123456789abcdef")},
      {"one ring of spaces", Bytes(5000, ' ')},
      {"text", repetitiveData(70000, 1)},
      {"random", randomData(9000, 2)},
      {"mixed, several read chunks", [] {
         Bytes b = repetitiveData(150000, 3);
         Bytes r = randomData(30000, 4);
         b.insert(b.begin() + 5000, r.begin(), r.end());
         return b;
       }()},
  };
  for (const Case& c : cases) {
    const Bytes packed = compressIndependently(in_, c.data);
    szdd::Header header;
    ASSERT_EQ(szdd::readHeader(packed, &header), szdd::HeaderCheck::Valid) << c.what;
    Bytes out;
    EXPECT_TRUE(szdd::expand(packed, &out)) << c.what;
    EXPECT_EQ(out, c.data) << c.what;

    spit(in_ / "file.dl_", packed);
    EXPECT_EQ(copy(in_ / "file.dl_", out_ / "file.dll"), static_cast<LONG>(c.data.size())) << c.what;
    EXPECT_EQ(bytesOf(slurp(out_ / "file.dll")), c.data) << c.what;

    if (packed.size() > szdd::kHeaderSize + 2) {
      // The same file cut short in its middle is refused.
      spit(in_ / "file.dl_", Bytes(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2 + 7)));
      fs::remove(out_ / "file.dll");
      EXPECT_LT(copy(in_ / "file.dl_", out_ / "file.dll"), 0) << c.what;
      EXPECT_FALSE(fs::exists(out_ / "file.dll")) << c.what;
    }
  }
}
