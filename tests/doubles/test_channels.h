// Test doubles for channel stacks: a top layer that records what reaches it,
// and a bottom layer that records what is sent and may answer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/transport/channel.h"
#include "server/transport/tarn_visitor.h"

namespace qul::doubles {

using Bytes = std::vector<BYTE>;

struct Delivered {
  Bytes bytes;
  bool status = false;
  DWORD peer = 0;
  std::string text;
};

// Sits on top of a stack and records every packet and visitor that arrives.
class RecordingChannel : public transport::Channel {
 public:
  DWORD close() override { return 0; }
  DWORD open() override { return 0; }
  DWORD write(const BYTE*, DWORD, DWORD* written) override {
    *written = 0;
    return 0;
  }
  DWORD acceptVisitor(transport::TarnVisitor* visitor) override {
    std::lock_guard<std::mutex> g(lock_);
    ++visitors_;
    if (dynamic_cast<transport::AlertVisitor*>(visitor) != nullptr) ++alerts_;
    changed_.notify_all();
    return 0;
  }
  void acceptData(transport::Packet& p) override {
    std::lock_guard<std::mutex> g(lock_);
    ++received_;
    if (!keepPackets) return;
    packets_.push_back({Bytes(p.data(), p.data() + p.size()), p.isStatusPayload(), p.peerAddress(), p.text()});
    changed_.notify_all();
  }
  // Waits (bounded) until `pred` holds; returns its last value.
  bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
  }
  std::vector<Delivered> packets() {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
  }
  int alerts() {
    std::lock_guard<std::mutex> g(lock_);
    return alerts_;
  }
  std::size_t packetCount() const { return received_; }          // call inside waitUntil only

  bool keepPackets = true;   // false: only count them (long fuzzing runs)
  int alertCount() const { return alerts_; }                      // call inside waitUntil only

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Delivered> packets_;
  std::size_t received_ = 0;
  int visitors_ = 0;
  int alerts_ = 0;
};

// The bottom of a stack under test: records sent packets and lets the test
// answer each one synchronously (as if the adapter were infinitely fast).
class FakeWire : public transport::Channel {
 public:
  using Responder = std::function<void(const Bytes& sent)>;
  DWORD close() override { return 0; }
  DWORD open() override { return 0; }
  DWORD write(const BYTE* bytes, DWORD length, DWORD* written) override {
    transport::Packet p(bytes, length);
    return send(p, written);
  }
  DWORD send(transport::Packet& p, DWORD* written) override {
    Bytes b(p.data(), p.data() + p.size());
    if (recordSent) {
      std::lock_guard<std::mutex> g(lock_);
      sent_.push_back(b);
    }
    *written = sendError ? 0 : static_cast<DWORD>(b.size());
    if (sendError) return sendError;
    if (responder) responder(b);
    return 0;
  }
  DWORD acceptVisitor(transport::TarnVisitor* v) override { return v->atUdpChannel(this, getNotifier(0)); }
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }

  Responder responder;
  DWORD sendError = 0;
  bool recordSent = true;   // false: keep nothing (long fuzzing runs)

 private:
  std::mutex lock_;
  std::vector<Bytes> sent_;
};

}  // namespace qul::doubles
