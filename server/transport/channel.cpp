/*
 * Implements what every layer shares: ownership of the lower neighbour, the two atomic notifier
 * slots that carry visitors down and up, and passing the port handle down the stack.
 */
#include "server/transport/channel.h"

#include "server/transport/tarn_visitor.h"

namespace qul::transport {

Channel::Channel(std::unique_ptr<Channel> lower) : ownedLower_(std::move(lower)) {
  lower_ = ownedLower_.get();
  // The lower layer is notifier 0 from construction; notifier 1 stays null until setUpper.
  notifiers_[0] = lower_;
}

Channel::~Channel() = default;

DWORD Channel::send(Packet& /*packet*/, DWORD* written) {
  if (written != nullptr) *written = 0;
  return ERROR_SUCCESS;
}

void Channel::setUpper(Channel* upper) {
  upper_.store(upper, std::memory_order_release);
  notifiers_[1].store(upper, std::memory_order_release);
}

Channel* Channel::getNotifier(int index) const {
  // Any index other than 0 or 1 gives null instead of reading outside the array.
  return (index == 0 || index == 1) ? notifiers_[index].load(std::memory_order_acquire) : nullptr;
}

DWORD Channel::notifyDown(TarnVisitor* visitor) {
  Channel* lower = notifiers_[0].load(std::memory_order_acquire);
  // With no neighbour in that direction, the visit counts as a success.
  return lower != nullptr ? lower->acceptVisitor(visitor) : ERROR_SUCCESS;
}

DWORD Channel::notifyUp(TarnVisitor* visitor) {
  Channel* upper = notifiers_[1].load(std::memory_order_acquire);
  return upper != nullptr ? upper->acceptVisitor(visitor) : ERROR_SUCCESS;
}

void Channel::acceptData(Packet& /*packet*/) {}

void Channel::readUntil(const std::function<bool()>& /*answered*/, DWORD /*timeoutMs*/) {}

void Channel::setHandle(DWORD handle) {
  handle_ = handle;
  // Recurses to the bottom, so setting the handle on the top layer sets it on every layer.
  if (lower_ != nullptr) lower_->setHandle(handle);
}

void Channel::destroyLower() {
  // The slot and the raw pointer are cleared before reset, so after this call neither refers to
  // the destroyed layer.
  if (ownedLower_ != nullptr && notifiers_[0] == ownedLower_.get()) notifiers_[0] = nullptr;
  if (lower_ == ownedLower_.get()) lower_ = nullptr;
  ownedLower_.reset();
}

}  // namespace qul::transport
