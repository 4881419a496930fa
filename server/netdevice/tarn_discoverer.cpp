/*
 * Finds network adapters by broadcasting status requests over UDP NPA stacks and turns their
 * status replies into devices in the store. A full discovery builds a search list from the host's
 * interfaces and the configured subnets, opens one stack per broadcast with this object as its
 * upper neighbour, waits collectMs_ while replies arrive through acceptData on the stacks' receive
 * threads, then makes one device per replying MAC whose port is not open. searchLock_ keeps whole
 * searches from overlapping; lock_ guards the search list, the broadcast index and the discovered
 * records that acceptData fills. discoverSpecificDevice runs the same path for one network and
 * reports one MAC's address.
 */
#include "server/netdevice/tarn_discoverer.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>

#include "common/log/logger.h"
#include "platform/process/process.h"
#include "server/model/printer_model.h"
#include "server/netdevice/tarn_device.h"
#include "server/transport/channel_factory.h"
#include "server/transport/local_interfaces.h"
#include "server/transport/tarn_visitor.h"
#include "server/transport/tarn_wire.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;

namespace {

constexpr const char* kLog = "TarnDiscoverer";

// A listed subnet must be an address: the address parser reads any other text
// as 255.255.255.255, which would search the whole wire instead.
bool isAddressText(const std::string& text) {
  in_addr parsed{};
  return ::inet_aton(text.c_str(), &parsed) != 0;
}

// The adapter's address lies in the network it was found through: only then
// does its device get a logical port name.
bool inItsNetwork(const DiscoveredRecord& r) { return (r.address & r.mask) == r.network; }

}  // namespace

// The handle comes from MAC bytes 2 to 5 plus 10000: bytes 01 02 03 04 give 4096 + 512 + 48 + 4 +
// 10000 = 14660.
DWORD portHandleForMac(const BYTE mac[6]) {
  return DWORD{mac[2]} * 4096 + DWORD{mac[3]} * 256 + DWORD{mac[4]} * 16 + DWORD{mac[5]} + 10000;
}

TarnDiscoverer::TarnDiscoverer(devices::DeviceStore& store, std::shared_ptr<TarnDeviceServices> deviceServices,
                               SubnetList subnets, DWORD collectMs)
    : store_(store), deviceServices_(std::move(deviceServices)), subnets_(std::move(subnets)), collectMs_(collectMs) {}

// The discoverer only receives through its stacks; any write is refused and reports zero bytes
// written.
DWORD TarnDiscoverer::write(const BYTE*, DWORD, DWORD* written) {
  if (written != nullptr) *written = 0;
  return ERROR_NOT_SUPPORTED;
}

std::vector<SearchEntry> TarnDiscoverer::searchList() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_;
}

// With lock_ held.
void TarnDiscoverer::addEntry(const SearchEntry& entry) {
  entries_.push_back(entry);
  // acceptData finds a reply's entry through this index; of two entries with the same broadcast,
  // the later one's mask and network are used.
  byBroadcast_[entry.broadcast] = entry;
}

void TarnDiscoverer::buildSearchList() {
  std::lock_guard<std::mutex> g(lock_);
  // The list is rebuilt on every discovery, so an interface or subnet that is gone is no longer
  // searched.
  entries_.clear();
  byBroadcast_.clear();
  LocalInterfaces local;
  for (DWORD i = 0; i < local.count(); ++i) {
    SearchEntry e;
    // An interface is searched only when its broadcast, network and mask can all be read.
    if (local.broadcast(i, &e.broadcast) && local.network(i, &e.network) && local.mask(i, &e.mask)) addEntry(e);
  }
  DWORD count = 0;
  const std::string text = subnets_ ? subnets_(&count) : std::string();
  if (text.empty() || count == 0) return;
  std::stringstream items(text);
  std::string item;
  for (DWORD n = 0; n < count && std::getline(items, item, ';');) {
    if (item.empty()) continue;
    ++n;
    if (!isAddressText(item)) {
      Logger::log(kLog, LOG_INFO, "discover: ignored subnet \"%s\" of the search list", item.c_str());
      continue;
    }
    SearchEntry e;
    e.broadcast = LocalInterfaces::directedBroadcast(item);
    e.mask = LocalInterfaces::networkMask(item);
    // The network is the broadcast with the host bits masked off, the form inItsNetwork compares
    // against.
    e.network = e.broadcast & e.mask;
    if (e.broadcast == 0) {
      Logger::log(kLog, LOG_INFO, "discover: ignored subnet \"%s\" of the search list", item.c_str());
      continue;
    }
    addEntry(e);
  }
}

void TarnDiscoverer::search(const std::vector<SearchEntry>& entries) {
  // The stacks stay alive through the wait so their receive threads can deliver replies; clearing
  // them afterwards tears them all down.
  std::vector<std::unique_ptr<NpaTransportChannel>> stacks;
  for (const SearchEntry& e : entries) {
    Logger::log(kLog, LOG_INFO, "discover channel=%s", dottedText(e.broadcast).c_str());
    try {
      stacks.push_back(createNpaTarnUdp(dottedText(e.broadcast), deviceServices_->timing, true));
    } catch (const std::exception& ex) {
      Logger::log(kLog, LOG_INFO, "discover: no channel to %s: %s", dottedText(e.broadcast).c_str(), ex.what());
      continue;
    }
    // With this object as upper neighbour, the stack hands each reply to acceptData.
    stacks.back()->setUpper(this);
    stacks.back()->setHandle(1);
    DiscoverVisitor visitor(e);
    stacks.back()->acceptVisitor(&visitor);
  }
  // One wait covers all the stacks, and none is made when no stack could be built.
  if (!stacks.empty()) Sleep(collectMs_);
  stacks.clear();
}

