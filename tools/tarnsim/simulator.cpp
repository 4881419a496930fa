/*
 * Simulates network print adapters over UDP. start binds one datagram socket with IP_PKTINFO, so
 * each datagram's destination address is known and each reply can leave from the adapter's own
 * address, then runs receiveLoop and delayLoop threads. receiveLoop hands each datagram to
 * handleDatagram under lock_, which routes it by destination address to the matching adapters.
 * Their handlers update connection state, record print data to a file and answer through answer(),
 * which either transmits at once or queues into delayed_. delayLoop sends queued packets when due
 * and resends adapter data the host has not acknowledged. The public control methods take the same
 * lock_, and changed_ wakes waitFor after each received datagram.
 */
#include "tools/tarnsim/simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace tarnsim {

namespace {

// The wire formats below (packet header, NPA framing and its recognition)
// are this simulator's own copy on purpose, written from the adapter's side:
// the simulator checks the server's channel stack, so it must not share the
// stack's parsing, or a fault in it would go unnoticed on both sides.

// Packet types (the adapter's protocol).
constexpr std::uint16_t kStatusReply = 0x0000;
constexpr std::uint16_t kDiscover = 0x0001;
constexpr std::uint16_t kStatusRequest = 0x0002;
constexpr std::uint16_t kOpen = 0x0003;
constexpr std::uint16_t kClose = 0x0004;
constexpr std::uint16_t kSetAddress = 0x000F;
constexpr std::uint16_t kData = 0x0020;
constexpr std::uint16_t kAck = 0x0030;
constexpr std::uint16_t kNack = 0x0031;
constexpr std::uint16_t kAdapterData = 0x0040;
constexpr std::uint16_t kHostAck = 0x0050;
// Header layout written by header(): magic at bytes 0-3, type at 4-5, sequence at 6, payload
// length at 12-13, the rest zero.
constexpr std::size_t kHeader = 14;

// Steady clock, so wall-clock changes cannot move silentUntil or the due times in delayed_.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stores the address in host byte order so masks and comparisons work numerically; fails for
// anything inet_pton rejects.
bool parseAddress(const std::string& text, std::uint32_t* out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

std::string dotted(std::uint32_t a) {
  in_addr x{};
  x.s_addr = htonl(a);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &x, buf, sizeof buf);
  return buf;
}

// Exactly 12 hex digits of either case with no separators, e.g. "000401020304" gives 00 04 01 02
// 03 04.
bool parseMac(const std::string& text, std::uint8_t mac[6]) {
  if (text.size() != 12) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    mac[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// Example: header(kAck, 7, 0) is "HBN1", 00 30, 07, then zeros including a length of 00 00; a
// payload length is cut to its low 16 bits.
Bytes header(std::uint16_t type, std::uint8_t seq, std::size_t payload) {
  Bytes h(kHeader, 0);
  std::memcpy(h.data(), "HBN1", 4);
  h[4] = static_cast<std::uint8_t>(type >> 8);
  h[5] = static_cast<std::uint8_t>(type);
  h[6] = seq;
  h[12] = static_cast<std::uint8_t>(payload >> 8);
  h[13] = static_cast<std::uint8_t>(payload);
  return h;
}

// An NPA packet: 0xA5, length, flags 0x50 (reply), class, command, parameters.
Bytes npa(std::uint8_t flags, std::uint8_t cls, std::uint8_t cmd, const Bytes& params) {
  // The length counts flags, class, command and parameters: four parameters give length 7 and a
  // 10-byte packet.
  std::size_t length = 3 + params.size();
  Bytes p(6 + params.size());
  p[0] = 0xA5;
  p[1] = static_cast<std::uint8_t>(length >> 8);
  p[2] = static_cast<std::uint8_t>(length);
  p[3] = flags;
  p[4] = cls;
  p[5] = cmd;
  std::copy(params.begin(), params.end(), p.begin() + 6);
  return p;
}

// Needs the start byte, a length field that matches the datagram exactly (length + 3 == n) and
// flag bit 0x40; anything else is treated as print data.
bool looksLikeNpa(const std::uint8_t* p, std::size_t n) {
  return n >= 6 && p[0] == 0xA5 && static_cast<std::size_t>((p[1] << 8) | p[2]) + 3 == n && (p[3] & 0x40) != 0;
}

// Cuts one NPA packet into continuation fragments of at most `size` bytes of
// content: each later fragment repeats the start byte, a length, the flags
// and the class, as the host's reassembly expects.
std::vector<Bytes> fragment(const Bytes& whole, std::size_t size) {
  std::vector<Bytes> out;
  // A size below 7 cannot hold the prefix plus content, so it disables fragmentation, as does a
  // packet that already fits.
  if (size < 7 || whole.size() <= size) {
    out.push_back(whole);
    return out;
  }
  const std::uint8_t flags = whole[3];
  const std::uint8_t cls = whole[4];
  std::size_t pos = std::min(size, whole.size());
  out.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(pos));
  while (pos < whole.size()) {
    std::size_t take = std::min(size - 5, whole.size() - pos);
    Bytes f = {0xA5, 0, 0, flags, cls};
    f.insert(f.end(), whole.begin() + static_cast<std::ptrdiff_t>(pos),
             whole.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
    out.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    Bytes& f = out[i];
    std::size_t length = f.size() - 3;
    f[1] = static_cast<std::uint8_t>(length >> 8);
    f[2] = static_cast<std::uint8_t>(length);
    // Bit 0x20 is set on every fragment but the last and cleared on the last, whatever the
    // original flags held.
    f[3] = static_cast<std::uint8_t>(i + 1 < out.size() ? (flags | 0x20) : (flags & ~0x20));
  }
  return out;
}

}  // namespace

// A fixed prefix followed by the model number in big-endian order in the last four bytes;
// sendStatus appends these bytes after the status body.
Bytes identificationFor(std::uint32_t modelId) {
  return {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x02,
          0x00, 0x01, 0x02, 0x00, 0x01,
          0x00, 0x13, 0x04, static_cast<std::uint8_t>(modelId >> 24), static_cast<std::uint8_t>(modelId >> 16),
          static_cast<std::uint8_t>(modelId >> 8), static_cast<std::uint8_t>(modelId)};
}

// Per-adapter state; every field is read and written only with lock_ held.
struct Simulator::Adapter {
  AdapterConfig config;
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  // An extra destination address treated as a broadcast for this adapter; 0 means none.
  std::uint32_t alsoHears = 0;
  std::uint8_t mac[6] = {};
  std::uint32_t owner = 0;          // host holding the connection (0 = free)
  std::uint32_t ownerPort = 0;
  std::uint32_t foreignOwner = 0;   // another host holding it (fault)
  std::uint8_t expected = 1;        // next data sequence number
  // False until the first data packet since Open or reset, so that packet is never taken as a
  // duplicate, whatever its sequence.
  bool anyData = false;
  std::uint8_t outSequence = 1;     // sequence of the adapter's own data packets
  std::uint16_t nextJobId = 0x0101;
  std::uint16_t jobId = 0;
  // Set from pagesToEject at End Job; each unscripted Query Job counts it down before reporting
  // the job done.
  unsigned pagesLeft = 0;
  std::uint64_t zeroRun = 0;        // consecutive zero bytes received
  bool jobOpen = false;
  std::vector<std::uint32_t> closedBy;  // hosts whose last word on the connection was Close
  // Steady-clock milliseconds before which answersNow is false.
  std::int64_t silentUntil = 0;
  Bytes bundle;                     // prepended to the next reply datagram
  std::map<std::uint8_t, std::uint64_t> unacknowledged;  // own data packets waiting for the host's ack -> generation
  std::uint64_t generation = 0;     // grows at every reset: resends of an earlier life are dropped
  // Answers for Query Job, taken from the front; the last one is kept and repeated.
  std::vector<JobProgress> queryScript;
  std::ofstream record;
  std::string recordPath;
  AdapterStats stats;
};

// Nothing is opened here; the socket and threads come from start().
Simulator::Simulator(const Options& options) : options_(options) {}

Simulator::~Simulator() { stop(); }

// Port 0 lets the kernel choose; getsockname then stores the real port in port_. The threads start
// only after running_ is true.
bool Simulator::start(std::string* error) {
  std::uint32_t bindAddress = 0;
  if (!parseAddress(options_.bindAddress, &bindAddress)) {
    *error = "bad bind address " + options_.bindAddress;
    return false;
  }
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // IP_PKTINFO gives receiveLoop each datagram's destination and lets transmit choose the source
  // address.
  int on = 1;
  ::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.port);
  sa.sin_addr.s_addr = htonl(bindAddress);
  if (socket_ < 0 || wake_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = std::string("cannot bind ") + options_.bindAddress + ":" + std::to_string(options_.port) + ": " +
             std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof sa;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  running_ = true;
  receiver_ = std::thread(&Simulator::receiveLoop, this);
  delayer_ = std::thread(&Simulator::delayLoop, this);
  return true;
}

// A second call, for example from the destructor after an explicit stop, returns early. running_
// is cleared under the lock so delayLoop sees it when notified, and the eventfd write wakes
// receiveLoop's poll. Both threads are joined before the descriptors close. Delayed packets still
// queued are never sent.
void Simulator::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_ && !receiver_.joinable()) return;
    running_ = false;
    for (auto& a : adapters_) {
      if (a->record.is_open()) a->record.flush();
    }
  }
  delayedChanged_.notify_all();
  std::uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) std::perror("tarnsim: wake");
  if (receiver_.joinable()) receiver_.join();
  if (delayer_.joinable()) delayer_.join();
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
  socket_ = wake_ = -1;
}

