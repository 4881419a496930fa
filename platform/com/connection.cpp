#include "platform/com/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/com/internal.h"

namespace qul::com {

using Clock = std::chrono::steady_clock;

namespace {

constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105);
constexpr int kMidFrameMs = 30000;     // the rest of a begun frame must arrive in this time
constexpr int kSendTimeoutSec = 30;    // a peer that reads nothing for this long is dropped
// A connection thread waiting for the reading role looks this often whether
// the role has stayed free (a slow call runs on the thread that had it).
constexpr auto kRoleTick = std::chrono::milliseconds(1);
// After the role was last left free the waiting thread keeps ticking this
// long; later it sleeps until the role is left free again.
constexpr auto kRoleGrace = std::chrono::milliseconds(100);

DWORD defaultCallTimeout(Connection::Side side) {
  if (const char* v = std::getenv("QUL_COM_CALL_MS")) return static_cast<DWORD>(std::strtoul(v, nullptr, 10));
  // Client calls may wait for long device work; calls back into a client
  // (event delivery) must not hold a server thread for long.
  return side == Connection::Side::kClient ? 600000u : 60000u;
}

// The channel a stub sees while it runs: it only turns interface pointers
// between wire references and proxies of this connection.
class InvokeChannel final : public IRpcChannel {
 public:
  explicit InvokeChannel(Connection& c) : c_(c) {}
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT SendReceive(WORD, const std::vector<BYTE>&, std::vector<BYTE>*) override { return E_UNEXPECTED; }
  HRESULT MarshalInterface(REFIID iid, IUnknown* object, DWORD* ref) override {
    return c_.exportObject(iid, object, ref);
  }
  HRESULT UnmarshalInterface(REFIID iid, DWORD ref, void** object) override {
    return c_.importProxy(iid, ref, false, object);
  }

 private:
  Connection& c_;
};

}  // namespace

// ---- ProxyChannel ----------------------------------------------------------

ProxyChannel::ProxyChannel(std::shared_ptr<Connection> connection, std::uint32_t object, bool root)
    : connection_(std::move(connection)), object_(object), root_(root) {}

ULONG ProxyChannel::AddRef() { return ++refs_; }

ULONG ProxyChannel::Release() {
  ULONG n;
  {
    std::lock_guard<std::mutex> guard(connection_->lock_);
    n = --refs_;
    if (n == 0) {
      auto it = connection_->imports_.find(object_);
      if (it != connection_->imports_.end() && it->second.channel == this) connection_->imports_.erase(it);
    }
  }
  if (n == 0) connection_->releaseProxyChannel(this);
  return n;
}

HRESULT ProxyChannel::SendReceive(WORD method, const std::vector<BYTE>& request, std::vector<BYTE>* reply) {
  return connection_->call(object_, method, request, reply);
}

HRESULT ProxyChannel::MarshalInterface(REFIID iid, IUnknown* object, DWORD* ref) {
  return connection_->exportObject(iid, object, ref);
}

HRESULT ProxyChannel::UnmarshalInterface(REFIID iid, DWORD ref, void** object) {
  return connection_->importProxy(iid, ref, false, object);
}

// ---- Connection ------------------------------------------------------------

