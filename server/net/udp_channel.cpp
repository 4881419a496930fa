/*
 * Constructor validates the destination, decides whether any adapter may answer, enables broadcast
 * and binds the socket, then starts receiveLoop. The receive thread keeps datagrams from the
 * adapter port and an accepted sender, stamps each with its peer, the channel destination and the
 * search network recorded by the last send, then passes it up through acceptData. ReceiveState is
 * held through a shared_ptr so the socket and flags outlive a detached thread. The destructor
 * clears running and closes the socket to end the blocking receive, then waits up to
 * kFinishTimeoutMs.
 */
#include "server/net/udp_channel.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "common/log/logger.h"
#include "server/net/local_interfaces.h"
#include "server/net/tarn_visitor.h"

namespace qul {

namespace {
constexpr const char* kLog = "UdpChannel";

bool validDotted(const std::string& text) {
  in_addr a{};
  // inet_aton returns non-zero only when it can parse the text as an address.
  return ::inet_aton(text.c_str(), &a) != 0;
}

// The limited broadcast, or the directed broadcast of one of the host's
// interfaces (whatever its mask: a /26 broadcast ends in 63, not 255).
bool isBroadcastAddress(DWORD address) {
  if (address == 0xFFFFFFFFu) return true;
  LocalInterfaces local;
  for (DWORD i = 0; i < local.count(); ++i) {
    DWORD b = 0;
    DWORD a = 0;
    // An address that is both an interface's broadcast and that interface's own address is not
    // treated as a broadcast.
    if (local.broadcast(i, &b) && b == address && !(local.address(i, &a) && a == address)) return true;
  }
  return false;
}
}  // namespace

UdpChannel::UdpChannel(const std::string& destination, bool broadcast)
    : destination_(destination, adapterPort()), port_(adapterPort()) {
  // An invalid destination does not throw; sendBytes answers WSAEADDRNOTAVAIL from then on.
  destinationValid_ = validDotted(destination);
  if (!destinationValid_) {
    Logger::log(kLog, LOG_ERROR, "UdpChannel: invalid destination address \"%s\"", destination.c_str());
  }
  // A broadcast destination is answered by every adapter of the subnet; a
  // unicast one only by the adapter at that address.
  anySender_ = destinationValid_ && (broadcast || isBroadcastAddress(destination_.address()));
  state_ = std::make_shared<ReceiveState>();
  // Broadcast and bind failures are only logged, and the channel is still built.
  try {
    state_->socket.setBroadcast(true);
    state_->socket.bind(SocketAddress());
  } catch (const SocketException& e) {
    Logger::log(kLog, LOG_INFO, "UdpChannel: broadcast/bind failed with %u", e.code());
  }
  state_->finished.reset();
  try {
    // The thread gets its own copy of state_ along with the channel pointer.
    thread_ = std::thread(&UdpChannel::receiveLoop, state_, this);
  } catch (const std::system_error&) {
    throw std::runtime_error("CreateThread failed.");
  }
}

UdpChannel::~UdpChannel() {
  // running is cleared before the close, so the socket error the close causes ends the loop
  // without being logged as an error.
  state_->running = false;
  state_->socket.close();
  if (state_->finished.wait(kFinishTimeoutMs)) {
    thread_.join();
  } else {
    Logger::log(kLog, LOG_ERROR, "~UdpChannel: receive thread did not finish within %u ms",
                kFinishTimeoutMs);
    thread_.detach();
  }
}

bool UdpChannel::fromAdapter(const SocketAddress& sender) const {
  if (sender.port() != port_) return false;
  return anySender_ || sender.address() == destination_.address();
}

void UdpChannel::receiveLoop(std::shared_ptr<ReceiveState> state, UdpChannel* channel) {
  try {
    while (state->running) {
      SocketAddress from;
      std::unique_ptr<Packet> packet = state->socket.receiveFrom(&from);
      // A null packet or a stop request goes back to the running check instead of being passed up.
      if (packet == nullptr || !state->running) continue;
      if (!channel->fromAdapter(from)) {
        Logger::log(kLog, LOG_INFO, "receive: ignored datagram from %08x:%u", from.address(), from.port());
        continue;
      }
      packet->setPeer(from.address(), from.port());
      packet->setChannelDestination(channel->destination_.address());
      // searchNetwork_ is written by send on the caller's thread, which is why it is atomic.
      packet->setSearchNetwork(channel->searchNetwork_);
      channel->acceptData(*packet);
    }
  } catch (const SocketException& e) {
    if (state->running) Logger::log(kLog, LOG_ERROR, "receive thread ends on socket error %u", e.code());
    state->running = false;
  }
  state->finished.succeed();
}

DWORD UdpChannel::sendBytes(const BYTE* bytes, DWORD length, DWORD* written) {
  // Zeroed first, so every failure reports nothing written.
  if (written != nullptr) *written = 0;
  if (!destinationValid_) return WSAEADDRNOTAVAIL;
  try {
    DWORD n = state_->socket.sendTo(destination_, bytes, length);
    if (written != nullptr) *written = n;
    return ERROR_SUCCESS;
  } catch (const SocketException& e) {
    return e.code();
  }
}

DWORD UdpChannel::send(Packet& packet, DWORD* written) {
  // Recorded before sending, so replies arriving on the receive thread are stamped with this
  // packet's search network.
  searchNetwork_ = packet.searchNetwork();
  return sendBytes(packet.data(), static_cast<DWORD>(packet.size()), written);
}

DWORD UdpChannel::write(const BYTE* bytes, DWORD length, DWORD* written) {
  return sendBytes(bytes, length, written);
}

DWORD UdpChannel::acceptVisitor(TarnVisitor* visitor) {
  return visitor->atUdpChannel(this, getNotifier(0));
}

void UdpChannel::acceptData(Packet& packet) {
  // With no upper channel the datagram is dropped.
  if (Channel* upper = getUpper()) upper->acceptData(packet);
}

}  // namespace qul
