#include "tests/support/run_program.h"

#include "platform/process/process.h"

namespace testing_support {

qul::DWORD runToEnd(const std::string& application, const std::string& commandLine, qul::DWORD timeoutMs) {
  qul::STARTUPINFO startup;
  qul::PROCESS_INFORMATION child;
  if (!qul::CreateProcess(application.empty() ? nullptr : application.c_str(), commandLine, 0, nullptr, &startup,
                          &child)) {
    return 0xFFFFFFFF;
  }
  qul::DWORD code = 0xFFFFFFFF;
  if (qul::WaitForSingleObject(child.hProcess, timeoutMs) == qul::WAIT_OBJECT_0) {
    qul::GetExitCodeProcess(child.hProcess, &code);
  }
  qul::CloseHandle(child.hThread);
  qul::CloseHandle(child.hProcess);
  return code;
}

}  // namespace testing_support
