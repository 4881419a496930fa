// The proxy/stub of the component interface and the event-sink interface.
//
// Registration (HKEY_CLASSES_ROOT, string values):
//   Interface\{component iid}            (default) "ITarnComponent"
//   Interface\{component iid}\NumMethods (default) "31"
//   Interface\{component iid}\ProxyStubClsid32 (default) {component iid}
//   Interface\{event-sink iid}           (default) "ITarnEventSink"
//   Interface\{event-sink iid}\NumMethods (default) "4"
//   Interface\{event-sink iid}\ProxyStubClsid32 (default) {component iid}
//   CLSID\{component iid}                (default) "Tarn Proxy/Stub Factory"
//   CLSID\{component iid}\InprocServer32 (default) the library's path,
//                                        "ThreadingModel" "Both"
// The proxy/stub class id is the component interface's id, so installations
// with their own interface ids keep their own registrations. The factory
// tells the two interfaces apart by the name under Interface\{iid} (or by the
// built-in ids, which need no registration).
#pragma once

#include <string>

#include "platform/com/rpc.h"
#include "common/interface/tarn_interfaces.h"

namespace qul::tarnps {

// The factory (one per process; not reference counted).
IPSFactoryBuffer* factory();

// Serves both interfaces in this process without the registry.
void registerInProcess(REFIID componentIid, REFIID sinkIid);

// Writes and removes the registration above. Results are HRESULTs.
HRESULT registerInterfaces(const std::string& libraryPath, REFIID componentIid, REFIID sinkIid);
HRESULT unregisterInterfaces(REFIID componentIid, REFIID sinkIid);

// The two interface ids of the installation with this prefix: the Runtime
// settings "ServerIID" and "EventSinkIID", else the built-in ids.
void installationIids(const std::string& prefix, IID* componentIid, IID* sinkIid);

}  // namespace qul::tarnps
