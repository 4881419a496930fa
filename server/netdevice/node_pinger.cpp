#include "server/netdevice/node_pinger.h"

#include <cstdio>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "platform/sync/handle.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;

namespace {
constexpr const char* kLog = "NodePinger";
constexpr DWORD kStillActive = 259;

}  // namespace

std::string NodePinger::programSetting() {
  return settings::readStringDefault("Net", "PingProgram", "tarnping", settings::SCOPE_LOCAL);
}

NodePinger::NodePinger(std::string program, DWORD settleMs, DWORD waitMs)
    : program_(std::move(program)), settleMs_(settleMs), waitMs_(waitMs) {}

bool NodePinger::isNodeActive(DWORD address) {
  const std::string target = dottedText(address);
  // The program is quoted as one token: a path with blanks stays one program.
  const std::string commandLine = "\"" + program_ + "\" -w 8000 -n 1 " + target;
  PROCESS_INFORMATION info;
  if (!CreateProcess(nullptr, commandLine, DETACHED_PROCESS, nullptr, nullptr, &info)) {
    Logger::log(kLog, LOG_ERROR, "CreateProcess error=%u", static_cast<unsigned>(GetLastError()));
    return false;
  }
  Sleep(settleMs_);
  bool active = false;
  if (WaitForSingleObject(info.hProcess, waitMs_) == WAIT_OBJECT_0) {
    DWORD code = kStillActive;
    GetExitCodeProcess(info.hProcess, &code);
    // A program that ended at once without an answer (it cannot ping here)
    // says nothing about the address: like a missing ping program, the
    // address then counts as free.
    active = code == 0;
    if (!active) Logger::log(kLog, LOG_INFO, "ping program ended with %u for %s", static_cast<unsigned>(code), target.c_str());
  } else {
    TerminateProcess(info.hProcess, 1);
  }
  CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  Logger::logText(kLog, LOG_INFO, std::string(active ? "isNodeActive=true, address=" : "isNodeActive=false, address=") + target);
  return active;
}

}  // namespace qul::netdevice
