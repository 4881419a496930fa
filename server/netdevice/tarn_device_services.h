// What a network device reaches outside itself: the event manager, discovery
// (to find an adapter that moved), the settings it reads, and how its channel
// stacks are built. The server fills one set in for all devices; tests fill in
// their own with short time-outs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/win32.h"
#include "server/events/event.h"
#include "server/transport/npa_transport_channel.h"
#include "server/transport/tarn_protocol.h"

namespace qul::netdevice {

struct TarnDeviceServices {
  // Posts a state change or an alert to the registered clients.
  std::function<void(const events::Event&)> postEvent;
  // Looks for the adapter with that MAC text in that network; true and its
  // address (host order) when it answered.
  std::function<bool(const std::string& macText, DWORD network, DWORD* address)> findAdapter;
  // True when print data goes through a write-behind buffer.
  std::function<bool()> writeBehindWanted;
  // The address an adapter has when it leaves the factory.
  std::function<std::string()> factoryAddress;

  // Link timing of the stacks the device builds (tests shorten it).
  transport::TarnProtocol::Timing timing;
  DWORD replyTimeoutMs = 2000;         // one wait for a reply or a status payload
  DWORD writeRetryDelayMs = 2000;      // pause between the attempts to deliver print data
  DWORD recoveryRetryDelayMs = 1000;   // pause between failed reopen attempts of a lost channel
  DWORD setAddressSettleMs = 1000;     // the adapter's time to take a new address
  // The write-behind buffer's drain at the end of a job gives up when no
  // queued byte was delivered for this long.
  DWORD drainStallMs = 60000;
  DWORD bufferSpaceWaitMs = 5000;      // a write waits this long for space in a full buffer
};

// The settings-backed defaults: "MWO\\Enabled" on a Windows 9x platform, and
// the factory address setting. Event posting and discovery stay empty.
std::shared_ptr<TarnDeviceServices> defaultDeviceServices();

// The factory address of an adapter, "Net\\FactoryAddress" in the local
// settings (written back with its default when missing).
std::string factoryAddressSetting();

}  // namespace qul::netdevice