// Validates the config, opens (truncates) the record file, then checks for duplicates under the
// lock.
bool Simulator::addAdapter(const AdapterConfig& config, std::string* error) {
  auto a = std::make_unique<Adapter>();
  a->config = config;
  if (!parseAddress(config.address, &a->address)) {
    *error = "bad adapter address \"" + config.address + "\"";
    return false;
  }
  if (!parseMac(config.mac, a->mac)) {
    *error = "bad MAC \"" + config.mac + "\" (12 hexadecimal digits)";
    return false;
  }
  if (!config.alsoHears.empty() && !parseAddress(config.alsoHears, &a->alsoHears)) {
    *error = "bad broadcast address \"" + config.alsoHears + "\"";
    return false;
  }
  if (config.prefix > 32) {
    *error = "bad prefix " + std::to_string(config.prefix);
    return false;
  }
  if (!config.heldBy.empty() && !parseAddress(config.heldBy, &a->foreignOwner)) {
    *error = "bad holder address \"" + config.heldBy + "\"";
    return false;
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives
  // 0xFFFFFF00.
  a->mask = config.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - config.prefix);
  // Without an explicit path, data is recorded to <recordDir>/<mac>.prn.
  a->recordPath = config.recordPath.empty()
                      ? (std::filesystem::path(options_.recordDir) / (config.mac + ".prn")).string()
                      : config.recordPath;
  a->record.open(a->recordPath, std::ios::binary | std::ios::trunc);
  if (!a->record) {
    *error = "cannot write " + a->recordPath;
    return false;
  }
  a->stats.address = config.address;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& other : adapters_) {
    // Refused when either the address or the MAC matches an existing adapter.
    if (other->address == a->address || std::memcmp(other->mac, a->mac, 6) == 0) {
      *error = "adapter " + config.address + " / " + config.mac + " already exists";
      return false;
    }
  }
  adapters_.push_back(std::move(a));
  return true;
}

