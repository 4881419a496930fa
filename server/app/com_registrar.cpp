/*
 * Wraps the COM calls for the server's class object. initialize joins the multithreaded apartment,
 * sets process-wide security and registers the in-process proxy/stub for the server and event-sink
 * interface ids. registerSuspended registers the component and keeps the cookie that revoke needs.
 * resume then makes class objects available, and suspend, revoke and uninitialize undo these
 * steps.
 */
#include "server/app/com_registrar.h"

#include "common/log/logger.h"
#include "platform/com/com.h"
#include "server/app/localized_ids.h"
#include "server/component/tarn_component.h"
#include "common/tarnps/tarnps.h"

namespace qul::app {

namespace {
constexpr const char* kLog = "TarnSupportModule";
}

HRESULT ComRegistrar::initialize() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  // The security call's result does not change what initialize returns. Once CoInitializeEx
  // succeeds, initialize always returns S_OK.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  const LocalizedIds ids = localizedIds();
  tarnps::registerInProcess(ids.serverIid, ids.eventSinkIid);
  return S_OK;
}

HRESULT ComRegistrar::registerSuspended() {
  // The cast through the component interface picks which IUnknown base is registered.
  IUnknown* component = static_cast<ITarnComponent*>(&ServerObjects::instance().component());
  HRESULT hr = CoRegisterClassObject(localizedIds().serverClsid, component, CLSCTX_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie_);
  if (FAILED(hr)) Logger::log(kLog, LOG_INFO, "CoRegisterClassObject failed: 0x%08X", static_cast<unsigned>(hr));
  return hr;
}

HRESULT ComRegistrar::resume() { return CoResumeClassObjects(); }

void ComRegistrar::suspend() { CoSuspendClassObjects(); }

// A cookie of 0 means nothing is registered, so a second revoke does nothing.
void ComRegistrar::revoke() {
  if (cookie_ == 0) return;
  CoRevokeClassObject(cookie_);
  cookie_ = 0;
}

void ComRegistrar::uninitialize() { CoUninitialize(); }

}  // namespace qul::app