Connection::Connection(int fd, Side side, pid_t peerPid)
    : fd_(fd), side_(side), peerPid_(peerPid), callTimeoutMs_(defaultCallTimeout(side)), in_(fd) {
  timeval tv{kSendTimeoutSec, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
  close();
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;   // no spare thread starts from here on
    roleFree_.notify_all();
  }
  // The last reference may go on one of the connection's own threads; that
  // thread touches nothing of the connection afterwards.
  for (std::thread* t : {&reader_, &spare_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  ::close(fd_);
}

void Connection::start() { reader_ = std::thread([this] { readerMain(true); }); }

void Connection::join() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    roleFree_.notify_all();
  }
  for (std::thread* t : {&reader_, &spare_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void Connection::close() {
  if (alive_.exchange(false)) ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::exports(IUnknown* identity) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [id, e] : exports_) {
    if (e->identity == identity) return true;
  }
  return false;
}

bool Connection::send(const Frame& frame) {
  std::vector<BYTE> bytes = encodeFrame(frame);
  bool ok;
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    ok = alive_.load() && writeAll(fd_, bytes);
  }
  if (!ok) close();
  return ok;
}

void Connection::readerMain(bool holding) {
  for (;;) {
    if (!holding && !awaitReadingRole()) break;
    holding = true;
    Frame frame;
    ReadStatus status = in_.read(&frame, kMidFrameMs);
    if (status != ReadStatus::kOk) {
      if (status != ReadStatus::kClosed && alive_.load()) {
        logLine("connection with pid %d dropped: %s", static_cast<int>(peerPid_), readStatusText(status));
      }
      break;
    }
    if (!isRequest(frame)) {
      const bool reply = frame.kind == FrameKind::kReply || frame.kind == FrameKind::kActivateReply;
      dispatch(std::move(frame));
      if (!alive_.load()) break;
      if (reply && side_ == Side::kClient) {
        // The caller's next call reads its own reply.
        std::lock_guard<std::mutex> guard(lock_);
        handRoleOnLocked();
        holding = false;
      }
      continue;
    }
    std::shared_ptr<Export> target = requestTarget(frame);
    if (!target) continue;
    // Held while the call runs; null when the connection is being destroyed.
    std::shared_ptr<Connection> self = weak_from_this().lock();
    if (!self) break;
    if (!freeRoleForCall()) {
      WorkerPool::instance().submit([self, target = std::move(target), frame = std::move(frame)]() mutable {
        self->runRequest(std::move(target), std::move(frame));
      });
      continue;
    }
    runRequest(std::move(target), std::move(frame));
    std::weak_ptr<Connection> alive = self;
    self.reset();
    if (alive.expired()) return;   // that was the last reference: the connection is gone
    holding = retakeRoleAfterCall();
  }
  teardown();
}

bool Connection::isRequest(const Frame& frame) const {
  return frame.kind == FrameKind::kRequest && (side_ == Side::kClient || activated_);
}

// A connection thread without the role: waits until it stayed free for a
// whole tick (or reading is over: false).
bool Connection::awaitReadingRole() {
  std::unique_lock<std::mutex> guard(lock_);
  ++standby_;
  std::uint64_t seen = roleChanges_;
  for (;;) {
    // A free role needs watching; so does one that is left free often.
    const bool ticking = holder_ == Holder::kNobody || Clock::now() - lastFreed_ < kRoleGrace;
    if (ticking) {
      roleFree_.wait_for(guard, kRoleTick);
    } else {
      ++untimedStandby_;
      roleFree_.wait(guard);
      --untimedStandby_;
    }
    if (ended_) break;
    if (holder_ == Holder::kNobody && roleChanges_ == seen) {
      --standby_;
      holdRoleLocked(Holder::kThread);
      return true;
    }
    seen = roleChanges_;
  }
  --standby_;
  return false;
}

// Before a connection thread runs a call itself: gives the role to a waiting
// caller or leaves it free, with the other thread waiting for it (started
// the first time). False when the
// other thread is busy with a call too: the call goes to a worker.
bool Connection::freeRoleForCall() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_) return false;
  if (standby_ == 0) {
    if (spare_.joinable()) return false;
    try {
      spare_ = std::thread([this] { readerMain(false); });
    } catch (const std::system_error& e) {
      logLine("cannot start a thread for connection with pid %d: %s", static_cast<int>(peerPid_), e.what());
      return false;
    }
  }
  handRoleOnLocked();   // a caller waiting for its reply reads it at once
  return true;
}

bool Connection::retakeRoleAfterCall() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_ || holder_ != Holder::kNobody) return false;
  holdRoleLocked(Holder::kThread);
  return true;
}

void Connection::holdRoleLocked(Holder holder) {
  holder_ = holder;
  ++roleChanges_;
}

void Connection::freeRoleLocked() {
  holder_ = Holder::kNobody;
  ++roleChanges_;
  lastFreed_ = Clock::now();
  if (untimedStandby_ > 0) roleFree_.notify_all();
}

// Gives the role to a caller that sleeps without its reply (it reads next),
// else leaves it free.
void Connection::handRoleOnLocked() {
  if (!alive_.load() || ended_) return freeRoleLocked();   // a connection thread tears down
  for (auto& [id, p] : pending_) {
    if (p->sleeping && !p->mustRead && !p->done.load(std::memory_order_relaxed)) {
      p->mustRead = true;
      holdRoleLocked(Holder::kCaller);
      p->wake.notify_one();
      return;
    }
  }
  freeRoleLocked();
}