// The caller must hold lock_. The text is parsed and compared numerically, so an unparsable
// address finds nothing.
Simulator::Adapter* Simulator::find(const std::string& address) {
  std::uint32_t a = 0;
  if (!parseAddress(address, &a)) return nullptr;
  for (auto& ad : adapters_) {
    if (ad->address == a) return ad.get();
  }
  return nullptr;
}

bool Simulator::setFaults(const std::string& address, const Faults& faults) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  // Replaces the whole fault set, including counters the handlers have already partly used up.
  a->config.faults = faults;
  return true;
}

bool Simulator::faults(const std::string& address, Faults* out) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  *out = a->config.faults;
  return true;
}

// An empty otherHost leaves holder at 0, which clears the foreign holder; a set holder makes Opens
// from other hosts leave ownership unchanged.
bool Simulator::holdBy(const std::string& address, const std::string& otherHost) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  std::uint32_t holder = 0;
  if (a == nullptr || (!otherHost.empty() && !parseAddress(otherHost, &holder))) return false;
  a->foreignOwner = holder;
  return true;
}

// Acts like a power-on reset: connection, sequences, job and queued bundle are forgotten. Bumping
// generation makes delayLoop drop resend checks from before the reset. foreignOwner, closedBy,
// queryScript, faults and the other stats are kept. With silentMs 0 the adapter answers again at
// once.
void Simulator::resetAdapter(Adapter& a, unsigned silentMs) {
  a.owner = 0;
  a.ownerPort = 0;
  a.expected = 1;
  a.anyData = false;
  a.outSequence = 1;
  a.jobOpen = false;
  a.pagesLeft = 0;
  a.zeroRun = 0;
  a.bundle.clear();
  a.unacknowledged.clear();
  ++a.generation;
  ++a.stats.reboots;
  a.silentUntil = nowMs() + silentMs;
  a.record.flush();
}

