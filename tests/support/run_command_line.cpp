// Kept apart from run_program.cpp so that only the tests that start programs
// through the platform's CreateProcess take the process library in.
#include "platform/process/process.h"
#include "tests/support/run_program.h"

namespace testing_support {

qul::DWORD runCommandLine(const std::string& commandLine, const char* directory, qul::DWORD limitMs,
                          const char* application) {
  using namespace qul;
  PROCESS_INFORMATION pi;
  STARTUPINFO si;
  if (!CreateProcess(application, commandLine, NORMAL_PRIORITY_CLASS, directory, &si, &pi)) {
    return 0xDEAD0000 | GetLastError();
  }
  DWORD code = 0xDEADFFFF;
  if (WaitForSingleObject(pi.hProcess, limitMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, limitMs);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace testing_support
