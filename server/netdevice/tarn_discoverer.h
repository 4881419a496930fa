// Finds the network adapters on the local subnets and on the subnets the user
// listed: one discovery request to the directed broadcast of every subnet,
// one common wait while the replies come in on the stacks' receive threads,
// then a device in the store for every adapter whose port is not in use. It
// also looks for one adapter by MAC, for a device whose adapter moved.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/devices/device_store.h"
#include "server/netdevice/tarn_device_services.h"
#include "server/transport/channel.h"
#include "server/transport/search_entry.h"

namespace qul::netdevice {

// One adapter that answered a discovery request.
struct DiscoveredRecord {
  DWORD network = 0;
  DWORD mask = 0;
  DWORD broadcast = 0;   // the destination the answer came back through
  DWORD address = 0;     // the adapter (the sender of the answer)
  BYTE mac[6] = {};
  DWORD modelNumber = 0;
  std::string nickname;
};

// The port handle discovery gives the adapter with that MAC (wire order).
DWORD portHandleForMac(const BYTE mac[6]);

class TarnDiscoverer final : public transport::Channel {
 public:
  static constexpr DWORD kCollectMs = 2000;

  // The listed subnets: a text of network addresses separated by ";" and
  // their count (the component's discovery subnet list).
  using SubnetList = std::function<std::string(DWORD* count)>;

  TarnDiscoverer(devices::DeviceStore& store, std::shared_ptr<TarnDeviceServices> deviceServices, SubnetList subnets,
                 DWORD collectMs = kCollectMs);

  void discover();
  bool discoverSpecificDevice(const std::string& macText, DWORD network, DWORD* address);
  void processDiscoveredDevices();
  // The entries of the last search (for tests and logs).
  std::vector<transport::SearchEntry> searchList() const;

  // Channel face: the upper neighbour of the stacks it builds.
  DWORD close() override { return ERROR_SUCCESS; }
  DWORD open() override { return ERROR_SUCCESS; }
  DWORD write(const BYTE*, DWORD, DWORD* written) override;
  DWORD acceptVisitor(transport::TarnVisitor*) override { return ERROR_SUCCESS; }
  void acceptData(transport::Packet& packet) override;

 private:
  void buildSearchList();
  void addEntry(const transport::SearchEntry& entry);
  // Sends one discovery request per entry, waits, and destroys the stacks.
  void search(const std::vector<transport::SearchEntry>& entries);

  devices::DeviceStore& store_;
  std::shared_ptr<TarnDeviceServices> deviceServices_;
  SubnetList subnets_;
  const DWORD collectMs_;

  std::mutex searchLock_;                        // one search at a time
  mutable std::mutex lock_;                      // the list and both maps
  std::vector<transport::SearchEntry> entries_;
  std::map<DWORD, transport::SearchEntry> byBroadcast_;
  std::map<std::string, DiscoveredRecord> discovered_;
};

}  // namespace qul::netdevice
