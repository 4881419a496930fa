// The bottom layer of a channel stack: one UDP socket aimed at one adapter
// (or one directed-broadcast address), with a receive thread that hands every
// datagram from the adapter port upward.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "server/net/channel.h"
#include "server/net/signal_event.h"
#include "server/net/udp_socket.h"

namespace qul {

class UdpChannel : public Channel {
 public:
  static constexpr DWORD kFinishTimeoutMs = 4000;

  // Aims at `destination` (dotted text) on the adapter port (adapterPort()).
  // The destination is a broadcast, answered by every adapter of its subnet,
  // when `broadcast` is set, when it is 255.255.255.255 or when it is the
  // broadcast address of one of the host's interfaces.
  // Throws SocketException when no socket can be had, std::runtime_error
  // ("CreateThread failed.") when the receive thread cannot start.
  explicit UdpChannel(const std::string& destination, bool broadcast = false);
  ~UdpChannel() override;

  DWORD close() override { return ERROR_SUCCESS; }
  DWORD open() override { return ERROR_SUCCESS; }
  DWORD send(Packet& packet, DWORD* written) override;
  DWORD write(const BYTE* bytes, DWORD length, DWORD* written) override;
  DWORD acceptVisitor(TarnVisitor* visitor) override;
  void acceptData(Packet& packet) override;

  DWORD remoteAddress() const { return destination_.address(); }
  // True when datagrams are taken from any adapter (a broadcast destination),
  // false when only the destination itself is heard.
  bool acceptsAnySender() const { return anySender_; }

 private:
  // Shared with the receive thread, which outlives the channel when it does
  // not finish within kFinishTimeoutMs.
  struct ReceiveState {
    UdpSocket socket;
    std::atomic<bool> running{true};
    SignalEvent finished;
  };

  static void receiveLoop(std::shared_ptr<ReceiveState> state, UdpChannel* channel);
  bool fromAdapter(const SocketAddress& sender) const;
  DWORD sendBytes(const BYTE* bytes, DWORD length, DWORD* written);

  SocketAddress destination_;
  bool destinationValid_ = true;
  bool anySender_ = false;
  WORD port_ = 0;
  std::atomic<DWORD> searchNetwork_{0};
  std::shared_ptr<ReceiveState> state_;
  std::thread thread_;
};

}  // namespace qul
