// Visitors travel through a channel stack; each layer calls the operation for
// its own kind. A visitor that does not act at a layer passes itself on in
// its direction of travel, so one nobody handles runs to the end and stops.
#pragma once

#include <string>

#include "platform/base/win32.h"
#include "server/transport/search_entry.h"

namespace qul::transport {

class Channel;

class TarnVisitor {
 public:
  TarnVisitor() = default;
  virtual ~TarnVisitor() = default;
  TarnVisitor(const TarnVisitor&) = delete;
  TarnVisitor& operator=(const TarnVisitor&) = delete;

  // `layer` is the layer being visited, `notifier0` its notifier 0.
  virtual DWORD atNpaTransportChannel(Channel* layer, Channel* notifier0);
  virtual DWORD atTarnProtocol(Channel* layer, Channel* notifier0);
  virtual DWORD atUdpChannel(Channel* layer, Channel* notifier0);
  virtual DWORD atTarnDevice(Channel* layer, Channel* notifier0);

  Channel* lastLayer() const { return last_; }
  void setLastLayer(Channel* layer) { last_ = layer; }

 protected:
  // Passes the visitor on: up when it came from below, down otherwise.
  DWORD passOn(Channel* layer, Channel* notifier0);

 private:
  Channel* last_ = nullptr;
};

// Asks the adapter for its status (packet type 0x0002).
class StatusRequestVisitor : public TarnVisitor {
 public:
  DWORD atTarnProtocol(Channel* layer, Channel* notifier0) override;
};

// Sends a discovery request (type 0x0001) carrying the searched network, so
// the replies arriving on that channel are stamped with it.
class DiscoverVisitor : public TarnVisitor {
 public:
  explicit DiscoverVisitor(const SearchEntry& entry) : entry_(entry) {}
  DWORD atTarnProtocol(Channel* layer, Channel* notifier0) override;

 private:
  SearchEntry entry_;
};

// Tells the adapter with the given MAC its new address and nickname (type 0x000F).
class SetAddressVisitor : public TarnVisitor {
 public:
  SetAddressVisitor(std::string macText, std::string addressText, std::string nickname);
  DWORD atTarnProtocol(Channel* layer, Channel* notifier0) override;

 private:
  std::string macText_;
  std::string addressText_;
  std::string nickname_;
};

// What the user of a stack does when its adapter stops answering keep-alives.
class ChannelLossHandler {
 public:
  virtual ~ChannelLossHandler() = default;
  virtual void startRecovery() = 0;
};

// Sent upward by the protocol after missed keep-alives. At the device it starts
// the device's recovery (when the device handles channel loss).
class AlertVisitor : public TarnVisitor {
 public:
  DWORD atTarnDevice(Channel* layer, Channel* notifier0) override;
};

}  // namespace qul::transport
