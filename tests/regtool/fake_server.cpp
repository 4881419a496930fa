// A stand-in for the network print server, for the registration tool's tests.
// Appends its arguments as one line to "fakesrv.log" in the host root, then
// acts as QUL_FAKESRV says:
//   signal (default)  sets the install event (its prefix + "inst") when it exists
//   silent            ends with exit code 1 without touching the event
//   hold              waits (at most 60 s) for the event "fakesrv release"
// Last it sets the event "fakesrv done", so that a test can wait for it.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

using namespace qul;

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(hostroot::root() / "fakesrv.log", std::ios::app) << line << "\n";

  const char* mode = std::getenv("QUL_FAKESRV");
  const std::string how = mode ? mode : "signal";
  int code = 0;
  if (how == "signal") {
    const std::string name = installationPrefix(GetModuleFileName(nullptr)) + "inst";
    HANDLE event = OpenEvent(EVENT_ALL_ACCESS, false, name.c_str());
    if (event != nullptr) {
      SetEvent(event);
      CloseHandle(event);
    }
  } else if (how == "silent") {
    code = 1;
  } else if (how == "hold") {
    HANDLE release = CreateEvent(true, false, "fakesrv release");
    WaitForSingleObject(release, 60000);
    CloseHandle(release);
  }
  HANDLE done = CreateEvent(true, false, "fakesrv done");
  SetEvent(done);
  CloseHandle(done);
  return reportExitCode(static_cast<DWORD>(code));
}
