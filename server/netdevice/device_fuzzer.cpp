// Fuzz target: arbitrary datagrams through the protocol and transport layers
// into a network device (its reply, payload and alert handling). The first
// byte picks the entry as in net_fuzzer; bit 3 of it also runs an NPA
// exchange that takes what the device has queued.
//
// Build and run as net_fuzzer (see there), target device_fuzzer:
//   build/fuzz/bin/device_fuzzer -max_total_time=60 -max_len=4097 /tmp/net_corpus server/transport/fuzz_corpus
#include <cstddef>
#include <cstdint>

#include "server/netdevice/tarn_device.h"
#include "tests/doubles/datagram_feeder.h"

namespace {

struct DeviceUnderFuzz {
  DeviceUnderFuzz() : services(std::make_shared<qul::netdevice::TarnDeviceServices>()) {
    services->replyTimeoutMs = 0;
    services->postEvent = [](const qul::events::Event& e) { (void)e.serializedSize(); };
    device = std::make_unique<qul::netdevice::TarnDevice>(services);
    device->setAddressText("127.1.0.5");
    device->setPortHandle(14660);
    feeder = std::make_unique<qul::doubles::DatagramFeeder>(device.get());
    feeder->wire().recordSent = false;
  }
  std::shared_ptr<qul::netdevice::TarnDeviceServices> services;
  std::unique_ptr<qul::netdevice::TarnDevice> device;
  std::unique_ptr<qul::doubles::DatagramFeeder> feeder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fuzz = new DeviceUnderFuzz();   // kept across inputs, as a device is
  fuzz->feeder->feed(data, size);
  if (size > 0 && (data[0] & 8) != 0) {
    qul::transport::NpaCommand query("Query Job");
    fuzz->device->sendAndReceiveNpa(query);
    if (query.reply != nullptr) qul::transport::NpaTranslator::confirm(query);
  }
  return 0;
}
