// The utility host's side of the adapter page: it asks the print server
// (through the client library) for the adapters and the discovery subnets,
// and carries out what the page's callback asks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <array>
#include <mutex>
#include <list>

#include "client/tarnclient.h"
#include "platform/spooler/spooler.h"
#include "platform/library/library.h"
#include "ui/guikit/records.h"

namespace qul::host {

// The client library's exports the host uses, bound by name.
struct Client {
  bool load(const std::string& name, std::string* why);
  HMODULE module = nullptr;
  decltype(&::Initialize) Initialize = nullptr;
  decltype(&::Uninitialize) Uninitialize = nullptr;
  decltype(&::fullRefresh) fullRefresh = nullptr;
  decltype(&::enumAll) enumAll = nullptr;
  decltype(&::setAdapterIpAddress) setAdapterIpAddress = nullptr;
  decltype(&::setDiscoverySubnetIpList) setDiscoverySubnetIpList = nullptr;
  decltype(&::getDiscoverySubnetIpList) getDiscoverySubnetIpList = nullptr;
  decltype(&::pingAdapter) pingAdapter = nullptr;
};

// The page's record of one adapter; `portsWithPrinters` are the ports a printer is installed on.
PRINTERPORTINFO recordOf(const tarn::TarnDeviceInfo& device, const std::vector<std::string>& portsWithPrinters);
// The entries of a subnet list text ("a;b;c;") that fit the page's 16-byte
// field; longer ones (which the page cannot show) go to `tooLong`.
std::vector<std::string> parseSubnets(const std::string& list, std::vector<std::string>* tooLong);
// The page's answer for the server's result of an address change: 1 done,
// 2 the address is in use, 4 not on this network, 3 refused otherwise.
int addressAnswer(DWORD result);

// What the page is shown: the adapters and the subnets, as the page's arrays.
struct Snapshot {
  std::vector<PRINTERPORTINFO> adapters;
  std::vector<std::array<char, 16>> subnets;
  std::vector<std::string> refused;   // subnet texts too long to show; kept aside
  DWORD error = 0;                    // the first failed call's code
};

class Host {
 public:
  explicit Host(Client& client) : client_(client) {}
  // Lists the adapters and subnets; with `search`, a full refresh comes first.
  Snapshot collect(bool search);
  int setAddress(const PRINTERPORTINFO& record);
  // Sends the page's entries, followed by the entries too long to show that
  // the last collect set aside: the server keeps every entry it had unless
  // the user removed it.
  DWORD setSubnets(const char* entries, std::size_t count);
  int extraAction(const PRINTERPORTINFO& record);

 private:
  Client& client_;
  std::mutex asideLock_;
  std::vector<std::string> aside_;   // guarded by asideLock_
};

}  // namespace qul::host
