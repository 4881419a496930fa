// The installation steps beside the COM keys: the spooler's port monitor,
// the proxy/stub library (through RegSvr32) and the install event that the
// registration tool waits on.
#pragma once

#include <string>

#include "platform/sync/handle.h"
#include "server/app/runtime_context.h"

namespace qul::app {

// Adds this installation's model's port monitor to the spooler. 0, 2 when the
// model has no monitor name, or the spooler's error.
DWORD AddPortMon(RuntimeContext& context);
// Removes it again; the same results.
DWORD DeletePortMon(RuntimeContext& context);

constexpr DWORD kProxyRegistrationWaitMs = 3000;

struct ProxyRegistrationResult {
  bool started = false;
  DWORD startError = 0;   // the last error when the child could not be started
  DWORD waitResult = 0;   // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED
  DWORD exitCode = 0;     // the child's exit code after a completed wait
};

// "RegSvr32 <system dir>/<prefix>tarnps.dll /s" (with "/u" for removal),
// waited for at most 3000 ms.
std::string proxyRegistrationCommand(const std::string& installationPrefix, bool unregister);
ProxyRegistrationResult runProxyRegistration(const std::string& installationPrefix, bool unregister);

// The named event "<prefix>inst", opened (never created) by the registration
// modes; signalled when they are done.
class InstallEvent {
 public:
  explicit InstallEvent(const std::string& installationPrefix);
  ~InstallEvent();
  InstallEvent(const InstallEvent&) = delete;
  InstallEvent& operator=(const InstallEvent&) = delete;

  void signal();
  bool isOpen() const { return event_ != nullptr; }

 private:
  HANDLE event_ = nullptr;
};

}  // namespace qul::app