// A caller holding the role reads until its reply is in; frames for others go
// to them. The role is still held on return.
Connection::CallerRead Connection::readUntilDone(Pending& p, Clock::time_point deadline) {
  while (!p.done.load(std::memory_order_acquire)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return CallerRead::kTimedOut;
    Frame frame;
    ReadStatus status = in_.read(&frame, kMidFrameMs, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    if (status == ReadStatus::kTimedOut) return CallerRead::kTimedOut;
    if (status != ReadStatus::kOk) {
      if (status != ReadStatus::kClosed && alive_.load()) {
        logLine("connection with pid %d dropped: %s", static_cast<int>(peerPid_), readStatusText(status));
      }
      close();   // a connection thread finds the end and tears down
      return CallerRead::kFailed;
    }
    if (isRequest(frame)) {
      submitRequest(std::move(frame));
    } else {
      dispatch(std::move(frame));
    }
    if (!alive_.load()) return CallerRead::kFailed;
  }
  return CallerRead::kDone;
}

void Connection::submitRequest(Frame frame) {
  std::shared_ptr<Export> target = requestTarget(frame);
  if (!target) return;
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return;
  WorkerPool::instance().submit([self, target = std::move(target), frame = std::move(frame)]() mutable {
    self->runRequest(std::move(target), std::move(frame));
  });
}

void Connection::dispatch(Frame frame) {
  bool server = side_ == Side::kServer;
  switch (frame.kind) {
    case FrameKind::kActivate:
      if (server && !activated_) return handleActivate(frame);
      break;
    case FrameKind::kActivateReply:
      if (server) break;
      return completeCall(std::move(frame));
    case FrameKind::kReply:   // both sides call: clients the server, the server its clients' sinks
      return completeCall(std::move(frame));
    case FrameKind::kRequest:   // before activation (requests are taken by the reader)
      break;
    case FrameKind::kRelease:
      return handleRelease(frame);
  }
  logLine("connection with pid %d dropped: garbled frame (kind %u out of place)",
          static_cast<int>(peerPid_), static_cast<unsigned>(frame.kind));
  close();
}

void Connection::handleActivate(const Frame& frame) {
  WireReader in(frame.payload);
  CLSID clsid;
  IID iid;
  if (!in.guid(&clsid) || !in.guid(&iid) || !in.atEnd()) {
    logLine("connection with pid %d dropped: garbled activation", static_cast<int>(peerPid_));
    close();
    return;
  }
  std::uint32_t object = 0;
  HRESULT hr = onActivate_ ? onActivate_(*this, clsid, iid, &object) : REGDB_E_CLASSNOTREG;
  activated_ = SUCCEEDED(hr);
  WireWriter out;
  out.i32(hr);
  out.u32(object);
  Frame reply{frame.callId, FrameKind::kActivateReply, 0, 0, out.take()};
  send(reply);
  if (FAILED(hr)) close();
}

// The export a request is for; null (after answering the caller) when the
// object is not exported here.
std::shared_ptr<Connection::Export> Connection::requestTarget(const Frame& frame) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = exports_.find(frame.object);
    if (it != exports_.end()) return it->second;
  }
  WireWriter out;
  out.i32(RPC_E_DISCONNECTED);
  send(Frame{frame.callId, FrameKind::kReply, frame.method, frame.object, out.take()});
  return nullptr;
}

// Runs one call and sends its reply; the caller keeps the connection alive.
void Connection::runRequest(std::shared_ptr<Export> target, Frame frame) {
  WireReader in(frame.payload);
  WireWriter result;
  InvokeChannel channel(*this);
  HRESULT status;
  try {
    status = target->stub->Invoke(frame.method, in, result, &channel);
  } catch (...) {
    status = RPC_E_SERVERFAULT;
  }
  // The caller may go on (and let go of the object) once it has the
  // reply: this thread holds nothing of the object's by then.
  target.reset();
  WireWriter out;
  out.i32(status);
  if (status == S_OK) {
    auto& r = result.data();
    out.data().insert(out.data().end(), r.begin(), r.end());
  }
  if (out.data().size() + kFrameHeaderBytes > kMaxFrameBytes) {
    out = WireWriter();
    out.i32(RPC_X_BAD_STUB_DATA);
  }
  send(Frame{frame.callId, FrameKind::kReply, frame.method, frame.object, out.take()});
}

