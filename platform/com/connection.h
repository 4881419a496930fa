// One socket between a client process and a server process. Both sides can
// call objects of the other: the client calls the server's object, the server
// calls back interface pointers the client passed (event sinks). Calls from
// many threads share the connection and are matched by call id.
//
// Reading the socket is a role that one thread holds at a time, so that the
// thread that needs a frame is usually the one the kernel wakes for it:
// - a caller waiting for its reply takes the role when it is free and reads
//   its reply itself (other frames it reads go to their owners: replies to
//   their callers, requests to a worker thread);
// - one of the connection's two threads holds it otherwise; when it reads a
//   request it leaves the role free and runs the call itself, and takes the
//   role back after the call if nobody else did;
// - a connection thread waiting for the role ticks (kRoleTick) and takes a
//   role that stayed free for a whole tick: so a slow call, or a call waiting
//   for another, never stops the reading for longer than that. When the
//   other thread is busy with a call, a request goes to a worker thread.
// The client's connection thread leaves the role free after a reply, so the
// caller's next call reads its own reply.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/frame.h"
#include "platform/com/rpc.h"

namespace qul::com {

class Connection;

// The binding of one proxy to one remote object. It owns the proxy: the
// proxy's AddRef and Release are this object's, and the last Release deletes
// the proxy and gives the references back to the peer.
class ProxyChannel final : public IRpcChannel {
 public:
  ProxyChannel(std::shared_ptr<Connection> connection, std::uint32_t object, bool root);
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SendReceive(WORD method, const std::vector<BYTE>& request, std::vector<BYTE>* reply) override;
  HRESULT MarshalInterface(REFIID iid, IUnknown* object, DWORD* ref) override;
  HRESULT UnmarshalInterface(REFIID iid, DWORD ref, void** object) override;

  std::uint32_t object() const { return object_; }
  Connection& connection() { return *connection_; }

 private:
  friend class Connection;
  std::shared_ptr<Connection> connection_;
  std::uint32_t object_;
  bool root_;                       // the object of an activation: last release ends the connection
  std::atomic<ULONG> refs_{1};      // decrements to zero only under the connection lock
  std::uint32_t refsReceived_ = 1;  // marshalled references taken from the peer (connection lock)
  IRpcProxy* proxy_ = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Side { kClient, kServer };
  // Server side: handles an activation request; returns the HRESULT and the
  // exported object id.
  using ActivateHandler = std::function<HRESULT(Connection&, REFCLSID, REFIID, std::uint32_t*)>;
  using ClosedHandler = std::function<void(Connection&)>;

  Connection(int fd, Side side, pid_t peerPid);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setActivateHandler(ActivateHandler h) { onActivate_ = std::move(h); }
  void setClosedHandler(ClosedHandler h) { onClosed_ = std::move(h); }
  // Runs when the connection ends, after its exported objects are released
  // (only from the reader thread, so no lock is needed).
  void addCloseAction(std::function<void()> action) { closeActions_.push_back(std::move(action)); }
  void start();

  // Client side: asks the server for an object of the class.
  HRESULT activate(REFCLSID clsid, REFIID iid, std::uint32_t* object);
  // One request and its reply. 0x800706BA when the connection is gone.
  HRESULT call(std::uint32_t object, WORD method, const std::vector<BYTE>& request,
               std::vector<BYTE>* reply);
  // Makes `object` callable by the peer; returns its id (one more reference
  // for the peer).
  HRESULT exportObject(REFIID iid, IUnknown* object, std::uint32_t* id);
  // A proxy for an object of the peer (one reference for the caller).
  HRESULT importProxy(REFIID iid, std::uint32_t id, bool root, void** object);
  // Ends the connection; pending calls fail; exported objects are released.
  void close();
  // Waits for the connection's threads (not from one of them); after close().
  void join();

  bool alive() const { return alive_.load(); }
  pid_t peerPid() const { return peerPid_; }
  // Whether an object of this process is exported here.
  bool exports(IUnknown* identity);
  void setCallTimeoutMs(DWORD ms) { callTimeoutMs_ = ms; }

 private:
  friend class ProxyChannel;
  // One call waiting for its reply. Whoever completes it fills in status and
  // reply, then sets `done` as its last touch of the record unless the caller
  // sleeps (then it notifies under the lock, which the caller needs to leave).
  struct Pending {
    std::condition_variable wake;
    std::atomic<bool> done{false};
    bool sleeping = false;   // the caller waits on `wake` (lock_)
    bool mustRead = false;   // the role was handed to this caller (lock_)
    HRESULT status = S_OK;
    std::vector<BYTE> reply;
  };
  struct Export {
    IID iid;
    IUnknown* identity = nullptr;
    std::unique_ptr<IRpcStub> stub;
    std::uint32_t remoteRefs = 0;
  };
  struct Import {
    ProxyChannel* channel = nullptr;
  };

  enum class Holder { kNobody, kThread, kCaller };
  enum class CallerRead { kDone, kTimedOut, kFailed };

  void readerMain(bool holding);
  bool awaitReadingRole();
  bool freeRoleForCall();
  bool retakeRoleAfterCall();
  void holdRoleLocked(Holder holder);
  void freeRoleLocked();
  void handRoleOnLocked();
  CallerRead readUntilDone(Pending& p, std::chrono::steady_clock::time_point deadline);
  bool isRequest(const Frame& frame) const;
  void dispatch(Frame frame);
  std::shared_ptr<Export> requestTarget(const Frame& frame);
  void runRequest(std::shared_ptr<Export> target, Frame frame);
  void submitRequest(Frame frame);
  void finishPending(Pending& p);
  void handleActivate(const Frame& frame);
  void handleRelease(const Frame& frame);
  void completeCall(Frame frame);
  bool send(const Frame& frame);
  HRESULT roundTrip(FrameKind kind, std::uint32_t object, WORD method, const std::vector<BYTE>& request,
                    std::vector<BYTE>* reply);
  void teardown();
  void releaseProxyChannel(ProxyChannel* channel);   // refs reached zero

  const int fd_;
  const Side side_;
  const pid_t peerPid_;
  std::atomic<bool> alive_{true};
  DWORD callTimeoutMs_;
  ActivateHandler onActivate_;
  ClosedHandler onClosed_;
  FrameReader in_;                  // only the holder of the reading role uses it
  std::thread reader_;
  std::thread spare_;               // started when a call first runs on the reader (lock_)
  std::vector<std::function<void()>> closeActions_;

  std::mutex sendLock_;             // one frame at a time on the socket
  std::mutex lock_;                 // pending calls, exports, imports, activation state
  std::uint32_t nextCallId_ = 1;
  std::uint32_t nextExportId_ = 1;
  bool activated_ = false;
  std::condition_variable roleFree_;    // connection threads waiting for the role
  Holder holder_ = Holder::kThread;     // reader_ starts with the role
  std::uint64_t roleChanges_ = 0;       // counts every take and every release
  std::chrono::steady_clock::time_point lastFreed_;
  int standby_ = 0;                 // connection threads waiting for the role
  int untimedStandby_ = 0;          // of those, waiting without a tick
  bool ended_ = false;              // reading is over; the threads leave
  bool tornDown_ = false;
  std::map<std::uint32_t, Pending*> pending_;
  std::map<std::uint32_t, std::shared_ptr<Export>> exports_;
  std::map<std::uint32_t, Import> imports_;
};

}  // namespace qul::com
