// tarn_sink_client: a second client process for the event tests.
//   tarn_sink_client NAME PORT
// Activates the server, advises a sink for notifications and alerts of PORT,
// sets the named event "NAME ready", writes every event it receives as a hex
// line to run/NAME.events and sets "NAME got". On "NAME unadvise" it
// unadvises and sets "NAME unadvised"; on "NAME exit" it lets go and ends.
// Every wait is bounded (60 s); exit code 0 on success. With
// QUL_SINK_CLIENT_REGISTRY set it uses the registered proxy/stub library.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/hostroot/hostroot.h"
#include "platform/sync/sync.h"
#include "tests/com/installation.h"

using namespace qul;

namespace {

class FileSink final : public ITarnEventSink {
 public:
  FileSink(std::string path, HANDLE got) : path_(std::move(path)), got_(got) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == comtest::kSinkIid) {
      *object = static_cast<ITarnEventSink*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnEvent(const BYTE* buffer, DWORD size) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      std::ofstream out(path_, std::ios::app);
      out << comtest::hex(std::vector<BYTE>(buffer, buffer + size)) << "\n";
    }
    SetEvent(got_);
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::string path_;
  HANDLE got_;
};

HANDLE named(const std::string& name) { return CreateEvent(true, false, name.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarn_sink_client NAME PORT\n");
    return 2;
  }
  const std::string name = argv[1];
  const DWORD port = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  HANDLE ready = named(name + " ready");
  HANDLE got = named(name + " got");
  HANDLE unadvise = named(name + " unadvise");
  HANDLE unadvised = named(name + " unadvised");
  HANDLE exitNow = named(name + " exit");
  // With QUL_SINK_CLIENT_REGISTRY set, the proxies come from the library the
  // registry names, as in an installed client.
  if (std::getenv("QUL_SINK_CLIENT_REGISTRY") == nullptr) comtest::useProxies();
  ITarnComponent* component = nullptr;
  HRESULT hr = CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, comtest::kServerIid,
                                reinterpret_cast<void**>(&component));
  if (FAILED(hr)) {
    std::fprintf(stderr, "activation failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 3;
  }
  FileSink sink((hostroot::runDir() / (name + ".events")).string(), got);
  DWORD id = 0;
  if (FAILED(component->Advise(comtest::kSinkIid, &sink, port, 1, &id)) ||
      FAILED(component->Advise(comtest::kSinkIid, &sink, port, 14, &id))) {
    return 4;
  }
  SetEvent(ready);
  if (WaitForSingleObject(unadvise, 60000) != WAIT_OBJECT_0) return 5;
  component->Unadvise(port, 1, id);
  component->Unadvise(port, 14, id);
  SetEvent(unadvised);
  if (WaitForSingleObject(exitNow, 60000) != WAIT_OBJECT_0) return 6;
  component->Release();
  for (HANDLE h : {ready, got, unadvise, unadvised, exitNow}) CloseHandle(h);
  return 0;
}