bool Simulator::reboot(const std::string& address, unsigned silentMs) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  resetAdapter(*a, silentMs);
  return true;
}

bool Simulator::scriptQueryJob(const std::string& address, const std::vector<JobProgress>& answers) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  a->queryScript = answers;
  return true;
}

// Fails unless a host owns the connection; the data goes to the owner's port and gets resend
// tracking like any adapter data.
bool Simulator::sendData(const std::string& address, const Bytes& payload) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr || a->owner == 0) return false;
  sendAdapterData(*a, payload, a->owner, static_cast<std::uint16_t>(a->ownerPort));
  return true;
}

// Built before sendData takes the lock; uses the same class and command as the alert sent by
// recordPrintData.
bool Simulator::sendAlert(const std::string& address, const Bytes& body) {
  Bytes alert = npa(0x50, 0xF0, 0x73, body);
  return sendData(address, alert);
}

// Packets accumulate across calls until the next sendReply puts them in front of its first
// fragment.
bool Simulator::bundleWithNextReply(const std::string& address, const Bytes& packet) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  a->bundle.insert(a->bundle.end(), packet.begin(), packet.end());
  return true;
}

bool Simulator::stats(const std::string& address, AdapterStats* out) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  if (a == nullptr) return false;
  *out = a->stats;
  // Reports the adapter's own owner first, then a foreign holder, else an empty string.
  out->owner = a->owner != 0 ? dotted(a->owner) : (a->foreignOwner != 0 ? dotted(a->foreignOwner) : "");
  return true;
}

std::vector<AdapterStats> Simulator::allStats() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<AdapterStats> out;
  for (auto& a : adapters_) {
    out.push_back(a->stats);
    // The address is rebuilt from the current numeric address, so it follows any set-address.
    out.back().address = dotted(a->address);
    out.back().owner = a->owner != 0 ? dotted(a->owner) : (a->foreignOwner != 0 ? dotted(a->foreignOwner) : "");
  }
  return out;
}

std::string Simulator::recordPath(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  Adapter* a = find(address);
  return a != nullptr ? a->recordPath : std::string();
}

// Flushes under the lock so the file holds everything received so far, then reads it without the
// lock so the receive thread is not held up. An unreadable file gives empty output but still
// returns true.
bool Simulator::recorded(const std::string& address, Bytes* out) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(lock_);
    Adapter* a = find(address);
    if (a == nullptr) return false;
    a->record.flush();
    path = a->recordPath;
  }
  std::ifstream in(path, std::ios::binary);
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The condition is checked under lock_ when waiting starts and again on each changed_
// notification, which in this code follows each received datagram. Returns whether it held, so
// false after a timeout.
bool Simulator::waitFor(const std::string& address, const std::function<bool(const AdapterStats&)>& condition,
                        unsigned timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    Adapter* a = find(address);   // the adapter may only get there (set-address) while waiting
    return a != nullptr && condition(a->stats);
  });
}

void Simulator::receiveLoop() {
  // 64 KiB holds any UDP datagram.
  std::uint8_t buffer[65536];
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // A readable eventfd means stop() wants the loop to end; an interrupted poll simply goes round
    // again.
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Non-blocking, so a readiness report with nothing to read cannot hang the loop.
    ssize_t n = ::recvmsg(socket_, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    // The destination comes from IP_PKTINFO and stays 0 if that control message is absent.
    std::uint32_t dst = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        dst = ntohl(info.ipi_addr.s_addr);
      }
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      handleDatagram(buffer, static_cast<std::size_t>(n), dst, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
    // Notified after the lock is released, so waitFor wakes without contending for the mutex just
    // held.
    changed_.notify_all();
  }
}

