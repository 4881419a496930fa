/*
 * Reads class, ProgID and proxy/stub registrations from the default values of HKEY_CLASSES_ROOT
 * keys; an empty default counts the same as a missing one.
 */
#include "platform/com/lookup.h"

#include "platform/registry/registry.h"

namespace qul::com {

namespace {
bool defaultValue(const std::string& key, std::string* out) {
  return registry::getString(HKEY_CLASSES_ROOT, key, "", out) == ERROR_SUCCESS && !out->empty();
}
}  // namespace

bool lookupLocalServer(REFCLSID clsid, std::string* commandLine) {
  return defaultValue("CLSID\\" + guidToString(clsid) + "\\LocalServer32", commandLine);
}

bool lookupProgId(const std::string& progId, CLSID* clsid) {
  std::string text;
  return defaultValue(progId + "\\CLSID", &text) && guidFromString(text, clsid);
}

bool lookupProxyStub(REFIID iid, CLSID* psClsid, std::string* library) {
  std::string text;
  if (!defaultValue("Interface\\" + guidToString(iid) + "\\ProxyStubClsid32", &text)) return false;
  if (!guidFromString(text, psClsid)) return false;
  // The key is built from the registry text as stored; *psClsid is already written when this last
  // lookup fails.
  return defaultValue("CLSID\\" + text + "\\InprocServer32", library);
}

}  // namespace qul::com
