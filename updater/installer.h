// The installer the update downloaded: its command, where it is, and whether
// its signature holds.
//
// An installer is started only when "<installer file>.sig" beside it holds a
// detached Ed25519 signature (64 raw bytes, as "openssl pkeyutl -sign -rawin"
// writes it) over the whole installer file that verifies against the public
// key of the "InstallerPublicKey" setting (PEM "PUBLIC KEY" text, or the raw
// 32-byte key as 64 hex digits). The server lists the ".sig" file in the
// version file like any other file (normally in "Installation Files").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::updater {

// The command: "<download root>/<UpdateCmd or "setup.exe /u">". The UpdateCmd
// text has every "\\\\" made one "\\", is lower-cased, then "%language%" and
// "%model%" are replaced; its program's "\\" become "/". The download root is
// kept as it is. A program path with a blank is quoted.
std::string buildInstallerCommand(const std::string& downloadRoot, const std::string& updateCmd,
                                  const std::string& language, const std::string& modelPrefix);
// The command with its program (the first token) replaced by `program`.
std::string replaceProgram(const std::string& command, const std::string& program);

// The file the command's program names, found without regard to case inside
// the download root; nothing when it is outside the root or missing.
std::optional<std::filesystem::path> resolveInstallerPath(const std::string& program,
                                                          const std::filesystem::path& downloadRoot);

// Empty when the signature holds; otherwise why not.
std::string checkInstallerSignature(const std::filesystem::path& installer, const std::string& publicKey);

// Starting programs (the platform's CreateProcess in the program).
class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // Splits a command line by the Windows quoting rules.
  virtual std::vector<std::string> splitCommandLine(const std::string& commandLine) = 0;
  // Starts `program` with `commandLine` in `currentDirectory`, without a shell
  // and without waiting. False with the Win32 error in `error`.
  virtual bool start(const std::filesystem::path& program, const std::string& commandLine,
                     const std::filesystem::path& currentDirectory, DWORD* error) = 0;
};

}  // namespace qul::updater