// Holds lock_ except while waiting, so transmissions here are serialised with datagram handling.
// The first entry of delayed_ is taken as the next due, and an earlier entry added meanwhile wakes
// the wait early.
void Simulator::delayLoop() {
  std::unique_lock<std::mutex> g(lock_);
  while (running_) {
    if (delayed_.empty()) {
      delayedChanged_.wait(g);
      continue;
    }
    std::int64_t due = delayed_.begin()->first;
    if (nowMs() < due) {
      delayedChanged_.wait_for(g, std::chrono::milliseconds(due - nowMs()));
      continue;
    }
    Outgoing out = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    // An entry without a resend sequence is a plain delayed answer.
    if (out.resendSequence < 0) {
      transmit(out);
      continue;
    }
    // A resend check: still unacknowledged by the host?
    for (auto& a : adapters_) {
      // Matched by the address the packet was sent from, so after a set-address the check finds no
      // adapter and is dropped.
      if (a->address != out.from) continue;
      auto it = a->unacknowledged.find(static_cast<std::uint8_t>(out.resendSequence));
      // The resend is dropped if the host acknowledged it, if it belongs to a life before a reset,
      // or if the adapter is silent.
      if (it == a->unacknowledged.end() || it->second != a->generation || !answersNow(*a)) break;
      ++a->stats.resends;
      transmit(out);
      // With resendTries 3, the check resends and requeues with 2, then 1, then resends a last
      // time and forgets the sequence: three resends after the original. Resends skip the delay
      // and duplicate faults.
      if (out.triesLeft > 1) {
        --out.triesLeft;
        delayed_.emplace(nowMs() + a->config.resendMs, out);
      } else {
        a->unacknowledged.erase(it);
      }
      break;
    }
  }
}

// The socket is bound to a single address, so ipi_spec_dst makes each datagram leave from the
// adapter's own address. A send failure is only logged.
void Simulator::transmit(const Outgoing& out) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(out.toPort);
  to.sin_addr.s_addr = htonl(out.toAddress);
  iovec iov{const_cast<std::uint8_t*>(out.bytes.data()), out.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(out.from);   // answer from the adapter's own address
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  if (::sendmsg(socket_, &msg, 0) < 0) std::perror("tarnsim: sendmsg");
}

bool Simulator::answersNow(Adapter& a) { return !a.config.faults.silent && nowMs() >= a.silentUntil; }

// With duplicateAnswers, two copies go out; when delayed, both are queued for the same due time.
void Simulator::answer(Adapter& a, Bytes bytes, std::uint32_t to, std::uint16_t toPort) {
  Outgoing out{a.address, to, toPort, std::move(bytes)};
  int copies = a.config.faults.duplicateAnswers ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    if (a.config.faults.delayMs == 0) {
      transmit(out);
    } else {
      delayed_.emplace(nowMs() + a.config.faults.delayMs, out);
      delayedChanged_.notify_all();
    }
  }
}

void Simulator::handleDatagram(const std::uint8_t* data, std::size_t size, std::uint32_t dst, std::uint32_t src,
                               std::uint16_t srcPort) {
  if (size < kHeader || std::memcmp(data, "HBN1", 4) != 0) return;
  std::uint16_t type = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
  if (type == kSetAddress) {
    handleSetAddress(data + kHeader, size - kHeader);
    return;
  }
  for (auto& a : adapters_) {
    bool unicast = dst == a->address;
    bool broadcast = dst == 0xFFFFFFFFu || (dst == ((a->address & a->mask) | ~a->mask) && a->mask != 0xFFFFFFFFu) ||
                     (a->alsoHears != 0 && dst == a->alsoHears);
    if (!unicast && !(broadcast && (type == kDiscover || type == kStatusRequest))) continue;
    handleForAdapter(*a, type, data[6], data + kHeader, size - kHeader, src, srcPort);
  }
}

