// tarn_churn_client: a client process that binds, calls once and lets go, in a
// loop, for the tests of servers that end while clients come and go.
//   tarn_churn_client ROUNDS
// Each round activates the test server's class, calls openPort once and
// releases the component. Every failure is written to standard error; exit
// code 0 when every round worked (it prints how often the server changed), 1 when some failed, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>

#include "platform/com/rpc.h"
#include "tests/com/installation.h"

using namespace qul;

int main(int argc, char** argv) {
  const long rounds = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: tarn_churn_client ROUNDS\n");
    return 2;
  }
  comtest::useProxies();
  int failures = 0;
  int servers = 0;   // how often the server changed
  DWORD lastServer = 0;
  for (long round = 0; round < rounds; ++round) {
    ITarnComponent* component = nullptr;
    HRESULT hr = CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, comtest::kServerIid,
                                  reinterpret_cast<void**>(&component));
    if (FAILED(hr)) {
      std::fprintf(stderr, "round %ld: activation failed: 0x%08X\n", round, static_cast<unsigned>(hr));
      ++failures;
      continue;
    }
    DWORD rc = 99, handle = 0;
    hr = component->openPort(&rc, "IP_1", &handle);
    if (hr != S_OK || rc != 0 || handle != 1) {
      std::fprintf(stderr, "round %ld: first call after activation failed: 0x%08X (rc %u)\n", round,
                   static_cast<unsigned>(hr), static_cast<unsigned>(rc));
      ++failures;
    }
    const DWORD server = CoGetServerProcessId(component);
    if (server != lastServer) ++servers;
    lastServer = server;
    component->Release();
  }
  std::printf("%d servers\n", servers);
  return failures == 0 ? 0 : 1;
}
