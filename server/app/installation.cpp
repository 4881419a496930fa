/*
 * Installs and removes the pieces that live beside the COM keys. The port monitor functions look
 * up the monitor name for the context's default model and hand it to the spooler. The proxy/stub
 * functions build a RegSvr32 command line and run it as a child process with a bounded wait.
 * InstallEvent holds an already existing named event for its own lifetime and signals it on
 * request.
 */
#include "server/app/installation.h"

#include "common/log/logger.h"
#include "platform/process/process.h"
#include "platform/spooler/spooler.h"
#include "platform/sync/sync.h"
#include "server/model/printer_model.h"

namespace qul::app {

namespace {
constexpr const char* kComponent = "WinMain";
}

DWORD AddPortMon(RuntimeContext& context) {
  Logger::log(kComponent, LOG_TRACE, "AddPortMon: entry");
  std::string monitorName;
  if (!model::PrinterModel().getPortMonitorName(context.defaultModelId(), &monitorName)) {
    Logger::log(kComponent, LOG_TRACE, "AddPortMon: PrinterModel::getPortMonitorName failed");
    return ERROR_FILE_NOT_FOUND;
  }
  const bool nineX = isWindows9x();
  // The monitor library is picked by platform: on Windows 9x it is "<prefix>tarnmon.dll" under the
  // "W32X86" environment, elsewhere "<prefix>tarnmonnt.dll" with the default environment.
  const std::string dllName = context.installationPrefix() + (nineX ? "tarnmon.dll" : "tarnmonnt.dll");
  // info only borrows the c_str pointers, so monitorName and dllName must stay alive until
  // AddMonitor returns.
  MONITOR_INFO_2 info;
  info.pName = monitorName.c_str();
  info.pEnvironment = nineX ? "W32X86" : nullptr;
  info.pDLLName = dllName.c_str();
  if (!AddMonitor(nullptr, 2, &info)) {
    const DWORD error = GetLastError();
    Logger::log(kComponent, LOG_TRACE, "AddPortMon: AddMonitor failed: %d", static_cast<int>(error));
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD DeletePortMon(RuntimeContext& context) {
  Logger::log(kComponent, LOG_TRACE, "DeletePortMon: entry");
  std::string monitorName;
  if (!model::PrinterModel().getPortMonitorName(context.defaultModelId(), &monitorName)) {
    Logger::log(kComponent, LOG_TRACE, "DeletePortMon: PrinterModel::getPortMonitorName failed");
    return ERROR_FILE_NOT_FOUND;
  }
  if (!DeleteMonitor(nullptr, nullptr, monitorName.c_str())) {
    const DWORD error = GetLastError();
    Logger::log(kComponent, LOG_TRACE, "DeletePortMon: DeleteMonitor failed: %d", static_cast<int>(error));
    return error;
  }
  return ERROR_SUCCESS;
}

// With prefix "ab" and removal this gives RegSvr32 "<system dir>/abtarnps.dll" /u /s.
std::string proxyRegistrationCommand(const std::string& installationPrefix, bool unregister) {
  // The library's path is quoted: a host root whose path has a blank would
  // otherwise split it into two arguments.
  return "RegSvr32 \"" + GetSystemDirectory() + "/" + installationPrefix +
         (unregister ? "tarnps.dll\" /u /s" : "tarnps.dll\" /s");
}

ProxyRegistrationResult runProxyRegistration(const std::string& installationPrefix, bool unregister) {
  ProxyRegistrationResult result;
  STARTUPINFO startup;
  PROCESS_INFORMATION child;
  const DWORD flags = unregister ? DETACHED_PROCESS : NORMAL_PRIORITY_CLASS;
  if (!CreateProcess(nullptr, proxyRegistrationCommand(installationPrefix, unregister), flags, nullptr, &startup,
                     &child)) {
    result.startError = GetLastError();
    return result;
  }
  result.started = true;
  result.waitResult = WaitForSingleObject(child.hProcess, kProxyRegistrationWaitMs);
  // A finished child whose exit code cannot be read is reported as WAIT_FAILED, so exitCode means
  // something only alongside WAIT_OBJECT_0; on WAIT_TIMEOUT the handles are closed and the child
  // keeps running.
  if (result.waitResult == WAIT_OBJECT_0 && !GetExitCodeProcess(child.hProcess, &result.exitCode)) {
    result.waitResult = WAIT_FAILED;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return result;
}

InstallEvent::InstallEvent(const std::string& installationPrefix) {
  event_ = OpenEvent(EVENT_ALL_ACCESS, false, (installationPrefix + "inst").c_str());
  // A missing event is only logged; the object then stays closed and signal() does nothing.
  if (event_ == nullptr) {
    Logger::log(kComponent, LOG_TRACE, "WinMain() OpenInstallEvent error=%u", static_cast<unsigned>(GetLastError()));
  }
}

InstallEvent::~InstallEvent() {
  if (event_ != nullptr) CloseHandle(event_);
}

void InstallEvent::signal() {
  if (event_ == nullptr) return;
  Logger::log(kComponent, LOG_INFO, "signalling install event");
  if (!SetEvent(event_)) Logger::log(kComponent, LOG_TRACE, "SetEvent=%u", static_cast<unsigned>(GetLastError()));
}

}  // namespace qul::app