void Simulator::handleForAdapter(Adapter& a, std::uint16_t type, std::uint8_t seq, const std::uint8_t* payload,
                                 std::size_t n, std::uint32_t src, std::uint16_t srcPort) {
  // A silent adapter ignores everything, host acks included, so its pending resends stay pending.
  if (!answersNow(a)) return;
  switch (type) {
    case kDiscover:
      ++a.stats.discoveries;
      sendStatus(a, src, srcPort);
      break;
    case kStatusRequest:
      ++a.stats.statusRequests;
      sendStatus(a, src, srcPort);
      break;
    case kOpen:
      ++a.stats.opens;
      a.closedBy.erase(std::remove(a.closedBy.begin(), a.closedBy.end(), src), a.closedBy.end());
      // Ownership goes only to a free adapter or its current owner, and not while a foreign holder
      // is set. A new host or port restarts the expected sequence. The status reply always goes
      // out and reports the owner, so the host can see whether it won.
      if (a.foreignOwner == 0 && (a.owner == 0 || a.owner == src)) {
        if (a.owner != src || a.ownerPort != srcPort) {
          a.expected = 1;
          a.anyData = false;
        }
        a.owner = src;
        a.ownerPort = srcPort;
      }
      sendStatus(a, src, srcPort);
      break;
    case kClose:
      ++a.stats.closes;
      // Any host's Close is noted, but only the owner's releases the connection.
      if (std::find(a.closedBy.begin(), a.closedBy.end(), src) == a.closedBy.end()) a.closedBy.push_back(src);
      if (a.owner == src) {
        a.owner = 0;
        a.ownerPort = 0;
        a.record.flush();
      }
      break;
    case kData:
      if (n > 0 && std::find(a.closedBy.begin(), a.closedBy.end(), src) != a.closedBy.end()) ++a.stats.dataAfterClose;
      // Data from anyone but the owning host and port is ignored without a reply.
      if (a.owner == src && a.ownerPort == srcPort) handleData(a, seq, payload, n, src, srcPort);
      break;
    case kHostAck:
      // While loseHostAcks lasts, acks are discarded, so the packet stays unacknowledged and is
      // resent.
      if (a.config.faults.loseHostAcks > 0) {
        --a.config.faults.loseHostAcks;
        break;
      }
      a.stats.hostAcks.push_back(seq);
      a.unacknowledged.erase(seq);
      break;
    default:
      break;
  }
}

// Faults apply in order: keep-alive handling, drop, nack, duplicate check, then acceptance.
// Dropped and nacked packets do not advance expected. Any other sequence is accepted, gaps
// included, and sets expected to seq + 1 with 8-bit wrap (seq 255 gives 0). With loseAcks the data
// is kept but not acked; the host's resend is then counted as a duplicate and acked.
void Simulator::handleData(Adapter& a, std::uint8_t seq, const std::uint8_t* payload, std::size_t n,
                           std::uint32_t src, std::uint16_t srcPort) {
  Faults& f = a.config.faults;
  if (n == 0) {  // keep-alive
    ++a.stats.keepAlives;
    if (f.ignoreKeepAlives > 0) {
      --f.ignoreKeepAlives;
      return;
    }
    sendAck(a, kAck, seq, src, srcPort);
    return;
  }
  if (f.dropData > 0) {
    --f.dropData;
    return;
  }
  if (f.nackData > 0) {
    --f.nackData;
    sendAck(a, kNack, seq, src, srcPort);
    return;
  }
  // Compared in 8 bits, so with expected 0 a resend of 255 is recognised.
  if (a.anyData && seq == static_cast<std::uint8_t>(a.expected - 1)) {
    ++a.stats.duplicates;  // a retransmission: its acknowledgement was lost
    sendAck(a, kAck, seq, src, srcPort);
    return;
  }
  a.expected = static_cast<std::uint8_t>(seq + 1);
  a.anyData = true;
  if (looksLikeNpa(payload, n)) {
    handleNpa(a, payload, n, src, srcPort);
  } else {
    a.stats.dataSequences.push_back(seq);
    a.stats.dataSizes.push_back(n);
    recordPrintData(a, payload, n);
    // NPA commands never count towards rebootAfterData; with rebootAfterData 3, the third print
    // packet triggers the reset.
    if (f.rebootAfterData > 0 && --f.rebootAfterData == 0) {
      // Power-on reset in the middle of the job: the packet is taken but
      // never acknowledged, and the adapter forgets the connection.
      resetAdapter(a, f.rebootSilentMs);
      return;
    }
  }
  if (f.loseAcks > 0) {
    --f.loseAcks;
    return;
  }
  sendAck(a, kAck, seq, src, srcPort);
}

