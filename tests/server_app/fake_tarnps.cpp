// A stand-in for the proxy/stub library, for the server's registration tests.
// RegSvr32 loads it by the installation's name and calls its entries. Each
// call is appended to "fakeps.log" in the host root; QUL_FAKEPS_RESULT gives
// the HRESULT to answer, and with QUL_FAKEPS_HOLD set the call waits (at most
// 60 s) until the test sets the event "fakeps release", then sets
// "fakeps done".
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/hostroot/hostroot.h"
#include "platform/sync/sync.h"

namespace {

std::int32_t answer(const char* entry) {
  std::ofstream(qul::hostroot::root() / "fakeps.log", std::ios::app) << entry << "\n";
  if (std::getenv("QUL_FAKEPS_HOLD") != nullptr) {
    qul::HANDLE release = qul::CreateEvent(true, false, "fakeps release");
    qul::HANDLE done = qul::CreateEvent(true, false, "fakeps done");
    qul::WaitForSingleObject(release, 60000);
    qul::SetEvent(done);
    qul::CloseHandle(release);
    qul::CloseHandle(done);
  }
  const char* result = std::getenv("QUL_FAKEPS_RESULT");
  return result ? static_cast<std::int32_t>(std::strtoul(result, nullptr, 0)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t DllRegisterServer() { return answer("register"); }
extern "C" __attribute__((visibility("default"))) std::int32_t DllUnregisterServer() { return answer("unregister"); }
