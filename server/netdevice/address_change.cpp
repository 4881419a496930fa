/*
 * Runs one address change for a TarnDevice, working directly on its NPA lock, open lock and
 * channel. run() refuses while printing or for a text that is not an address. Under the NPA lock
 * it then releases the port, broadcasts the new address and polls for status at that address
 * before sending the printer its address. The address kept at construction is put back if the poll
 * fails, and wasOpen_ decides whether tellPrinter leaves the port open.
 */
#include "server/netdevice/address_change.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/log/logger.h"
#include "platform/process/process.h"
#include "server/netdevice/tarn_device.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;

namespace {
constexpr const char* kLog = "TarnDevice";
}

AddressChange::AddressChange(TarnDevice& device, std::string macText, std::string newAddress)
    : device_(device), macText_(std::move(macText)), newAddress_(std::move(newAddress)),
      keptAddress_(device.addressText()) {}

DWORD AddressChange::run() {
  const unsigned h = static_cast<unsigned>(device_.portHandle());
  Logger::log(kLog, LOG_TRACE, "setIPAddress() entry portHandle=%u", h);
  if (device_.state() == TarnDevice::kStatePrinting) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() rc=%u portHandle=%u printing in progress", 170u, h);
    return ERROR_BUSY;
  }
  const DWORD newNumeric = parseDotted(newAddress_);
  if (newNumeric == 0) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() portHandle=%u bad address \"%s\"", h, newAddress_.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> npa(device_.npa_.npaLock());
  if (!releasePort()) return ERROR_BUSY;
  const std::string factory = device_.services_->factoryAddress ? device_.services_->factoryAddress() : std::string();
  // With a non-factory address, a trial open decides: ERROR_BUSY stops the change, a successful
  // open is closed again at once, and any other result lets the change go on.
  if (device_.addressText() != factory) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() device address is not default");
    DWORD rc = device_.openPort();
    if (rc == ERROR_SUCCESS) device_.closePort();
    if (rc == ERROR_BUSY) {
      Logger::log(kLog, LOG_INFO, "setIPAddress() PortHandle=%u,openPort rc=%u", h, static_cast<unsigned>(rc));
      return rc;
    }
  }
  sendNewAddress();
  device_.setAddressText(newAddress_);
  std::unique_ptr<Packet> payload;
  // The status poll waits at most 1000 ms: a reply timeout of 3000 gives 1000, and one of 400
  // stays 400.
  const DWORD lowered = std::min<DWORD>(1000, device_.npa_.replyTimeoutMs());
  if (!device_.requestStatus(15, lowered, &payload)) {
    device_.setAddressText(keptAddress_);
    Logger::log(kLog, LOG_ERROR, "setIPAddress() exit rc=%u", static_cast<unsigned>(ERROR_NOT_FOUND));
    return ERROR_NOT_FOUND;
  }
  const DWORD rc = tellPrinter(newNumeric);
  Logger::log(kLog, LOG_TRACE, "setIPAddress() exit rc=%u", static_cast<unsigned>(rc));
  return rc;
}

bool AddressChange::releasePort() {
  if (device_.hasChannel()) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() channel exists");
    device_.closePort();
    wasOpen_ = true;
    // If closing did not end the channel, others still use it, so the caller's open is restored
    // and the change is refused.
    if (device_.hasChannel()) {
      device_.openPort();
      return false;
    }
  }
  std::lock_guard<std::recursive_mutex> g(device_.openLock_);
  device_.destroyChannel();
  device_.openCount_ = 0;
  return true;
}

void AddressChange::sendNewAddress() {
  // The stack is aimed at the subnet's broadcast address, not the device's address. With no stack,
  // nothing is sent and run() goes on to its status poll.
  TarnDevice::Stack stack = device_.buildStack(dottedText(device_.broadcast()), false);
  if (stack == nullptr) return;
  device_.npa_.resetPayloadSignal();
  SetAddressVisitor visitor(macText_, newAddress_, device_.nickname());
  stack->acceptVisitor(&visitor);
  Sleep(device_.services_->setAddressSettleMs);
}

DWORD AddressChange::tellPrinter(DWORD newNumeric) {
  DWORD rc = device_.openPort();
  if (rc != ERROR_SUCCESS) return rc;
  const DWORD wire = htonl(newNumeric);
  BYTE bytes[4];
  std::memcpy(bytes, &wire, 4);
  Logger::logText(kLog, LOG_INFO, "resetIpAddr() in network byte order: " + hexText(bytes, 4));
  NpaCommand reset("ResetIpAddr", bytes, 4);
  rc = device_.sendAndReceiveNpa(reset);
  // A port that was open before the change is left open and registered again for alerts and
  // notifications. Otherwise the port opened here is closed.
  if (wasOpen_) {
    device_.registerForEvents(events::Event::kAlert);
    device_.registerForEvents(events::Event::kNotification);
  } else {
    device_.closePort();
  }
  return rc;
}

}  // namespace qul::netdevice