// zeroRun adds the bytes of consecutive packets that are all zero, and any packet with a nonzero
// byte sets it back to 0. With resyncAfterZeroBytes 1000 and 600-byte zero packets, the second
// packet reaches 1200 and sends the alert. The alert goes to the owner with resend tracking.
void Simulator::recordPrintData(Adapter& a, const std::uint8_t* data, std::size_t n) {
  a.record.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  a.stats.recordedBytes += n;
  if (!a.jobOpen) a.stats.bytesOutsideJob += n;
  bool zeros = std::all_of(data, data + n, [](std::uint8_t b) { return b == 0; });
  a.zeroRun = zeros ? a.zeroRun + n : 0;
  if (zeros && a.config.resyncAfterZeroBytes > 0 && a.zeroRun >= a.config.resyncAfterZeroBytes) {
    a.zeroRun = 0;
    // The printer has flushed the cut-off job: job-cancel resynchronisation alert.
    sendAdapterData(a, npa(0x50, 0xF0, 0x73, {0x00, 0x00, 0x08, 0x00}), a.owner,
                    static_cast<std::uint16_t>(a.ownerPort));
  }
}

// Every command is stored and its state change applied, but the reply goes out only when the
// request sets flag bit 0x10. Unknown class and command pairs get a generic reply that echoes
// them.
void Simulator::handleNpa(Adapter& a, const std::uint8_t* p, std::size_t n, std::uint32_t src,
                          std::uint16_t srcPort) {
  ++a.stats.npaCommands;
  a.stats.npaReceived.emplace_back(p, p + n);
  const std::uint8_t flags = p[3];
  const std::uint8_t cls = p[4];
  const std::uint8_t cmd = p[5];
  Bytes reply;
  if (cls == 0x05 && cmd == 0x00) {  // Start Job
    // Job ids start at 0x0101 and grow with each Start Job, across resets too.
    a.jobId = a.nextJobId++;
    a.jobOpen = true;
    ++a.stats.jobsStarted;
    reply = npa(0x50, 0x05, 0x00, {0x00, static_cast<std::uint8_t>(a.jobId >> 8), static_cast<std::uint8_t>(a.jobId), 0x00});
  } else if (cls == 0x05 && cmd == 0x01) {  // End Job
    if (!a.jobOpen) ++a.stats.endJobsWithoutJob;
    a.jobOpen = false;
    a.pagesLeft = a.config.pagesToEject;
    ++a.stats.jobsEnded;
    a.record.flush();
    // Echoes the request's bytes 7 and 8, or zeros when the request is shorter.
    reply = npa(0x50, 0x05, 0x01, {0x00, n > 7 ? p[7] : std::uint8_t{0}, n > 8 ? p[8] : std::uint8_t{0}, 0x00});
  } else if (cls == 0x05 && cmd == 0x02) {  // Query Job: last page out?
    ++a.stats.queryJobs;
    if (!a.queryScript.empty()) {
      const JobProgress progress = a.queryScript.front();
      if (a.queryScript.size() > 1) a.queryScript.erase(a.queryScript.begin());
      // pagesOut is cut to 8 bits; paper-out and cover-open share one condition byte as bits 1 and
      // 2.
      const std::uint8_t condition = static_cast<std::uint8_t>((progress.paperOut ? 1 : 0) | (progress.coverOpen ? 2 : 0));
      reply = npa(0x50, 0x05, 0x02,
                  {0x00, progress.lastPageOut ? std::uint8_t{1} : std::uint8_t{0},
                   static_cast<std::uint8_t>(progress.pagesOut), condition, 0x00});
    } else {
      // With pagesToEject 2, the first two queries report not done and the third done; before any
      // End Job, pagesLeft is 0, so the first query reports done.
      std::uint8_t done = a.pagesLeft == 0 ? 0x01 : 0x00;
      if (a.pagesLeft > 0) --a.pagesLeft;
      reply = npa(0x50, 0x05, 0x02, {0x00, done, 0x00, 0x00, 0x00});
    }
  } else if (cls == 0x03 && cmd == 0x04) {  // ping
    reply = npa(0x50, 0x03, 0x04, {0x70, 0x69, 0x6E, 0x67});
  } else if (cls == 0xE0 && cmd == 0x81) {  // the printer learns its address
    reply = npa(0x50, 0xE0, 0x81, {0x00, 0x00});
  } else {
    reply = npa(0x50, cls, cmd, {0x00, 0x00});
  }
  if ((flags & 0x10) != 0) sendReply(a, std::move(reply), src, srcPort);
}

