// Network devices against the adapter simulator: a device store, a real
// event manager with one registered client, and device services with short
// time-outs and a private keep-alive ticker.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/events/event_manager.h"
#include "server/netdevice/tarn_device.h"
#include "server/netdevice/tarn_discoverer.h"
#include "tests/net/sim_fixture.h"

namespace qul::nettest {

using namespace netdevice;
using namespace transport;

inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 131 + i / 977) & 0xFF);
  return b;
}

inline DWORD hostOrder(const char* dotted) { return ntohl(::inet_addr(dotted)); }

// Polls a state that nothing signals (a thread's progress) until it holds or
// the time-out passes; returns its last value.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The client side of the event manager: records every delivered event.
class EventLog : public events::EventsComponent {
 public:
  void sendEvent(DWORD, const events::Event& event) override {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<events::Event>&)>& pred, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(events_); });
  }
  std::vector<events::Event> events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // The state codes of the notifications, in delivery order.
  std::vector<DWORD> states() {
    std::vector<DWORD> out;
    for (const events::Event& e : events()) {
      if (e.type() == events::Event::kNotification) out.push_back(e.value());
    }
    return out;
  }
  std::vector<events::Event> ofType(DWORD type) {
    std::vector<events::Event> out;
    for (const events::Event& e : events()) {
      if (e.type() == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<events::Event> events_;
};

class DeviceFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    services = std::make_shared<TarnDeviceServices>();
    services->timing.openTimeoutMs = 800;
    services->timing.ackTimeoutMs = 500;
    services->timing.keepAliveAckTimeoutMs = 300;
    services->timing.keepAlivePeriodMs = 3600000;
    services->timing.timer = &ticker;
    services->replyTimeoutMs = 500;
    services->writeRetryDelayMs = 100;
    services->recoveryRetryDelayMs = 100;
    services->setAddressSettleMs = 200;
    services->postEvent = [this](const events::Event& e) { events.postEvent(e); };
    services->factoryAddress = [] { return std::string("192.0.0.192"); };
    services->findAdapter = [this](const std::string& mac, DWORD network, DWORD* address) {
      return discoverer().discoverSpecificDevice(mac, network, address);
    };
  }
  void TearDown() override {
    store.remove(kHandle);
    discoverer_.reset();
    SimFixture::TearDown();
  }

  TarnDiscoverer& discoverer() {
    if (discoverer_ == nullptr) {
      discoverer_ = std::make_unique<TarnDiscoverer>(store, services, subnetList, 300);
    }
    return *discoverer_;
  }

  // The device of the adapter at `address` (subnet 127.1.0.0/16), filed in
  // the store, with a client registered for its state changes and alerts.
  std::shared_ptr<TarnDevice> device(const char* address = kAdapter, const char* mac = kAdapterMac) {
    auto d = std::make_shared<TarnDevice>(services);
    d->setAddressText(address);
    d->setMacText(mac);
    d->setPortName("K31_020304");
    d->setPortHandle(kHandle);
    d->setNetwork(hostOrder("127.1.0.0"));
    d->setBroadcast(hostOrder("127.1.255.255"));
    store.add(d);
    events.registerForEvents(&log, kHandle, 1, events::Event::kNotification);
    return d;
  }

  // How many NPA commands of that class and command the adapter received.
  std::size_t npaOfClassCount(BYTE cls, BYTE cmd, const char* address = kAdapter) {
    tarnsim::AdapterStats st;
    sim->stats(address, &st);
    std::size_t n = 0;
    for (const auto& p : st.npaReceived) n += (p.size() > 5 && p[4] == cls && p[5] == cmd) ? 1 : 0;
    return n;
  }

  static constexpr DWORD kHandle = 14660;
  KeepAliveTimer ticker{50};
  devices::DeviceStore store;
  EventLog log;                // outlives the event manager, whose delivery threads call it
  events::EventManager events{store};
  std::shared_ptr<TarnDeviceServices> services;
  TarnDiscoverer::SubnetList subnetList;
  std::unique_ptr<TarnDiscoverer> discoverer_;
};

}  // namespace qul::nettest
