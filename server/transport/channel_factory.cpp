/*
 * Builds the three layers from the bottom up, each layer taking ownership of the one below, and
 * then sets the non-owning links upward.
 */
#include "server/transport/channel_factory.h"

#include "common/log/logger.h"
#include "server/transport/udp_channel.h"

namespace qul::transport {

std::unique_ptr<NpaTransportChannel> createNpaTarnUdp(const std::string& transportAddress,
                                                      const TarnProtocol::Timing& timing, bool broadcast) {
  constexpr const char* kLog = "ChannelFactory";
  Logger::log(kLog, LOG_TRACE, "createNpaTarnUdp()");
  Logger::log(kLog, LOG_TRACE, "Entering with transportAddress:%s", transportAddress.c_str());
  auto udp = std::make_unique<UdpChannel>(transportAddress, broadcast);
  UdpChannel* udpLayer = udp.get();
  auto protocol = std::make_unique<TarnProtocol>(std::move(udp), timing);
  TarnProtocol* protocolLayer = protocol.get();
  auto npa = std::make_unique<NpaTransportChannel>(std::move(protocol));
  // The upward links are set only once every layer exists; ownership has already moved into npa,
  // so these raw pointers stay valid for as long as npa lives.
  udpLayer->setUpper(protocolLayer);
  protocolLayer->setUpper(npa.get());
  Logger::log(kLog, LOG_TRACE, "createNpaTarnUdp():Exiting with npaChannel:0x%lx",
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(npa.get())));
  return npa;
}

}  // namespace qul::transport
