// Kept apart from run_program.cpp so that only the tests that start programs
// through the platform's CreateProcess take the process library in.
#include "platform/process/process.h"
#include "tests/support/run_program.h"

namespace testing_support {

qul::DWORD runToEnd(const std::string& application, const std::string& commandLine, qul::DWORD timeoutMs,
                    const char* directory) {
  using namespace qul;
  PROCESS_INFORMATION child;
  STARTUPINFO startup;
  if (!CreateProcess(application.empty() ? nullptr : application.c_str(), commandLine, NORMAL_PRIORITY_CLASS,
                     directory, &startup, &child)) {
    return 0xFFFFFFFF;
  }
  DWORD code = 0xFFFFFFFF;
  if (WaitForSingleObject(child.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(child.hProcess, &code);
  } else {
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, timeoutMs);
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return code;
}

}  // namespace testing_support
