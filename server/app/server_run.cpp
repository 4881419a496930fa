#include "server/app/server_run.h"

#include <atomic>

#include "common/log/logger.h"
#include "platform/message/message.h"
#include "platform/process/process.h"

namespace qul::app {

namespace {

constexpr const char* kWinMain = "WinMain";
constexpr const char* kSupportModule = "TarnSupportModule";

std::atomic<DWORD> gMainThreadId{0};

// Loads and starts the socket layer once per process. The server runs on
// without network when it fails. (Filled in by the network layer.)
DWORD startNetworkSupport() { return ERROR_SUCCESS; }

void runMessageLoop() {
  Logger::log(kWinMain, LOG_TRACE, "MessageLoop begins...");
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

}  // namespace

HRESULT registerClassObjects(ClassObjectRegistrar& registrar, ServerObjects& objects) {
  Logger::log(kSupportModule, LOG_TRACE, "RegisterClassObjects(): entering...");
  HRESULT hr = registrar.registerSuspended();
  if (SUCCEEDED(hr)) {
    objects.persistence().loadDevices();
    hr = registrar.resume();
  }
  Logger::log(kSupportModule, LOG_TRACE, "RegisterClassObjects(): exiting...");
  return hr;
}

void unregisterClassObjects(ClassObjectRegistrar& registrar, ServerObjects& objects) {
  Logger::log(kSupportModule, LOG_TRACE, "UnregisterClassObjects(): entering...");
  registrar.suspend();
  registrar.revoke();
  objects.persistence().saveAllDevices();
  registrar.resume();
  Logger::log(kSupportModule, LOG_TRACE, "UnregisterClassObjects(): exiting...");
}

int runServer(ClassObjectRegistrar& registrar) {
  ServerObjects& objects = ServerObjects::instance();
  const DWORD netError = startNetworkSupport();
  if (netError != ERROR_SUCCESS) {
    Logger::log(kWinMain, LOG_ERROR, "Failed to load IP support error=%u", static_cast<unsigned>(netError));
  }
  // The queue and the thread id exist before any client can get in, so that a
  // client that comes and goes at once still ends the loop.
  MSG peek;
  PeekMessage(&peek, nullptr, 0, 0, PM_NOREMOVE);
  gMainThreadId = GetCurrentThreadId();

  HRESULT hr = registrar.initialize();
  if (SUCCEEDED(hr)) hr = registerClassObjects(registrar, objects);
  if (FAILED(hr)) {
    registrar.revoke();
    registrar.uninitialize();
    ServerObjects::destroy();
    gMainThreadId = 0;
    return static_cast<int>(static_cast<DWORD>(hr) & 0xFFFF);
  }
  runMessageLoop();
  unregisterClassObjects(registrar, objects);
  registrar.uninitialize();
  ServerObjects::destroy();
  gMainThreadId = 0;
  return 0;
}

DWORD mainThreadId() { return gMainThreadId; }

bool postQuitToMainThread() {
  const DWORD thread = gMainThreadId;
  return thread != 0 && PostThreadMessage(thread, WM_QUIT, 0, 0);
}

}  // namespace qul::app
