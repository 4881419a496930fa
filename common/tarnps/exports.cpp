// The library's exports: the proxy/stub factory for the runtime, and the
// registration that regsvr32 runs.
#include <dlfcn.h>

#include <cctype>
#include <filesystem>

#include "common/tarnps/tarnps.h"
#include "platform/base/ascii.h"

namespace qul::tarnps {
// Defined with the factory code; returns the process-lifetime factory for the component id, with
// the sink id taken from the registry.
IPSFactoryBuffer* factoryFor(REFIID componentIid);
}

namespace {

// Asks dladdr which loaded file holds this very function; the result is empty when that fails, and
// the raw file name when canonical() fails.
std::string ownPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string(info.dli_fname) : p.string();
}

// The installation prefix: the first four characters of the file's base name, lower-cased.
std::string ownPrefix(const std::string& path) {
  // stem() drops the directory and the last extension, so "/x/qnmoTarn.so" gives "qnmoTarn" and
  // then "qnmo"; names shorter than four characters give an empty prefix.
  std::string base = std::filesystem::path(path).stem().string();
  if (base.size() < 4) return {};
  return qul::ascii::lower(base.substr(0, 4));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) qul::HRESULT DllGetClassObject(const qul::CLSID* clsid,
                                                                                  const qul::IID* iid,
                                                                                  void** object) {
  using namespace qul;
  if (clsid == nullptr || iid == nullptr || object == nullptr) return E_POINTER;
  *object = nullptr;
  // The class id is not compared with anything; it is used as the component interface id, so every
  // clsid gets a factory keyed by it.
  if (*iid != IID_IPSFactoryBuffer && *iid != IID_IUnknown) return E_NOINTERFACE;
  *object = tarnps::factoryFor(*clsid);
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) qul::HRESULT DllRegisterServer() {
  using namespace qul;
  std::string path = ownPath();
  // Registration needs the path for InprocServer32, so it stops here; unregistration below goes on
  // with an empty prefix instead.
  if (path.empty()) return E_UNEXPECTED;
  IID component, sink;
  tarnps::installationIids(ownPrefix(path), &component, &sink);
  return tarnps::registerInterfaces(path, component, sink);
}

extern "C" __attribute__((visibility("default"))) qul::HRESULT DllUnregisterServer() {
  using namespace qul;
  IID component, sink;
  tarnps::installationIids(ownPrefix(ownPath()), &component, &sink);
  return tarnps::unregisterInterfaces(component, sink);
}
