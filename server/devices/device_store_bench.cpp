// Every component call looks its port up in the store; this measures that
// lookup with a realistic number of ports, alone and from several threads.
#include <benchmark/benchmark.h>

#include "server/devices/device_store.h"

using qul::devices::DeviceStore;
using qul::devices::InvalidDevice;

namespace {

class HandleDevice : public InvalidDevice {
 public:
  explicit HandleDevice(DWORD handle) : handle_(handle) {}
  DWORD portHandle() const override { return handle_; }

 private:
  DWORD handle_;
};

DeviceStore& filledStore() {
  static DeviceStore* store = [] {
    auto* s = new DeviceStore;
    for (DWORD h = 10000; h < 10064; ++h) s->add(std::make_shared<HandleDevice>(h));
    return s;
  }();
  return *store;
}

void BM_DeviceStoreGet(benchmark::State& state) {
  DeviceStore& store = filledStore();
  DWORD handle = 10000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get(handle));
    handle = handle == 10070 ? 10000 : handle + 1;   // a few unknown handles too
  }
}
BENCHMARK(BM_DeviceStoreGet)->Threads(1)->Threads(4);

void BM_DeviceStoreListHandles(benchmark::State& state) {
  DeviceStore& store = filledStore();
  std::vector<DWORD> handles;
  for (auto _ : state) benchmark::DoNotOptimize(store.listHandles(&handles));
}
BENCHMARK(BM_DeviceStoreListHandles);

}  // namespace
