// What the runtime reads from HKEY_CLASSES_ROOT.
#pragma once

#include <string>

#include "platform/com/guid.h"

namespace qul::com {

// CLSID\{clsid}\LocalServer32 (default value): the server's command line.
bool lookupLocalServer(REFCLSID clsid, std::string* commandLine);
// <progId>\CLSID (default value).
bool lookupProgId(const std::string& progId, CLSID* clsid);
// Interface\{iid}\ProxyStubClsid32 and CLSID\{ps clsid}\InprocServer32.
bool lookupProxyStub(REFIID iid, CLSID* psClsid, std::string* library);

}  // namespace qul::com
