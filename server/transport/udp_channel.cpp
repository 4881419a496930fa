#include "server/transport/udp_channel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/log/logger.h"
#include "server/transport/local_interfaces.h"
#include "server/transport/tarn_visitor.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "UdpChannel";
using Clock = std::chrono::steady_clock;

// The receive thread takes a free reading role back when it stayed free this
// long. It looks every tick while the role changes hands often (kRoleGrace
// after the last release); otherwise it sleeps until a release wakes it.
constexpr auto kRoleTick = std::chrono::milliseconds(1);
constexpr auto kRoleGrace = std::chrono::milliseconds(100);
// A waiting sender reads in blocking calls of at most this long, looking at
// its deadline between them.
constexpr DWORD kReadSliceMs = 10;

bool validDotted(const std::string& text) {
  in_addr a{};
  return ::inet_aton(text.c_str(), &a) != 0;
}

// The limited broadcast, or the directed broadcast of one of the host's
// interfaces (whatever its mask: a /26 broadcast ends in 63, not 255).
bool isBroadcastAddress(DWORD address) {
  if (address == 0xFFFFFFFFu) return true;
  LocalInterfaces local;
  for (DWORD i = 0; i < local.count(); ++i) {
    DWORD b = 0;
    DWORD a = 0;
    if (local.broadcast(i, &b) && b == address && !(local.address(i, &a) && a == address)) return true;
  }
  return false;
}
}  // namespace

UdpChannel::UdpChannel(const std::string& destination, bool broadcast)
    : destination_(destination, adapterPort()), port_(adapterPort()) {
  destinationValid_ = validDotted(destination);
  if (!destinationValid_) {
    Logger::log(kLog, LOG_INFO, "UdpChannel: invalid destination address \"%s\"", destination.c_str());
  }
  // A broadcast destination is answered by every adapter of the subnet; a
  // unicast one only by the adapter at that address.
  anySender_ = destinationValid_ && (broadcast || isBroadcastAddress(destination_.address()));
  state_ = std::make_shared<ReceiveState>();
  try {
    state_->socket.setBroadcast(true);
    state_->socket.bind(SocketAddress());
  } catch (const SocketException& e) {
    Logger::log(kLog, LOG_INFO, "UdpChannel: broadcast/bind failed with %u", e.code());
  }
  try {
    state_->socket.setReceiveSlice(kReadSliceMs);
  } catch (const SocketException& e) {
    Logger::log(kLog, LOG_INFO, "UdpChannel: receive slice not set (%u)", e.code());
  }
  state_->finished.reset();
  try {
    thread_ = std::thread(&UdpChannel::receiveLoop, state_, this);
  } catch (const std::system_error&) {
    throw std::runtime_error("CreateThread failed.");
  }
}

UdpChannel::~UdpChannel() {
  state_->running = false;
  state_->socket.close();
  state_->wakeReceiveThread();
  {
    std::lock_guard<std::mutex> g(state_->roleLock);
    state_->roleChanged.notify_all();
  }
  if (state_->finished.wait(kFinishTimeoutMs)) {
    thread_.join();
  } else {
    Logger::log(kLog, LOG_INFO, "~UdpChannel: receive thread did not finish within %u ms",
                kFinishTimeoutMs);
    thread_.detach();
  }
}

UdpChannel::ReceiveState::ReceiveState() {
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw SocketException(wsaFromErrno(errno));
}

UdpChannel::ReceiveState::~ReceiveState() {
  if (wake >= 0) ::close(wake);
}

void UdpChannel::ReceiveState::wakeReceiveThread() {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
}

bool UdpChannel::fromAdapter(const SocketAddress& sender) const {
  if (sender.port() != port_) return false;
  return anySender_ || sender.address() == destination_.address();
}

void UdpChannel::receiveOne(ReceiveState& state, UdpChannel* channel, DWORD timeoutMs) {
  SocketAddress from;
  std::unique_ptr<Packet> packet = state.socket.receiveWithin(&from, timeoutMs);
  if (packet == nullptr || !state.running) return;
  if (!channel->fromAdapter(from)) {
    Logger::log(kLog, LOG_INFO, "receive: ignored datagram from %08x:%u", from.address(), from.port());
    return;
  }
  packet->setPeer(from.address(), from.port());
  packet->setChannelDestination(channel->destination_.address());
  packet->setSearchNetwork(channel->searchNetwork_);
  channel->acceptData(*packet);
}

