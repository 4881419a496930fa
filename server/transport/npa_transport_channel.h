// The top layer of a channel stack. Downward it forwards open, close and
// sends to the protocol. Upward it cuts the adapter's data into whole NPA
// packets: it splits datagrams holding several packets, reassembles messages
// sent as continuation fragments (replies and alerts each in their own slot),
// and passes status payloads through whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/transport/channel.h"

namespace qul::transport {

// A message being reassembled from continuation fragments.
class PendingNpa {
 public:
  // The NPA length field cannot describe more than this; a longer message is dropped.
  static constexpr std::size_t kMaxSize = 0xFFFF + 3;

  explicit PendingNpa(const Packet& firstFragment);
  // Appends a fragment without its first five bytes (start, length, flags,
  // class); the length field grows by the bytes appended and the flag byte
  // becomes the fragment's.
  void append(const Packet& fragment);
  const std::vector<BYTE>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  DWORD tickCount() const { return tick_; }
  const std::string& text() const { return text_; }

 private:
  std::vector<BYTE> bytes_;
  DWORD tick_ = 0;
  std::string text_;
};

class NpaTransportChannel : public Channel {
 public:
  explicit NpaTransportChannel(std::unique_ptr<Channel> protocol);
  ~NpaTransportChannel() override;

  DWORD open() override;
  DWORD close() override;
  // The device's way to send NPA packets and print data: the protocol's write.
  DWORD send(const BYTE* bytes, DWORD length, DWORD* written);
  // A ready protocol packet (a request of the adapter's own format) goes down unchanged.
  DWORD send(Packet& packet, DWORD* written) override;
  DWORD write(const BYTE* bytes, DWORD length, DWORD* written) override;
  DWORD acceptVisitor(TarnVisitor* visitor) override;
  void acceptData(Packet& packet) override;

 private:
  enum class Kind { kAlert, kResponse };
  void reassemble(Kind kind, Packet& unit);
  void passUp(Packet& unit);

  // One reassembly slot. A message that grew beyond what an NPA length can
  // describe is dropped, and so are its remaining fragments.
  struct Slot {
    std::unique_ptr<PendingNpa> pending;
    bool discarding = false;
  };

  // Touched only by the receive thread.
  Slot pendingAlert_;
  Slot pendingResponse_;
};

}  // namespace qul::transport
