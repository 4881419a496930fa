// The middle layer of a channel stack: a stop-and-wait link to one adapter.
// It opens and closes the adapter's connection, sends user data in sequenced
// chunks of at most 1400 bytes (each waiting for its acknowledgement),
// acknowledges the adapter's data packets, and keeps an idle connection alive,
// telling the layers above when the adapter stops answering.
#pragma once

#include <atomic>
#include <mutex>

#include "server/transport/channel.h"
#include "server/transport/keep_alive_timer.h"
#include "server/transport/signal_event.h"

namespace qul::transport {

class TarnProtocol : public Channel {
 public:
  // The time constants of the link; tests pass shorter ones.
  struct Timing {
    DWORD openTimeoutMs = 4000;         // status reply to an open
    DWORD ackTimeoutMs = 4000;          // acknowledgement of a data chunk
    DWORD keepAliveAckTimeoutMs = 2000; // acknowledgement of a keep-alive
    DWORD keepAlivePeriodMs = KeepAliveTimer::kPeriodMs;
    KeepAliveTimer* timer = nullptr;    // null: the process-wide ticker
  };

  explicit TarnProtocol(std::unique_ptr<Channel> lower);
  TarnProtocol(std::unique_ptr<Channel> lower, const Timing& timing);
  ~TarnProtocol() override;

  // 0 when the adapter confirmed this host holds it, 170 when another host
  // does, 1168 when no reply came, otherwise the send error.
  DWORD open() override;
  DWORD close() override;
  // Always 0; `written` is the number of bytes the adapter acknowledged.
  // After close, nothing is sent until the next successful open.
  DWORD write(const BYTE* bytes, DWORD length, DWORD* written) override;
  DWORD send(Packet& packet, DWORD* written) override;
  void acceptData(Packet& packet) override;
  void keepAlive() override;
  DWORD acceptVisitor(TarnVisitor* visitor) override;

  BYTE sequenceNumber() const { return static_cast<BYTE>(sequence_.load()); }

 private:
  KeepAliveTimer& timer() const;
  void acceptStatusReply(Packet& packet);
  void acceptAck(BYTE sequence, BYTE subSequence);
  void acceptAdapterData(Packet& packet, BYTE sequence);
  DWORD sendControl(WORD type);
  // The acknowledgement event with its answered flag, which a waiting sender
  // reads without sleeping (see awaitAck).
  void resetAck();
  void answerAck(bool success);
  // Waits for the acknowledgement of the packet just sent; the waiting thread
  // reads the wire itself when the layer below allows it.
  bool awaitAck(DWORD timeoutMs);

  Timing timing_;
  SignalEvent ackEvent_;
  std::atomic<bool> ackAnswered_{false};   // set after ackEvent_ was signalled
  SignalEvent openEvent_;
  std::atomic<bool> keepAlivePending_{false};
  WORD missedKeepAlives_ = 0;        // only the ticker touches it
  std::mutex sendLock_;              // one chunk or keep-alive in flight
  std::atomic<DWORD> openResult_{ERROR_NOT_FOUND};
  // Set by close, cleared by a successful open: no data packet goes out
  // between the two (a stack that was never opened is not closed).
  std::atomic<bool> closed_{false};
  std::atomic<WORD> sequence_{1};
  // The last adapter data packet delivered (receive thread only).
  BYTE lastAdapterSequence_ = 0;
  std::unique_ptr<Packet> lastAdapterData_;
  std::atomic<bool> forgetLastAdapterData_{false};
  std::mutex registrationLock_;      // guards keepAliveId_
  DWORD keepAliveId_ = 0;
};

}  // namespace qul::transport
