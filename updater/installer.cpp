/*
 * Builds the installer command from the version file's UpdateCmd text, finds the program it names
 * inside the download root regardless of case, and verifies its Ed25519 signature with OpenSSL.
 * buildInstallerCommand and replaceProgram share programEnd to split the first token from its
 * arguments. resolveInstallerPath and checkInstallerSignature both look entries up with
 * findNoCase, which never takes a symbolic link, and readWhole reads both the signature and the
 * installer through a no-follow descriptor with a size cap.
 */
#include "updater/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/ascii.h"
#include "updater/download_root.h"
#include "updater/text.h"
#include "updater/version_info.h"

namespace qul::updater {

namespace fs = std::filesystem;

namespace {

// Cap on the installer bytes read into memory for verification; a larger file gives "the installer
// cannot be read".
constexpr std::uintmax_t kMaxInstallerBytes = 1ull << 30;

// The entry of `dir` whose name equals `name` without regard to case;
// symbolic links are not taken, so nothing resolves outside the folder.
std::optional<fs::path> findNoCase(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path exact = dir / name;
  auto usable = [](const fs::path& p) {
    std::error_code e;
    auto st = fs::symlink_status(p, e);
    return !e && fs::exists(st) && !fs::is_symlink(st);
  };
  // The exact name is tried first so the usual case needs no scan; otherwise the first
  // case-insensitive match in directory order is taken.
  if (usable(exact)) return exact;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (equalsNoCase(it->path().filename().string(), name) && usable(it->path())) return it->path();
  }
  return std::nullopt;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPtr loadPublicKey(const std::string& text) {
  std::string_view t = trimBlanks(text);
  // Trimmed text beginning with "-----BEGIN" is parsed as PEM of any key type, which the caller
  // checks; anything else must be exactly 64 hex digits, so 62 digits gives nullptr.
  if (t.rfind("-----BEGIN", 0) == 0) {
    BIO* bio = BIO_new_mem_buf(t.data(), static_cast<int>(t.size()));
    if (!bio) return nullptr;
    KeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
  }
  if (t.size() != 64) return nullptr;
  unsigned char raw[32];
  for (size_t i = 0; i < 32; ++i) {
    int hi = ascii::hexDigitValue(t[2 * i]);
    int lo = ascii::hexDigitValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    raw[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return KeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
}

// A regular file (not through a link) of at most `limit` bytes, whole.
bool readWhole(const fs::path& p, std::uintmax_t limit, std::string* out) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  // The size comes from fstat once; if the file shrinks afterwards, pread returns 0 and the read
  // fails.
  if (size > limit) return false;
  out->assign(size, '\0');
  std::uintmax_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd.get(), out->data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uintmax_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// Where the program token of a command ends: after its closing quote, or at the first blank.
std::size_t programEnd(const std::string& command) {
  // A quoted program ends after its closing quote, and an unclosed quote takes the whole command:
  // "\"a b\" /u" gives 5, "setup.exe /u" gives 9.
  if (!command.empty() && command.front() == '"') {
    const std::size_t close = command.find('"', 1);
    return close == std::string::npos ? command.size() : close + 1;
  }
  const std::size_t blank = command.find(' ');
  return blank == std::string::npos ? command.size() : blank;
}

std::string unquoted(const std::string& token) {
  // Quotes are stripped only when the token both begins and ends with one.
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') return token.substr(1, token.size() - 2);
  return token;
}

std::string quotedIfBlank(const std::string& program) {
  return program.find(' ') == std::string::npos ? program : "\"" + program + "\"";
}

}  // namespace

std::string buildInstallerCommand(const std::string& downloadRoot, const std::string& updateCmd,
                                  const std::string& language, const std::string& modelPrefix) {
  // The command text of the version file takes the Windows rules: doubled
  // separators made one, lower-cased, the placeholders replaced. The download
  // folder is a host path and stays as it is (this file system tells case
  // apart); the program's separators become the host's.
  std::string tail = updateCmd.empty() ? std::string("setup.exe /u") : updateCmd;
  tail = replaceAll(tail, "\\\\", "\\");
  tail = toLower(tail);
  tail = replaceAll(tail, "%language%", language);
  tail = replaceAll(tail, "%model%", modelPrefix);
  const std::size_t end = programEnd(tail);
  // E.g. "Disk1\\\\%model%\\Setup.exe" becomes "disk1\%model%\setup.exe" and then
  // "disk1\QNTR\setup.exe", so the program is "disk1/QNTR/setup.exe"; lower-casing runs before
  // substitution, so substituted values keep their case.
  std::string program = replaceAll(unquoted(tail.substr(0, end)), "\\", "/");
  while (!program.empty() && program.front() == '/') program.erase(0, 1);
  std::string root = replaceAll(downloadRoot, "\\", "/");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The arguments after the program token are appended unchanged, e.g. " /u".
  return quotedIfBlank(root + "/" + program) + tail.substr(end);
}

std::string replaceProgram(const std::string& command, const std::string& program) {
  return quotedIfBlank(program) + command.substr(programEnd(command));
}

std::optional<fs::path> resolveInstallerPath(const std::string& program, const fs::path& downloadRoot) {
  std::string token = replaceAll(program, "\\", "/");
  std::string root = toLower(downloadRoot.string());
  // Prefixes are compared without regard to case but need a "/" right after the root, so
  // "<root>x/setup.exe" is refused, and a token no longer than root plus "/" names nothing inside.
  if (token.size() <= root.size() + 1 || toLower(token.substr(0, root.size() + 1)) != root + "/") {
    return std::nullopt;
  }
  std::string relative = token.substr(root.size() + 1);
  if (!isSafeEntryPath("root", relative)) return std::nullopt;
  fs::path at = downloadRoot;
  // Each component is matched separately and the on-disk name kept, so "disk1/setup.exe" resolves
  // to Disk1/Setup.EXE.
  for (const auto& part : split(relative, "/")) {
    auto next = findNoCase(at, part);
    if (!next) return std::nullopt;
    at = *next;
  }
  std::error_code ec;
  // Only a regular file is accepted, so a program naming a folder such as "disk1" is refused.
  if (!fs::is_regular_file(fs::symlink_status(at, ec))) return std::nullopt;
  return at;
}

std::string checkInstallerSignature(const fs::path& installer, const std::string& publicKey) {
  if (trimBlanks(publicKey).empty()) return "no installer public key is configured";
  KeyPtr key = loadPublicKey(publicKey);
  // PEM keys of other algorithms load but are refused here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return "the installer public key is not an Ed25519 key";
  // The signature name is matched without regard to case, so "setup.exe.SIG" is found beside
  // Setup.exe.
  auto sigPath = findNoCase(installer.parent_path(), installer.filename().string() + ".sig");
  std::string signature;
  if (!sigPath || !readWhole(*sigPath, 4096, &signature)) return "the signature file is missing";
  // An Ed25519 signature is exactly 64 bytes, so 63 bytes are refused here before any
  // verification.
  if (signature.size() != 64) return "the signature file is malformed";
  std::string data;
  if (!readWhole(installer, kMaxInstallerBytes, &data)) return "the installer cannot be read";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes a null digest and verifies in one shot over the whole message, which is why the
  // installer is read into memory whole.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? "" : "the signature does not match the installer";
}

}  // namespace qul::updater