// The receive thread holds the role from its start; it gives it up when a
// caller asks and waits here to take it back. False when the channel ends.
bool UdpChannel::awaitRole(ReceiveState& state) {
  std::unique_lock<std::mutex> g(state.roleLock);
  std::uint64_t seen = state.roleChanges;
  for (;;) {
    if (!state.running) return false;
    const bool ticking =
        state.holder == ReceiveState::Holder::kNobody || Clock::now() - state.lastFreed < kRoleGrace;
    if (ticking) {
      state.roleChanged.wait_for(g, kRoleTick);
    } else {
      ++state.untimedStandby;
      state.roleChanged.wait(g);
      --state.untimedStandby;
    }
    if (!state.running) return false;
    if (state.holder == ReceiveState::Holder::kNobody && state.roleChanges == seen) {
      state.holder = ReceiveState::Holder::kReceiveThread;
      ++state.roleChanges;
      return true;
    }
    seen = state.roleChanges;
  }
}

// Reads and hands upward until a caller asks for the role or the channel ends.
void UdpChannel::readAsReceiveThread(ReceiveState& state, UdpChannel* channel) {
  pollfd fds[2] = {{state.socket.handle(), POLLIN, 0}, {state.wake, POLLIN, 0}};
  while (state.running && !state.socket.isClosed()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw SocketException(wsaFromErrno(errno));
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(state.wake, &count, sizeof count);
      return;
    }
    if (fds[0].revents != 0) receiveOne(state, channel, 0);
  }
}

void UdpChannel::releaseRole(ReceiveState& state) {
  std::lock_guard<std::mutex> g(state.roleLock);
  const bool callerWaits = state.leaveAsked;
  state.holder = ReceiveState::Holder::kNobody;
  state.leaveAsked = false;
  ++state.roleChanges;
  state.lastFreed = Clock::now();
  // Released often while a job is written: only a sleeper needs the news.
  if (callerWaits || state.untimedStandby > 0) state.roleChanged.notify_all();
}

void UdpChannel::receiveLoop(std::shared_ptr<ReceiveState> state, UdpChannel* channel) {
  try {
    for (bool holding = true; state->running;) {
      if (!holding && !awaitRole(*state)) break;
      holding = false;
      readAsReceiveThread(*state, channel);
      releaseRole(*state);
    }
  } catch (const SocketException& e) {
    if (state->running) Logger::log(kLog, LOG_INFO, "receive thread ends on socket error %u", e.code());
    state->running = false;
    releaseRole(*state);
  }
  state->finished.succeed();
}

// False when the answer came meanwhile, the time is up or the channel reads
// no more; the role is then not taken.
bool UdpChannel::takeRoleForCaller(ReceiveState& state, const std::function<bool()>& answered,
                                   Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(state.roleLock);
  for (;;) {
    if (answered() || !state.running) return false;
    if (state.holder == ReceiveState::Holder::kNobody) {
      state.holder = ReceiveState::Holder::kCaller;
      ++state.roleChanges;
      return true;
    }
    if (state.holder == ReceiveState::Holder::kReceiveThread && !state.leaveAsked) {
      state.leaveAsked = true;
      state.wakeReceiveThread();
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // Another holder may read the answer meanwhile: look again every tick.
    state.roleChanged.wait_until(g, std::min(deadline, now + kRoleTick));
  }
}

void UdpChannel::readUntil(const std::function<bool()>& answered, DWORD timeoutMs) {
  ReceiveState& state = *state_;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!takeRoleForCaller(state, answered, deadline)) return;
  try {
    while (!answered() && state.running) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      receiveOne(state, this, static_cast<DWORD>(left));
    }
  } catch (const SocketException& e) {
    // The same rule as on the receive thread: the channel receives nothing more.
    if (state.running) Logger::log(kLog, LOG_INFO, "receive ends on socket error %u", e.code());
    state.running = false;
  }
  releaseRole(state);
}

DWORD UdpChannel::sendBytes(const BYTE* bytes, DWORD length, DWORD* written) {
  if (written != nullptr) *written = 0;
  if (!destinationValid_) return WSAEADDRNOTAVAIL;
  try {
    DWORD n = state_->socket.sendTo(destination_, bytes, length);
    if (written != nullptr) *written = n;
    return ERROR_SUCCESS;
  } catch (const SocketException& e) {
    return e.code();
  }
}

DWORD UdpChannel::send(Packet& packet, DWORD* written) {
  searchNetwork_ = packet.searchNetwork();
  return sendBytes(packet.data(), static_cast<DWORD>(packet.size()), written);
}

DWORD UdpChannel::write(const BYTE* bytes, DWORD length, DWORD* written) {
  return sendBytes(bytes, length, written);
}

DWORD UdpChannel::acceptVisitor(TarnVisitor* visitor) {
  return visitor->atUdpChannel(this, getNotifier(0));
}

void UdpChannel::acceptData(Packet& packet) {
  if (Channel* upper = getUpper()) upper->acceptData(packet);
}

}  // namespace qul::transport
