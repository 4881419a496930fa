// The object model's share of the server run: the component registered as
// the class object of the installation's class id, multiple use and
// suspended until the devices are loaded.
#pragma once

#include "server/app/server_run.h"

namespace qul::app {

class ComRegistrar final : public ClassObjectRegistrar {
 public:
  // Multithreaded apartment, process-wide security, and the proxy/stub of
  // the component and event-sink interfaces served from this process.
  HRESULT initialize() override;
  HRESULT registerSuspended() override;
  HRESULT resume() override;
  void suspend() override;
  void revoke() override;
  void uninitialize() override;

 private:
  DWORD cookie_ = 0;
};

}  // namespace qul::app
