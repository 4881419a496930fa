/*
 * Finds the folder of the loaded guikit library and starts outside programs, chiefly the help
 * viewer, without waiting for them.
 */
#include "ui/guikit/module.h"

#include "platform/process/process.h"

namespace qul {

std::string GuikitDirectory() {
  const std::string path = GetModuleFileName(reinterpret_cast<const void*>(&GuikitDirectory));
  // If the path has no '/', find_last_of gives npos, and npos + 1 wraps to 0, so the result is
  // empty.
  return path.substr(0, path.find_last_of('/') + 1);
}

bool StartProgram(const std::string& commandLine, const char* directory, std::string* why) {
  PROCESS_INFORMATION info;
  STARTUPINFO startup;
  if (!CreateProcess(nullptr, commandLine, 0, directory, &startup, &info)) {
    // The reason names the whole command line and the system error code.
    if (why) *why = commandLine + ": could not be started (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Both handles are closed at once; the started program runs on its own and is not waited for.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

bool RunHelpViewer(const std::string& params, const std::string& helpFile, std::string* why) {
  // The help file is one argument even when its folder holds spaces.
  const std::string file = helpFile.find(' ') != std::string::npos ? "\"" + helpFile + "\"" : helpFile;
  const std::string viewer = GetWindowsDirectory() + "/winhlp32.exe";
  // params is placed straight before the file name, so it must end with a space, as "-p -N71 "
  // does.
  return StartProgram(ArgvToCommandLine({viewer}) + " " + params + file, "c:\\", why);
}

}  // namespace qul
