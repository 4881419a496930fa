/*
 * Walks every stored device and moves each one that has no port name and sits on a private network
 * to a free address in that network. makeIPAddress scans candidates from the upper half of the
 * host range, skipping any held by a stored device and any that answers the pinger.
 * configureDevices applies the first free one through the device's setIPAddress and counts the
 * successes.
 */
#include "server/netdevice/tarn_configurer.h"

#include <cstdio>
#include <vector>

#include "common/log/logger.h"
#include "server/transport/local_interfaces.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;

namespace {
constexpr const char* kLog = "TarnConfigurer";

}  // namespace

TarnConfigurer::TarnConfigurer(devices::DeviceStore& store, NodePinger& pinger) : store_(store), pinger_(pinger) {
  Logger::log(kLog, LOG_INFO, "Constructor invoked");
  pinger_.setAttempts(2);
  pinger_.setTimeout(1000);
}

bool TarnConfigurer::isPrivateNetwork(DWORD address) {
  const bool rc = (address & 0xFFFF0000u) == 0xA9FE0000u || (address & 0xFFFF0000u) == 0xC0A80000u;
  Logger::log(kLog, LOG_TRACE, "isPrivateNetwork rc=%c (t/f) address=0x%08x", rc ? 't' : 'f', static_cast<unsigned>(address));
  return rc;
}

bool TarnConfigurer::heldByKnownDevice(DWORD address) const {
  std::vector<DWORD> handles;
  store_.listHandles(&handles);
  for (DWORD h : handles) {
    if (store_.get(h)->numericAddress() == address) return true;
  }
  return false;
}

bool TarnConfigurer::makeIPAddress(DWORD network, DWORD* newAddress) {
  *newAddress = 0xFFFFFFFFu;
  const DWORD m = LocalInterfaces().hostMaskFor(network);
  const DWORD first = m == 0 ? network : (network | (m / 2 + 1));
  const DWORD last = m == 0 ? network : (network | (m - 1));
  bool found = false;
  // The end test follows the check, so at least one candidate is tried. Each candidate not held by
  // a device costs a ping, which waits its whole time when nobody answers.
  for (DWORD candidate = first;; ++candidate) {
    if (!heldByKnownDevice(candidate) && !pinger_.isNodeActive(candidate)) {
      *newAddress = candidate;
      found = true;
      break;
    }
    if (candidate >= last) break;
  }
  Logger::log(kLog, LOG_TRACE, "makeIPAddress networkAddress= 0x%08x newAddress(ref)=0x%08x", static_cast<unsigned>(network),
              static_cast<unsigned>(*newAddress));
  return found;
}

DWORD TarnConfigurer::configureDevices() {
  Logger::log(kLog, LOG_TRACE, "configureDevices() entry");
  DWORD configured = 0;
  std::vector<DWORD> handles;
  store_.listHandles(&handles);
  for (DWORD h : handles) {
    auto device = store_.get(h);
    // A named device is skipped.
    if (!device->portName().empty()) continue;
    const DWORD network = device->network();
    if (!isPrivateNetwork(network)) continue;
    DWORD address = 0;
    if (!makeIPAddress(network, &address)) continue;
    const DWORD rc = device->setIPAddress(device->macText(), dottedText(address));
    if (rc == ERROR_SUCCESS) {
      ++configured;
    } else {
      Logger::log(kLog, LOG_INFO, "configureDevices() PortHandle=%u setIPAddress rc=%u", static_cast<unsigned>(h),
                  static_cast<unsigned>(rc));
    }
  }
  Logger::log(kLog, LOG_INFO, "configureDevices() configured=%u", static_cast<unsigned>(configured));
  return configured;
}

}  // namespace qul::netdevice
