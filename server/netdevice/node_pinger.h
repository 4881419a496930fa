// Tells whether some machine answers at an address, by running the ping
// program: a ping that gets an answer ends at once, one that gets none waits
// its whole time and is still running when the pinger stops looking.
#pragma once

#include <string>

#include "server/transport/channel.h"

namespace qul::netdevice {

class NodePinger final : public transport::Channel {
 public:
  // The program named by the "Net\\PingProgram" setting (default "tarnping").
  static std::string programSetting();

  // `program` is the ping program's name or path; `settleMs` and `waitMs`
  // are how long the pinger lets it run before and while it looks.
  explicit NodePinger(std::string program, DWORD settleMs = 1000, DWORD waitMs = 2000);

  bool isNodeActive(DWORD address);

  void setAttempts(DWORD attempts) { attempts_ = attempts; }
  void setTimeout(DWORD timeoutMs) { timeoutMs_ = timeoutMs; }

  DWORD close() override { return ERROR_SUCCESS; }
  DWORD open() override { return ERROR_SUCCESS; }
  DWORD write(const BYTE*, DWORD, DWORD* written) override {
    if (written != nullptr) *written = 0;
    return ERROR_NOT_SUPPORTED;
  }
  DWORD acceptVisitor(transport::TarnVisitor*) override { return ERROR_SUCCESS; }

 private:
  std::string program_;
  DWORD settleMs_;
  DWORD waitMs_;
  DWORD attempts_ = 2;       // kept for the configurer; the ping itself makes one try
  DWORD timeoutMs_ = 1000;
};

}  // namespace qul::netdevice
