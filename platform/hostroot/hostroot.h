// The host root: one folder that stands for the machine's system folders.
//
//   registry.db        the registry
//   c/                 the drive root (C:\)
//   c/windows/         the Windows directory
//   c/windows/system/  the system directory
//   c/temp/            the temporary directory
//   run/               sockets and named objects of running processes (0700)
//
// The root is named by QUL_ROOT. Without it, an installed system's own root
// (/var/lib/quillon, see usesSystemRoot) serves the user that owns it and
// root; everyone else gets $XDG_DATA_HOME/quillon-host, else
// ~/.local/share/quillon-host (HOME, or the home folder of the user's passwd
// entry), else $XDG_RUNTIME_DIR/quillon-host. Apart from the system root there
// is no shared default: with none of these, root() is empty and rootProblem()
// says why. It is read on every call, so a process that changes QUL_ROOT
// moves to another machine.
//
// The root and everything created in it are private to the user (folders
// 0700, files 0600); a root that belongs to another user is refused, except
// the system root for root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qul::hostroot {

// The host root of the installed system: the package creates it, owned by a
// system user of its own, for the system service.
inline constexpr const char* kSystemRoot = "/var/lib/quillon";

// Whether this process takes `systemRoot` as its default root: when it is an
// existing folder and the process runs as its owner or as root.
bool usesSystemRoot(const std::filesystem::path& systemRoot);

// Empty when no root can be named (see rootProblem()).
std::filesystem::path root();
// Why root() is empty, for the message a person sees; empty when it is not.
std::string rootProblem();
std::filesystem::path driveRoot();       // root/c
std::filesystem::path windowsDir();      // root/c/windows
std::filesystem::path systemDir();       // root/c/windows/system
std::filesystem::path tempDir();         // root/c/temp
std::filesystem::path runDir();          // root/run
std::filesystem::path registryFile();    // root/registry.db
std::string registryFileText();          // the same as text, cheaply (empty without a root)

// Creates `dir` (and its missing parents) when missing, the last folder with
// mode 0700; refuses a folder that belongs to another user and takes group and
// other access away from one of this user's. On failure `message` names the
// folder and the reason.
std::error_code ensurePrivateDir(const std::filesystem::path& dir, std::string* message);

// Creates the root (see ensurePrivateDir) and the folders of the layout that
// are missing, each with mode 0700.
std::error_code ensureLayout();
// Creates run/ (mode 0700, with the root when missing) and, when `sub` is not
// empty, run/<sub> (mode 0700); returns that folder's path in `dir`.
std::error_code ensureRunDir(const std::string& sub, std::filesystem::path* dir);

// Maps a Windows-style path to the host: "C:\WINDOWS\win.ini" becomes
// root/c/windows/win.ini. Drive letters map to root/<letter>; each further
// component is matched without regard to case against what exists on disk.
// Paths without a drive only have their backslashes turned into slashes.
std::filesystem::path fromWindowsPath(std::string_view path);

}  // namespace qul::hostroot
