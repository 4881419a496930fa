/*
 * Implements starting programs and locating platform paths on top of the Win32-style platform
 * calls. Command lines are split by CommandLineToArgv; the installer is started with CreateProcess
 * and its handles are closed at once; hostUpdaterPaths chooses where the installed version file
 * lies from GetVersionEx.
 */
#include "platform/process/process.h"
#include "updater/host_services.h"

namespace qul::updater {

std::vector<std::string> ProcessProgramStarter::splitCommandLine(const std::string& commandLine) {
  return CommandLineToArgv(commandLine);
}

bool ProcessProgramStarter::start(const std::filesystem::path& program, const std::string& commandLine,
                                  const std::filesystem::path& currentDirectory, DWORD* error) {
  STARTUPINFO startup;
  PROCESS_INFORMATION info;
  std::string dir = currentDirectory.string();
  // The failure code is taken from GetLastError and stored only when the caller passed an `error`
  // pointer.
  if (!CreateProcess(program.c_str(), commandLine, NORMAL_PRIORITY_CLASS, dir.c_str(), &startup, &info)) {
    if (error) *error = GetLastError();
    return false;
  }
  // The installer runs on its own; nobody waits for it.
  CloseHandle(info.hThread);
  // Closing both handles leaves the new process running and drops only the updater's references to
  // it.
  CloseHandle(info.hProcess);
  return true;
}

std::optional<UpdaterPaths> hostUpdaterPaths() {
  OSVERSIONINFO version;
  // Without version information no paths are returned at all.
  if (!GetVersionEx(&version)) return std::nullopt;
  std::filesystem::path system = GetSystemDirectory();
  std::filesystem::path temp = GetTempPath();
  std::filesystem::path driverDir = system / "spool" / "drivers" / "w32x86";
  if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return makeUpdaterPaths(temp, system);
  // A platform that is neither 9x nor NT gets no paths.
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return std::nullopt;
  if (version.dwMajorVersion == 3 || version.dwMajorVersion == 4) return makeUpdaterPaths(temp, driverDir / "2");
  if (version.dwMajorVersion == 5) return makeUpdaterPaths(temp, driverDir / "3");
  // Any other NT version: the system directory itself, which no version file can be.
  UpdaterPaths paths = makeUpdaterPaths(temp, system);
  paths.installedVersionFile = system;
  return paths;
}

}  // namespace qul::updater