void TarnDiscoverer::discover() {
  // A full discovery and a specific search both clear and reuse the same list and records, so only
  // one of them may run at a time.
  std::lock_guard<std::mutex> one(searchLock_);
  Logger::log(kLog, LOG_TRACE, "discover entry");
  buildSearchList();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Cleared before searching, so only replies of this run become devices.
    discovered_.clear();
  }
  search(searchList());
  processDiscoveredDevices();
  Logger::log(kLog, LOG_TRACE, "discover rc=void");
}

void TarnDiscoverer::acceptData(Packet& packet) {
  Logger::log(kLog, LOG_TRACE, "acceptData packet=0x%lx sourceIP=0x%08x",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&packet)),
              static_cast<unsigned>(packet.peerAddress()));
  if (!packet.isStatusPayload()) {
    Logger::log(kLog, LOG_INFO, "acceptData ignored a packet that is not a status reply");
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  // A reply is matched by the broadcast it came through; one through a broadcast that is not in
  // the current list is dropped.
  auto entry = byBroadcast_.find(packet.channelDestination());
  if (entry == byBroadcast_.end()) {
    Logger::log(kLog, LOG_INFO, "acceptData ignored a reply through %s, which was not searched",
                dottedText(packet.channelDestination()).c_str());
    return;
  }
  DiscoveredRecord r;
  model::PrinterModel::getPrinterModelFromTriplets(packet.data(), packet.size(), &r.modelNumber);
  r.mask = entry->second.mask;
  std::memcpy(r.mac, packet.mac().data(), 6);
  r.broadcast = packet.channelDestination();
  r.network = packet.searchNetwork();
  r.address = packet.peerAddress();
  r.nickname = packet.text();
  // An adapter may answer through more than one searched broadcast (its own
  // subnet's and a wider one). It keeps its first record, unless that one was
  // through a network its address lies outside of and this one is through its
  // own: the order of the answers must not decide whether its port is named.
  auto [kept, first] = discovered_.emplace(tarnwire::macText(r.mac), r);
  if (!first && !inItsNetwork(kept->second) && inItsNetwork(r)) kept->second = r;
  Logger::log(kLog, LOG_TRACE, "acceptData rc=void");
}

void TarnDiscoverer::processDiscoveredDevices() {
  // The records are swapped out under the lock so devices are built without holding it, and
  // discovered_ is left empty.
  std::map<std::string, DiscoveredRecord> records;
  {
    std::lock_guard<std::mutex> g(lock_);
    records.swap(discovered_);
  }
  model::PrinterModel models;
  for (const auto& [mac, r] : records) {
    const DWORD handle = portHandleForMac(r.mac);
    // An adapter whose port is open is left as it stands rather than replaced by a fresh device.
    if (store_.get(handle)->isOpen()) {
      Logger::log(kLog, LOG_INFO, "processDiscoveredDevices device=active PortHandle=%u", static_cast<unsigned>(handle));
      continue;
    }
    std::string modelName;
    models.getPrinterModelName(r.modelNumber, &modelName);
    if (modelName.empty()) modelName = "Quillon";
    std::string portName;
    // An adapter found outside its own network gets an empty port name.
    if (inItsNetwork(r)) portName = modelName + "_" + mac.substr(6);
    // Each record makes a new device that shares the discoverer's services and is filled from the
    // reply before it is added.
    auto device = std::make_shared<TarnDevice>(deviceServices_);
    device->setAddressText(dottedText(r.address));
    device->setMacText(mac);
    device->setPortName(portName);
    device->setModel(r.modelNumber, modelName);
    device->setPortHandle(handle);
    device->setNumericAddress(r.address);
    device->setNetwork(r.network);
    device->setBroadcast(r.broadcast);
    device->setNickname(r.nickname);
    store_.add(device);
  }
}

bool TarnDiscoverer::discoverSpecificDevice(const std::string& macText, DWORD network, DWORD* address) {
  std::lock_guard<std::mutex> one(searchLock_);
  Logger::logText(kLog, LOG_TRACE, "discoverSpecificDevice() entry mac=" + macText);
  SearchEntry e;
  e.network = network;
  // The broadcast and mask are first derived from the network text alone; a matching local
  // interface below replaces them.
  e.broadcast = LocalInterfaces::directedBroadcast(dottedText(network));
  e.mask = LocalInterfaces::networkMask(dottedText(network));
  // A network of one of this host's interfaces is searched through that
  // interface's own broadcast: its mask may be narrower than its class.
  LocalInterfaces local;
  for (DWORD i = 0; i < local.count(); ++i) {
    SearchEntry own;
    if (local.network(i, &own.network) && own.network == network && local.broadcast(i, &own.broadcast) &&
        local.mask(i, &own.mask)) {
      e = own;
      break;
    }
  }
  {
    // The single entry replaces the search list, so replies through any other broadcast are
    // ignored during this search.
    std::lock_guard<std::mutex> g(lock_);
    entries_.clear();
    byBroadcast_.clear();
    discovered_.clear();
    addEntry(e);
  }
  search({e});
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [mac, r] : discovered_) {
      if (mac == macText) {
        // The caller's address is written only when the MAC replied; otherwise it stays untouched
        // and false is returned.
        if (address != nullptr) *address = r.address;
        found = true;
        break;
      }
    }
    // What this search found is not kept for the next full discovery.
    discovered_.clear();
  }
  Logger::log(kLog, LOG_TRACE, "discoverSpecificDevice() exit found=%u", found ? 1u : 0u);
  return found;
}

}  // namespace qul::netdevice