void Connection::handleRelease(const Frame& frame) {
  WireReader in(frame.payload);
  std::uint32_t refs = 0;
  if (!in.u32(&refs) || !in.atEnd()) {
    logLine("connection with pid %d dropped: garbled release", static_cast<int>(peerPid_));
    close();
    return;
  }
  std::shared_ptr<Export> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = exports_.find(frame.object);
    if (it == exports_.end()) return;
    auto& e = *it->second;
    e.remoteRefs -= std::min(refs, e.remoteRefs);
    if (e.remoteRefs == 0) {
      gone = std::move(it->second);
      exports_.erase(it);
    }
  }
}

void Connection::completeCall(Frame frame) {
  std::unique_lock<std::mutex> guard(lock_);
  auto it = pending_.find(frame.callId);
  if (it == pending_.end()) {
    guard.unlock();
    logLine("reply for call %u that nobody waits for (pid %d)", frame.callId, static_cast<int>(peerPid_));
    return;
  }
  Pending& p = *it->second;
  if (frame.kind == FrameKind::kReply) {
    WireReader in(frame.payload);
    std::int32_t status;
    if (!in.i32(&status)) {
      guard.unlock();
      logLine("connection with pid %d dropped: garbled reply", static_cast<int>(peerPid_));
      close();
      return;
    }
    p.status = status;
    p.reply.assign(frame.payload.begin() + 4, frame.payload.end());
  } else {
    p.reply = std::move(frame.payload);
  }
  pending_.erase(it);
  finishPending(p);
}

// With lock_ held. After `done` is set a caller that does not sleep may
// leave and free the record, so nothing touches it afterwards.
void Connection::finishPending(Pending& p) {
  const bool sleeping = p.sleeping;   // then it cannot leave before lock_ is free
  p.done.store(true, std::memory_order_release);
  if (sleeping) p.wake.notify_one();
}

HRESULT Connection::call(std::uint32_t object, WORD method, const std::vector<BYTE>& request,
                         std::vector<BYTE>* reply) {
  return roundTrip(FrameKind::kRequest, object, method, request, reply);
}

HRESULT Connection::roundTrip(FrameKind kind, std::uint32_t object, WORD method,
                              const std::vector<BYTE>& request, std::vector<BYTE>* reply) {
  if (request.size() + kFrameHeaderBytes > kMaxFrameBytes) return RPC_X_BAD_STUB_DATA;
  Pending p;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!alive_.load()) return HRESULT_RPC_SERVER_UNAVAILABLE;
    do {
      id = nextCallId_++;
    } while (id == 0 || pending_.count(id) != 0);
    pending_[id] = &p;
  }
  send(Frame{id, kind, method, object, request});
  const auto deadline = Clock::now() + std::chrono::milliseconds(callTimeoutMs_);
  std::unique_lock<std::mutex> guard(lock_);
  while (!p.done.load(std::memory_order_acquire)) {
    const bool canRead = alive_.load() && !ended_;
    if (p.mustRead || (canRead && holder_ == Holder::kNobody)) {
      // Read our reply ourselves: the kernel wakes this thread for it.
      if (!p.mustRead) holdRoleLocked(Holder::kCaller);
      p.mustRead = false;
      p.sleeping = false;
      CallerRead r = CallerRead::kFailed;
      if (canRead) {
        guard.unlock();
        r = readUntilDone(p, deadline);
        guard.lock();
      }
      handRoleOnLocked();
      if (r == CallerRead::kTimedOut && !p.done.load(std::memory_order_acquire)) {
        pending_.erase(id);
        return RPC_E_TIMEOUT;
      }
      continue;
    }
    p.sleeping = true;
    if (p.wake.wait_until(guard, deadline) == std::cv_status::timeout && !p.done.load(std::memory_order_acquire) &&
        !p.mustRead) {
      pending_.erase(id);
      return RPC_E_TIMEOUT;
    }
  }
  if (p.mustRead) handRoleOnLocked();   // finished by the teardown meanwhile
  if (FAILED(p.status)) return p.status;
  *reply = std::move(p.reply);
  return S_OK;
}

