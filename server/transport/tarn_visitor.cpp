/*
 * Implements the visitor operations. By default each layer's operation passes the visitor on. The
 * protocol-level visitors build one request packet and send it through the visited layer's
 * notifier 0. The alert visitor starts recovery at a device that handles channel loss. passOn
 * records the last layer visited, which decides the direction at the next layer.
 */
#include "server/transport/tarn_visitor.h"

#include "common/log/logger.h"
#include "server/transport/channel.h"
#include "server/transport/tarn_wire.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "TarnVisitor";

// ERROR_NOT_FOUND when the layer has no notifier 0. Otherwise returns the send result; the byte
// count is dropped.
DWORD sendThrough(Channel* lower, Packet& packet) {
  if (lower == nullptr) return ERROR_NOT_FOUND;
  DWORD written = 0;
  return lower->send(packet, &written);
}
}  // namespace

DWORD TarnVisitor::passOn(Channel* layer, Channel* notifier0) {
  // A visitor whose last layer is this layer's notifier 0 came from below and goes up; any other
  // goes down.
  bool fromBelow = last_ == notifier0;
  last_ = layer;
  return fromBelow ? layer->notifyUp(this) : layer->notifyDown(this);
}

DWORD TarnVisitor::atNpaTransportChannel(Channel* layer, Channel* notifier0) { return passOn(layer, notifier0); }
DWORD TarnVisitor::atTarnProtocol(Channel* layer, Channel* notifier0) { return passOn(layer, notifier0); }
DWORD TarnVisitor::atUdpChannel(Channel* layer, Channel* notifier0) { return passOn(layer, notifier0); }
DWORD TarnVisitor::atTarnDevice(Channel* layer, Channel* notifier0) { return passOn(layer, notifier0); }

DWORD StatusRequestVisitor::atTarnProtocol(Channel* layer, Channel* notifier0) {
  // Recording the protocol layer as the last one visited means nothing past it sees this visitor,
  // which ends here with the send result.
  setLastLayer(layer);
  Packet p = tarnwire::makePacket(tarnwire::kStatusRequest, 0, nullptr, 0);
  return sendThrough(notifier0, p);
}

DWORD DiscoverVisitor::atTarnProtocol(Channel* layer, Channel* notifier0) {
  setLastLayer(layer);
  Packet p = tarnwire::makePacket(tarnwire::kDiscover, 0, nullptr, 0);
  // Stamping the search network on the request lets UdpChannel::send record it, and it then stamps
  // the replies it receives with it.
  p.setSearchNetwork(entry_.network);
  return sendThrough(notifier0, p);
}

SetAddressVisitor::SetAddressVisitor(std::string macText, std::string addressText, std::string nickname)
    : macText_(std::move(macText)), addressText_(std::move(addressText)), nickname_(std::move(nickname)) {}

DWORD SetAddressVisitor::atTarnProtocol(Channel* layer, Channel* notifier0) {
  setLastLayer(layer);
  Packet p(std::size_t{0}, BYTE{0});
  // The request is built first, so a malformed MAC or address sends nothing and returns
  // ERROR_INVALID_PARAMETER.
  if (!tarnwire::makeSetAddress(macText_, addressText_, nickname_, &p)) {
    Logger::log(kLog, LOG_INFO, "SetAddressVisitor: bad MAC \"%s\" or address \"%s\"", macText_.c_str(),
                addressText_.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  return sendThrough(notifier0, p);
}

DWORD AlertVisitor::atTarnDevice(Channel* layer, Channel* notifier0) {
  Logger::log(kLog, LOG_TRACE, "AlertVisitor::atTarnDevice() entry");
  DWORD rc = ERROR_SUCCESS;
  // A device that is not a ChannelLossHandler passes the alert on like any other layer.
  if (auto* handler = dynamic_cast<ChannelLossHandler*>(layer)) {
    setLastLayer(layer);
    handler->startRecovery();
  } else {
    rc = passOn(layer, notifier0);
  }
  Logger::log(kLog, LOG_TRACE, "AlertVisitor::atTarnDevice() exit");
  return rc;
}

}  // namespace qul::transport
