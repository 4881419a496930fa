// A device's NPA request/reply exchange and the two queues its stack's
// receive thread fills: NPA replies (the reply queue) and status payloads
// (the payload queue). One exchange runs at a time under the NPA lock, the
// outermost lock of a device; the reply and payload locks guard only their
// queue and are never held across a wait or a send.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "server/netdevice/device_identity.h"
#include "server/transport/npa_translator.h"
#include "server/transport/npa_transport_channel.h"
#include "server/transport/packet.h"
#include "server/transport/signal_event.h"

namespace qul::netdevice {

class NpaExchange {
 public:
  NpaExchange(const DeviceIdentity& identity, DWORD replyTimeoutMs);
  ~NpaExchange();

  // Re-entrant: an operation that runs several exchanges (or opens the port
  // around one) holds it for its whole run.
  std::recursive_mutex& npaLock() { return npaLock_; }

  // Translates, sends on `stack` (nothing is sent without one) and, when the
  // command expects a reply, waits for it: 0, the translation or send error,
  // or 1201 (ERROR_CONNECTION_UNAVAIL) when no reply came.
  DWORD exchange(transport::NpaTransportChannel* stack, transport::NpaCommand& command);

  // Receive thread: an NPA reply, and a status payload.
  void queueReply(const transport::Packet& packet);
  void queuePayload(const transport::Packet& packet);

  // Waits up to `timeoutMs` for a status payload and takes the first one.
  std::unique_ptr<transport::Packet> takeStatusPayload(DWORD timeoutMs);
  void resetPayloadSignal() { payloadSignal_.reset(); }
  // A payload left over from an earlier request is not an answer to a new one.
  void dropPayloads();

  DWORD replyTimeoutMs() const { return replyTimeoutMs_; }
  std::size_t queuedReplies();
  std::size_t queuedPayloads();

 private:
  void drainStaleReplies();
  std::unique_ptr<transport::Packet> receiveNonPayloadAsync(const std::vector<BYTE>& request);
  int handle() const { return static_cast<int>(identity_.portHandle()); }

  const DeviceIdentity& identity_;
  const DWORD replyTimeoutMs_;
  std::recursive_mutex npaLock_;            // one NPA exchange at a time
  std::mutex replyLock_;                    // the reply queue and its count
  std::deque<std::unique_ptr<transport::Packet>> replies_;
  DWORD replyCount_ = 0;
  transport::SignalEvent replySignal_;
  std::mutex payloadLock_;                  // the payload queue
  std::deque<std::unique_ptr<transport::Packet>> payloads_;
  transport::SignalEvent payloadSignal_;
};

}  // namespace qul::netdevice