HRESULT Connection::activate(REFCLSID clsid, REFIID iid, std::uint32_t* object) {
  WireWriter out;
  out.guid(clsid);
  out.guid(iid);
  std::vector<BYTE> reply;
  HRESULT hr = roundTrip(FrameKind::kActivate, 0, 0, out.data(), &reply);
  if (FAILED(hr)) return hr;
  WireReader in(reply);
  std::int32_t result;
  if (!in.i32(&result) || !in.u32(object)) return RPC_X_BAD_STUB_DATA;
  return result;
}

HRESULT Connection::exportObject(REFIID iid, IUnknown* object, std::uint32_t* id) {
  *id = 0;
  if (object == nullptr) return S_OK;
  IUnknown* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) {
    return E_NOINTERFACE;
  }
  identity->Release();   // the stub's reference keeps it alive
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [eid, e] : exports_) {
      if (e->identity == identity && e->iid == iid) {
        ++e->remoteRefs;
        *id = eid;
        return S_OK;
      }
    }
  }
  IPSFactoryBuffer* factory = nullptr;
  HRESULT hr = CoGetPSFactory(iid, &factory);
  if (FAILED(hr)) return hr;
  IRpcStub* stub = nullptr;
  hr = factory->CreateStub(iid, object, &stub);
  factory->Release();
  if (FAILED(hr)) return hr;
  auto e = std::make_shared<Export>();
  e->iid = iid;
  e->identity = identity;
  e->stub.reset(stub);
  e->remoteRefs = 1;
  std::lock_guard<std::mutex> guard(lock_);
  if (!alive_.load()) return HRESULT_RPC_SERVER_UNAVAILABLE;
  *id = nextExportId_++;
  exports_[*id] = std::move(e);
  return S_OK;
}

HRESULT Connection::importProxy(REFIID iid, std::uint32_t id, bool root, void** object) {
  *object = nullptr;
  if (id == 0) return S_OK;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second.channel->refs_.load() > 0) {
      ProxyChannel* ch = it->second.channel;
      ++ch->refs_;
      ++ch->refsReceived_;
      *object = ch->proxy_->unknown();
      return S_OK;
    }
  }
  IPSFactoryBuffer* factory = nullptr;
  HRESULT hr = CoGetPSFactory(iid, &factory);
  auto* channel = new ProxyChannel(shared_from_this(), id, root);
  IRpcProxy* proxy = nullptr;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateProxy(iid, channel, &proxy);
    factory->Release();
  }
  if (FAILED(hr)) {
    // Give the reference back so the peer does not keep the object for us.
    channel->proxy_ = nullptr;
    channel->refs_ = 0;
    releaseProxyChannel(channel);
    return hr;
  }
  channel->proxy_ = proxy;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second.channel->refs_.load() > 0) {
      // Another thread made the proxy meanwhile: use it, keep the count right.
      ProxyChannel* existing = it->second.channel;
      ++existing->refs_;
      ++existing->refsReceived_;
      *object = existing->proxy_->unknown();
      channel->refsReceived_ = 0;
    } else {
      imports_[id] = Import{channel};
      *object = proxy->unknown();
      return S_OK;
    }
  }
  delete proxy;
  delete channel;
  return S_OK;
}

void Connection::releaseProxyChannel(ProxyChannel* channel) {
  delete channel->proxy_;
  channel->proxy_ = nullptr;
  if (channel->refsReceived_ > 0 && alive_.load()) {
    WireWriter out;
    out.u32(channel->refsReceived_);
    send(Frame{0, FrameKind::kRelease, 0, channel->object_, out.take()});
  }
  if (channel->root_) close();
  delete channel;   // may drop the last reference to this connection
}

// Once, by the first connection thread that leaves.
void Connection::teardown() {
  close();
  std::map<std::uint32_t, std::shared_ptr<Export>> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (tornDown_) return;
    tornDown_ = true;
    ended_ = true;   // the other thread leaves once its call is done
    roleFree_.notify_all();
    gone.swap(exports_);
    for (auto& [id, p] : pending_) {
      p->status = HRESULT_RPC_SERVER_UNAVAILABLE;
      finishPending(*p);
    }
    pending_.clear();
  }
  gone.clear();
  for (auto& action : closeActions_) action();
  closeActions_.clear();
  if (onClosed_) onClosed_(*this);
}

}  // namespace qul::com
