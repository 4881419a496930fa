// One layer of a channel stack. Every layer knows its lower and upper
// neighbour; visitors and received data travel between them through the two
// notifier slots (0 = towards the wire, 1 = towards the user of the stack).
//
// Ownership: a layer built on top of another owns it. Destroying a layer
// destroys its lower neighbour first, so the receive thread at the bottom has
// ended before the upper layers go away; destroying the top layer destroys the
// whole stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/win32.h"
#include "server/transport/packet.h"

namespace qul::transport {

class TarnVisitor;

class Channel {
 public:
  // `lower` (may be null) becomes notifier 0; the layer takes ownership of it.
  explicit Channel(std::unique_ptr<Channel> lower = nullptr);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  virtual std::string describe() const { return std::string(); }
  virtual DWORD close() = 0;
  // Sends a packet; the base sends nothing and succeeds.
  virtual DWORD send(Packet& packet, DWORD* written);
  virtual DWORD write(const BYTE* bytes, DWORD length, DWORD* written) = 0;
  virtual DWORD open() = 0;
  virtual DWORD acceptVisitor(TarnVisitor* visitor) = 0;

  // Stores a non-owning pointer and makes it notifier 1.
  void setUpper(Channel* upper);
  Channel* getNotifier(int index) const;
  DWORD notifyDown(TarnVisitor* visitor);
  DWORD notifyUp(TarnVisitor* visitor);
  Channel* getLower() const { return lower_; }
  Channel* getUpper() const { return upper_.load(std::memory_order_acquire); }

  // A received packet on its way up; the base ignores it.
  virtual void acceptData(Packet& packet);
  virtual void keepAlive() {}
  // Called by a thread that waits up to `timeoutMs` for an answer to what it
  // sent, `answered` telling whether it has come. A layer that can read the
  // wire on the waiting thread does so meanwhile, handing everything it reads
  // upward as its receive thread would; it returns when `answered` holds or
  // the time is up. The base cannot and returns at once: the caller then waits
  // for the receive thread as usual.
  virtual void readUntil(const std::function<bool()>& answered, DWORD timeoutMs);
  DWORD getHandle() const { return handle_.load(std::memory_order_relaxed); }
  // Stores the owning device's port handle and passes it down the stack.
  void setHandle(DWORD handle);

 protected:
  // Destroys the owned lower neighbour now. Each layer calls this first in its
  // destructor so that nothing below can call into a half-destroyed layer.
  void destroyLower();

 private:
  std::unique_ptr<Channel> ownedLower_;
  Channel* lower_ = nullptr;
  // The user of a stack sets itself as upper neighbour (and its handle) while
  // the receive thread below already runs: both are read there.
  std::atomic<Channel*> upper_{nullptr};
  std::atomic<Channel*> notifiers_[2] = {nullptr, nullptr};
  std::atomic<DWORD> handle_{0};
};

}  // namespace qul::transport
