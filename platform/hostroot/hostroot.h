// The host root: one folder that stands for the machine's system folders.
//
//   registry.db        the registry
//   c/                 the drive root (C:\)
//   c/windows/         the Windows directory
//   c/windows/system/  the system directory
//   c/temp/            the temporary directory
//   run/               sockets and named objects of running processes (0700)
//
// The root is named by QUL_ROOT, else $XDG_DATA_HOME/quillon-host, else
// ~/.local/share/quillon-host. It is read on every call, so a process that
// changes QUL_ROOT moves to another machine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qul::hostroot {

std::filesystem::path root();
std::filesystem::path driveRoot();       // root/c
std::filesystem::path windowsDir();      // root/c/windows
std::filesystem::path systemDir();       // root/c/windows/system
std::filesystem::path tempDir();         // root/c/temp
std::filesystem::path runDir();          // root/run
std::filesystem::path registryFile();    // root/registry.db

// Creates the folders of the layout that are missing (run/ with mode 0700).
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
