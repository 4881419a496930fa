// Builds a channel stack: UdpChannel at the bottom, TarnProtocol in the
// middle, NpaTransportChannel on top. The caller owns the returned top layer
// (destroying it destroys the stack), attaches itself as its upper neighbour
// and passes its port handle down with setHandle.
#pragma once

#include <memory>
#include <string>

#include "server/transport/npa_transport_channel.h"
#include "server/transport/tarn_protocol.h"

namespace qul::transport {

// `broadcast` says that the address is a directed broadcast the caller worked
// out itself (a listed subnet), so that replies from any adapter are taken;
// the broadcasts of the host's own interfaces are recognised without it.
// Throws SocketException when no socket can be created.
std::unique_ptr<NpaTransportChannel> createNpaTarnUdp(const std::string& transportAddress,
                                                      const TarnProtocol::Timing& timing = {},
                                                      bool broadcast = false);

}  // namespace qul::transport