void Simulator::handleSetAddress(const std::uint8_t* payload, std::size_t n) {
  // The payload holds a 6-byte MAC, a 4-byte big-endian address and a 16-byte nickname, terminated
  // by NUL or filling all 16 bytes.
  if (n < 26) return;
  for (auto& a : adapters_) {
    if (std::memcmp(a->mac, payload, 6) != 0 || !answersNow(*a)) continue;
    std::uint32_t address = (std::uint32_t{payload[6]} << 24) | (std::uint32_t{payload[7]} << 16) |
                            (std::uint32_t{payload[8]} << 8) | payload[9];
    const char* nick = reinterpret_cast<const char*>(payload + 10);
    // The new address takes effect for later unicast routing and stats; the ownership is released,
    // and the mask stays as it was.
    a->address = address;
    a->config.nickname = std::string(nick, strnlen(nick, 16));
    a->owner = 0;
    a->stats.address = dotted(address);
    ++a->stats.setAddressCount;
  }
}

// A 36-byte body with the MAC at 0, the holder at 12-15 (foreign holder first, 0 when free) and up
// to 15 nickname bytes from 20, so the last byte stays zero. The identification bytes follow, and
// the sequence is always 0.
void Simulator::sendStatus(Adapter& a, std::uint32_t to, std::uint16_t toPort) {
  Bytes body(36, 0);
  std::memcpy(body.data(), a.mac, 6);
  std::uint32_t owner = a.foreignOwner != 0 ? a.foreignOwner : (a.owner != 0 ? a.owner : 0);
  body[12] = static_cast<std::uint8_t>(owner >> 24);
  body[13] = static_cast<std::uint8_t>(owner >> 16);
  body[14] = static_cast<std::uint8_t>(owner >> 8);
  body[15] = static_cast<std::uint8_t>(owner);
  std::memcpy(body.data() + 20, a.config.nickname.data(), std::min<std::size_t>(a.config.nickname.size(), 15));
  body.insert(body.end(), a.config.identification.begin(), a.config.identification.end());
  Bytes packet = header(kStatusReply, 0, body.size());
  packet.insert(packet.end(), body.begin(), body.end());
  answer(a, std::move(packet), to, toPort);
}

// Header only, echoing the host's sequence so it can match the ack.
void Simulator::sendAck(Adapter& a, std::uint16_t type, std::uint8_t seq, std::uint32_t to, std::uint16_t toPort) {
  answer(a, header(type, seq, 0), to, toPort);
}

void Simulator::sendAdapterData(Adapter& a, const Bytes& payload, std::uint32_t to, std::uint16_t toPort) {
  // 8-bit counter that wraps after 255 to 0.
  const std::uint8_t sequence = a.outSequence++;
  Bytes packet = header(kAdapterData, sequence, payload.size());
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Tracking is keyed by sequence and tagged with the current generation so delayLoop can tell
  // resends of an earlier life. The first send goes through answer() and its delay and duplicate
  // faults.
  if (a.config.resendTries > 0 && !a.config.faults.silent) {
    // Sent again until the host acknowledges it.
    a.unacknowledged[sequence] = a.generation;
    Outgoing check{a.address, to, toPort, packet, sequence, a.config.resendTries};
    delayed_.emplace(nowMs() + a.config.resendMs, std::move(check));
    delayedChanged_.notify_all();
  }
  answer(a, std::move(packet), to, toPort);
}

// Each fragment becomes its own adapter data packet with its own sequence; the swap empties the
// bundle, so it rides only on the first one.
void Simulator::sendReply(Adapter& a, Bytes reply, std::uint32_t to, std::uint16_t toPort) {
  std::vector<Bytes> parts = fragment(reply, a.config.faults.fragmentSize);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Bytes payload;
    if (i == 0 && !a.bundle.empty()) payload.swap(a.bundle);
    payload.insert(payload.end(), parts[i].begin(), parts[i].end());
    sendAdapterData(a, payload, to, toPort);
  }
}

}  // namespace tarnsim
