// Feeds arbitrary datagrams into a protocol and transport layer pair, as the
// receive thread would: used by the random-datagram test and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/transport/npa_transport_channel.h"
#include "server/transport/tarn_protocol.h"
#include "tests/doubles/test_channels.h"

namespace qul::doubles {

class DatagramFeeder {
 public:
  // `user` (default: a recording channel) sits on top of the stack.
  explicit DatagramFeeder(transport::Channel* user = nullptr) {
    auto w = std::make_unique<FakeWire>();
    wire_ = w.get();
    transport::TarnProtocol::Timing t;
    t.timer = &timer_;
    auto protocol = std::make_unique<transport::TarnProtocol>(std::move(w), t);
    protocol_ = protocol.get();
    npa_ = std::make_unique<transport::NpaTransportChannel>(std::move(protocol));
    wire_->setUpper(protocol_);
    protocol_->setUpper(npa_.get());
    npa_->setUpper(user != nullptr ? user : &top_);
  }

  // The first byte chooses the entry: even = the protocol (a whole datagram),
  // odd = the transport layer directly (bit 1 marks a status payload).
  void feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t mode = data[0];
    transport::Packet p(data + 1, size - 1);
    // Bit 2 makes the datagram come from an address that is not the adapter's.
    p.setPeer((mode & 4) != 0 ? 0x7F010063 : 0x7F010005, 38184);
    if ((mode & 1) == 0) {
      protocol_->acceptData(p);
    } else {
      p.setStatusPayload((mode & 2) != 0);
      npa_->acceptData(p);
    }
  }

  RecordingChannel& top() { return top_; }
  FakeWire& wire() { return *wire_; }

 private:
  transport::KeepAliveTimer timer_{3600000};
  RecordingChannel top_;
  FakeWire* wire_ = nullptr;
  transport::TarnProtocol* protocol_ = nullptr;
  std::unique_ptr<transport::NpaTransportChannel> npa_;
};

}  // namespace qul::doubles
