// The client library as an installation uses it: loaded by name, the server
// program registered as local server of its class, the proxy/stub library
// registered, the persisted devices the server loads at start.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/tarnclient.h"
#include "platform/library/library.h"
#include "tests/support/temp_root.h"

namespace qul::clienttest {

// The exports, bound through GetProcAddress as the port monitor binds them.
struct ClientLibrary {
  bool load(const std::filesystem::path& path);
  HMODULE module = nullptr;
  decltype(&::Initialize) Initialize = nullptr;
  decltype(&::Uninitialize) Uninitialize = nullptr;
  decltype(&::enumPorts) enumPorts = nullptr;
  decltype(&::openPort) openPort = nullptr;
  decltype(&::startDocPort) startDocPort = nullptr;
  decltype(&::writePort) writePort = nullptr;
  decltype(&::endDocPort) endDocPort = nullptr;
  decltype(&::closePort) closePort = nullptr;
  decltype(&::deletePort) deletePort = nullptr;
  decltype(&::fullRefresh) fullRefresh = nullptr;
  decltype(&::enumAll) enumAll = nullptr;
  decltype(&::tarnEnumSpecificPort) tarnEnumSpecificPort = nullptr;
  decltype(&::tarnStartDoc) tarnStartDoc = nullptr;
  decltype(&::tarnWrite) tarnWrite = nullptr;
  decltype(&::tarnEndDoc) tarnEndDoc = nullptr;
  decltype(&::tarnQueryCache) tarnQueryCache = nullptr;
  decltype(&::exchangeNPAData) exchangeNPAData = nullptr;
  decltype(&::setJobCancelMode) setJobCancelMode = nullptr;
  decltype(&::setJobControlMode) setJobControlMode = nullptr;
  decltype(&::setDiscoverySubnetIpList) setDiscoverySubnetIpList = nullptr;
  decltype(&::getDiscoverySubnetIpList) getDiscoverySubnetIpList = nullptr;
  decltype(&::registerForEvents) registerForEvents = nullptr;
  decltype(&::unregisterForEvents) unregisterForEvents = nullptr;
  decltype(&::pingAdapter) pingAdapter = nullptr;
};

// Installs the test server (with `devices` as persisted records) and the
// registered proxy/stub library in the current host root.
void installTestServer(const std::vector<std::string>& devices);
// Process ids of the running server programs whose file name is `program` of
// this host root.
std::vector<int> serverProcesses(const std::string& program);
// Waits (bounded) until the process has ended.
bool waitGone(int pid, unsigned timeoutMs);

// Events as the callback received them, on the library's threads.
struct ReceivedEvent {
  DWORD value, type, length, port;
  std::vector<BYTE> payload;
  bool payloadNull;
};
class EventLog {
 public:
  static EventLog& instance();
  static void callback(tarn::TarnEvent* e);
  bool waitFor(std::size_t count, unsigned timeoutMs);
  std::vector<ReceivedEvent> events();

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<ReceivedEvent> events_;
};

}  // namespace qul::clienttest
