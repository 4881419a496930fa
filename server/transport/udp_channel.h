// The bottom layer of a channel stack: one UDP socket aimed at one adapter
// (or one directed-broadcast address), with a receive thread that hands every
// datagram from the adapter port upward.
//
// Reading the socket is a role that one thread holds at a time:
// - the receive thread holds it while nobody waits for an answer;
// - a thread that waits for the answer to what it sent (readUntil, a writer
//   waiting for its acknowledgement) takes it, asking the receive thread to
//   leave it when needed, and reads its answer itself: every other datagram
//   it reads goes upward exactly as on the receive thread. The kernel then
//   wakes the thread that needs the datagram, with no hand-over per packet;
// - the receive thread takes the role back when it stayed free for a whole
//   tick (kRoleTick), so the writer of a long job, which frees and takes it
//   between packets, keeps it, and a datagram that comes while nobody writes
//   waits at most about two ticks to be read.
// Only the holder reads, so the layers above still see one reader at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/transport/channel.h"
#include "server/transport/signal_event.h"
#include "server/transport/udp_socket.h"

namespace qul::transport {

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
  void readUntil(const std::function<bool()>& answered, DWORD timeoutMs) override;

  DWORD remoteAddress() const { return destination_.address(); }
  // True when datagrams are taken from any adapter (a broadcast destination),
  // false when only the destination itself is heard.
  bool acceptsAnySender() const { return anySender_; }

 private:
  // Shared with the receive thread, which outlives the channel when it does
  // not finish within kFinishTimeoutMs.
  struct ReceiveState {
    enum class Holder { kNobody, kReceiveThread, kCaller };
    ReceiveState();
    ~ReceiveState();
    void wakeReceiveThread();

    UdpSocket socket;
    int wake = -1;                     // event descriptor: the receive thread leaves its poll
    std::atomic<bool> running{true};
    SignalEvent finished;
    std::mutex roleLock;               // the reading role (below)
    std::condition_variable roleChanged;
    Holder holder = Holder::kReceiveThread;
    bool leaveAsked = false;           // the receive thread was asked to leave the role
    std::uint64_t roleChanges = 0;     // counts takes and releases
    std::chrono::steady_clock::time_point lastFreed{};
    int untimedStandby = 0;            // receive thread waiting without a tick
  };

  static void receiveLoop(std::shared_ptr<ReceiveState> state, UdpChannel* channel);
  static bool awaitRole(ReceiveState& state);
  static void readAsReceiveThread(ReceiveState& state, UdpChannel* channel);
  static void releaseRole(ReceiveState& state);
  static bool takeRoleForCaller(ReceiveState& state, const std::function<bool()>& answered,
                                std::chrono::steady_clock::time_point deadline);
  // Reads at most one datagram, waiting up to `timeoutMs`, and hands it upward.
  static void receiveOne(ReceiveState& state, UdpChannel* channel, DWORD timeoutMs);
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

}  // namespace qul::transport
