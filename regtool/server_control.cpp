#include "regtool/server_control.h"

#include <algorithm>
#include <string>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "regtool/installed_files.h"

namespace qul::regtool {

namespace {

// While waiting for the event, the tool looks this often whether the server
// is still running, so that a server that ended without signalling does not
// keep it waiting for the whole time-out.
constexpr DWORD kServerCheckMs = 250;

// Starts the installed server with `mode` (" -i" or " -u"). The program's path
// is quoted, so that a system directory with blanks cannot make another
// program start. Null when it cannot be started.
HANDLE startServer(const std::string& prefix, const char* mode, std::ostream& errors) {
  const std::string program = GetSystemDirectory() + "/" + installedName(kServerTemplate, prefix);
  const std::string commandLine = "\"" + program + "\"" + mode;
  STARTUPINFO startup;
  PROCESS_INFORMATION child;
  if (!CreateProcess(nullptr, commandLine, 0, nullptr, &startup, &child)) {
    errors << "cannot start " << program << " (error " << GetLastError() << ")\n";
    return nullptr;
  }
  CloseHandle(child.hThread);
  return child.hProcess;
}

bool hasEnded(HANDLE process) {
  DWORD code = STILL_ACTIVE;
  return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

// Waits for the event up to the time-out or until the server ends without it.
bool waitForRegistration(HANDLE event, HANDLE server) {
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kRegistrationTimeoutMs) return false;
    const DWORD slice = std::min(kServerCheckMs, kRegistrationTimeoutMs - elapsed);
    const DWORD wait = WaitForSingleObject(event, slice);
    if (wait == WAIT_OBJECT_0) return true;
    if (wait != WAIT_TIMEOUT) return false;
    if (hasEnded(server)) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }
}

}  // namespace

std::string runtimeKey(const std::string& prefix) { return "Software\\Quillon\\Ods\\Local\\" + prefix + "\\Runtime"; }

int registerServer(const std::string& prefix, std::ostream& progress, std::ostream& errors) {
  const std::string eventName = prefix + "inst";
  HANDLE event = CreateEvent(true, false, eventName.c_str());
  if (event == nullptr) {
    errors << "cannot create the event \"" << eventName << "\" (error " << GetLastError()
           << "); the server is started without waiting for it\n";
  }
  HANDLE server = startServer(prefix, " -i", errors);
  int exitCode = 0;
  if (event != nullptr) {
    if (server == nullptr) {
      exitCode = 1;
    } else {
      progress << "waiting for the server's registration (at most " << kRegistrationTimeoutMs / 1000
               << " s)\n" << std::flush;
      exitCode = waitForRegistration(event, server) ? 0 : 1;
      if (exitCode == 0) {
        progress << "the server has registered\n";
      } else {
        errors << "the server did not report its registration\n";
      }
    }
    CloseHandle(event);
  }
  if (server != nullptr) CloseHandle(server);
  return exitCode;
}

int unregisterServer(const std::string& prefix, std::ostream& progress, std::ostream& errors) {
  if (!registry::keyExists(HKEY_LOCAL_MACHINE, runtimeKey(prefix))) {
    progress << "the server is not registered; nothing to unregister\n";
    return 0;
  }
  HANDLE server = startServer(prefix, " -u", errors);
  if (server != nullptr) {
    progress << "the server is unregistering itself\n";
    CloseHandle(server);
  }
  return 0;
}

}  // namespace qul::regtool
