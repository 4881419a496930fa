/*
 * Tests the installer helpers with GoogleTest. A table of UpdateCmd texts covers
 * buildInstallerCommand and replaceProgram. A fixture builds a temporary download root holding
 * files with mixed-case names, a file outside the root, and a fresh Ed25519 key, and uses them for
 * resolveInstallerPath and checkInstallerSignature. Its sign, pem and hex helpers turn that key
 * into signatures and into the two accepted key forms.
 */
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace qul::updater {
namespace {

namespace fs = std::filesystem;

TEST(InstallerCommand, JoinsLowerCasesAndSubstitutes) {
  struct Case {
    const char* root;
    const char* cmd;
    const char* expected;
  } cases[] = {
      {"/T/QNTR~tmp", "", "/T/QNTR~tmp/setup.exe /u"},
      {"/T/QNTR~tmp", "Disk1\\SETUP.EXE /U /L:%Language% /m:%MODEL%", "/T/QNTR~tmp/disk1/setup.exe /u /l:FRA /m:QNTR"},
      {"/T/QNTR~tmp", "Disk1\\\\%model%\\Setup.exe", "/T/QNTR~tmp/disk1/QNTR/setup.exe"},
      {"/T/QNTR~tmp/", "\\setup.exe", "/T/QNTR~tmp/setup.exe"},
      {"/My Temp/QNTR~tmp", "", "\"/My Temp/QNTR~tmp/setup.exe\" /u"},
      {"/My Temp/QNTR~tmp", "\"Disk 1\\Setup.exe\" /U", "\"/My Temp/QNTR~tmp/disk 1/setup.exe\" /u"},
  };
  // Every case uses language FRA and model QNTR. In the second case the text is lower-cased before
  // substitution, so "%Language%" and "%MODEL%" still match.
  for (const auto& c : cases) EXPECT_EQ(buildInstallerCommand(c.root, c.cmd, "FRA", "QNTR"), c.expected) << c.cmd;
  // The replacement program keeps the arguments, and it is quoted because it contains a blank.
  EXPECT_EQ(replaceProgram("\"/My Temp/x/setup.exe\" /u", "/My Temp/x/Setup.exe"), "\"/My Temp/x/Setup.exe\" /u");
  EXPECT_EQ(replaceProgram("/T/setup.exe", "/T/SETUP.EXE"), "/T/SETUP.EXE");
}

class InstallerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qulInst-XXXXXX";
    // ASSERT ends SetUp at once when no unique folder can be made.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "QNTR~tmp";
    fs::create_directories(root_ / "Disk1");
    // Mixed-case names force the lower-case programs in the cases through the case-insensitive
    // lookup.
    write(root_ / "Setup.exe", "#!/bin/sh\necho installer\n");
    write(root_ / "Disk1" / "Setup.EXE", "second");
    // outside.exe lies beside the root, reachable only through ".." or its absolute path, and both
    // must be refused.
    write(dir_ / "outside.exe", "outside");
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &key_), 1);
    EVP_PKEY_CTX_free(kctx);
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::string sign(EVP_PKEY* key, const std::string& data) {
    // Ed25519 signatures are 64 bytes; EVP_DigestSign stores the length it wrote in `len`.
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  static std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string hex(EVP_PKEY* key) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    std::string out;
    char b[3];
    for (size_t i = 0; i < len; ++i) {
      // Each byte becomes two lower-case hex digits, 64 in all for a 32-byte key.
      std::snprintf(b, sizeof b, "%02x", raw[i]);
      out += b;
    }
    return out;
  }
  fs::path dir_;
  fs::path root_;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(InstallerFileTest, ResolvesOnlyFilesInsideTheDownloadRoot) {
  std::string root = root_.string();
  std::string lower = root;
  // The root has upper-case letters ("QNTR~tmp"), so the lower-cased cases pass only through the
  // case-insensitive prefix compare.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string program;
    fs::path expected;   // empty: refused
  } cases[] = {
      {lower + "\\setup.exe", root_ / "Setup.exe"},
      {lower + "\\disk1\\setup.exe", root_ / "Disk1" / "Setup.EXE"},
      {root + "/Setup.exe", root_ / "Setup.exe"},
      {lower + "\\..\\outside.exe", {}},
      {lower + "\\missing.exe", {}},
      {lower + "\\disk1", {}},
      {(dir_ / "outside.exe").string(), {}},
      {"setup.exe", {}},
      {lower + "x\\setup.exe", {}},
  };
  for (const auto& c : cases) {
    auto got = resolveInstallerPath(c.program, root_);
    // value_or maps a refusal to an empty path, matching the empty `expected`.
    EXPECT_EQ(got.value_or(fs::path()), c.expected) << c.program;
  }
}

TEST_F(InstallerFileTest, SignatureMustVerifyAgainstTheConfiguredKey) {
  fs::path installer = root_ / "Setup.exe";
  std::string data = "#!/bin/sh\necho installer\n";
  EVP_PKEY* other = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &other);
  EVP_PKEY_CTX_free(kctx);
  std::string good = sign(key_, data);
  std::string tampered = good;
  // Flipping one bit of byte 10 must make verification fail.
  tampered[10] ^= 1;
  struct Case {
    const char* what;
    std::string signature;   // "<none>": no .sig file
    std::string key;
    bool ok;
  } cases[] = {
      {"good, PEM key", good, pem(key_), true},
      {"good, hex key", good, hex(key_), true},
      {"other signer", sign(other, data), pem(key_), false},
      {"tampered signature", tampered, pem(key_), false},
      {"signature of other data", sign(key_, data + " "), pem(key_), false},
      {"truncated signature", good.substr(0, 63), pem(key_), false},
      {"missing signature", "<none>", pem(key_), false},
      {"no key configured", good, "", false},
      {"malformed key", good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
      {"short hex key", good, hex(key_).substr(2), false},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "Setup.exe.sig");
    // Written as "setup.exe.SIG" so the lookup beside "Setup.exe" must ignore case.
    if (c.signature != "<none>") write(root_ / "setup.exe.SIG", c.signature);
    std::string why = checkInstallerSignature(installer, c.key);
    // The reason string is streamed so a failing case shows why it was refused.
    EXPECT_EQ(why.empty(), c.ok) << c.what << ": " << why;
    fs::remove(root_ / "setup.exe.SIG");
  }
  EVP_PKEY_free(other);
}

}  // namespace
}  // namespace qul::updater
