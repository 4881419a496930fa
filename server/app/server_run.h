// The server run: build the object set, register the class object suspended,
// load the persisted devices, resume, run the message loop until the quit
// message, then unregister, save the devices and tear everything down.
#pragma once

#include "platform/base/win32.h"
#include "server/app/server_objects.h"

namespace qul::app {

// COM's share of the run. The default does nothing, for a server without
// class registration; the COM layer supplies the real one.
class ClassObjectRegistrar {
 public:
  virtual ~ClassObjectRegistrar() = default;
  // Multithreaded apartment and process-wide security.
  virtual HRESULT initialize() { return S_OK; }
  // Registers the component under the class id (multiple use, suspended).
  virtual HRESULT registerSuspended() { return S_OK; }
  virtual HRESULT resume() { return S_OK; }
  virtual void suspend() {}
  virtual void revoke() {}
  virtual void uninitialize() {}
};

// Registers suspended, loads the devices, resumes. The registration's result.
HRESULT registerClassObjects(ClassObjectRegistrar& registrar, ServerObjects& objects);
// Suspends, revokes, saves the devices, resumes.
void unregisterClassObjects(ClassObjectRegistrar& registrar, ServerObjects& objects);

// Runs the server on the calling thread; returns the process exit code.
int runServer(ClassObjectRegistrar& registrar);

// The thread running the message loop (0 before the run starts).
DWORD mainThreadId();
// Ends the message loop: what the component does when the last client is gone.
bool postQuitToMainThread();

}  // namespace qul::app
