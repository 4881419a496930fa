// Processes, module paths, system folders, the version query and the tick count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/handle.h"

namespace qul {

// Creation flags accepted by CreateProcess.
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;

struct STARTUPINFO {
  DWORD cb = 68;            // the record's size on the original platform
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;  // waitable; signalled when the child ends
  HANDLE hThread = nullptr;   // a second handle to the child (closed like the first)
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts a program from a Windows-style command line, without a shell. The
// command line is split by the Windows quoting rules (CommandLineToArgv); the
// program is `applicationName` if given, else the first token. A program named
// without a directory is looked for, without regard to case and with or without
// ".exe", in the system directory of the host root, then beside the calling
// program, then on PATH. Arguments that name files by Windows paths are passed
// on as they are. Returns FALSE with the last error set when it cannot start.
BOOL CreateProcess(const char* applicationName, const std::string& commandLine, DWORD creationFlags,
                   const char* currentDirectory, const STARTUPINFO* startup, PROCESS_INFORMATION* info);
// STILL_ACTIVE (259) while the child runs; its exit status afterwards (a child
// killed by a signal reports 128 + the signal number, one ended by
// TerminateProcess the code given there; 0xFFFFFFFF when something else in the
// process reaped the child and its status is lost).
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
BOOL TerminateProcess(HANDLE process, DWORD exitCode);

// Splits a command line by the Windows rules (quotes, backslashes before quotes).
std::vector<std::string> CommandLineToArgv(std::string_view commandLine);
// Joins arguments into a command line that CommandLineToArgv splits back.
std::string ArgvToCommandLine(const std::vector<std::string>& args);
// This process's command line, rebuilt from its arguments.
std::string GetCommandLine();

// The full path of the executable (module null) or of the shared library that
// contains `addressInModule`; empty with the last error set when unknown.
std::string GetModuleFileName(const void* addressInModule);
// The same into a buffer of `size` characters, as the original: the length
// copied; a longer path is truncated to `size` - 1 characters with the last
// error ERROR_INSUFFICIENT_BUFFER; 0 on failure.
DWORD GetModuleFileName(const void* addressInModule, char* buffer, DWORD size);
// First four characters, lower-cased, of the module's base name without
// extension; empty when the base name is shorter than four characters.
std::string installationPrefix(const std::string& modulePath);

// Folders of the host root, as strings without a trailing separator.
std::string GetWindowsDirectory();
std::string GetSystemDirectory();
std::string GetTempPath();       // with a trailing '/'

// The version query, selected by QUL_PLATFORM: "98" (default), "95", "me",
// "nt4", "2000", "xp" (any case). Any other value fails with
// ERROR_INVALID_PARAMETER, and isWindows9x() then answers as for "98".
constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
struct OSVERSIONINFO {
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  std::string szCSDVersion;
};
BOOL GetVersionEx(OSVERSIONINFO* info);
bool isWindows9x();   // platform id VER_PLATFORM_WIN32_WINDOWS

// Milliseconds since the host started (monotonic, wraps at 2^32).
DWORD GetTickCount();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);

}  // namespace qul
