// One socket between a client process and a server process. Both sides can
// call objects of the other: the client calls the server's object, the server
// calls back interface pointers the client passed (event sinks). Calls from
// many threads share the connection and are matched by call id; each incoming
// request runs on a worker thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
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
  // Waits for the reader thread (not from the reader thread itself).
  void join();

  bool alive() const { return alive_.load(); }
  pid_t peerPid() const { return peerPid_; }
  // Whether an object of this process is exported here.
  bool exports(IUnknown* identity);
  void setCallTimeoutMs(DWORD ms) { callTimeoutMs_ = ms; }

 private:
  friend class ProxyChannel;
  struct Pending {
    std::condition_variable wake;
    bool done = false;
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

  void readerMain();
  void dispatch(Frame frame);
  void handleRequest(Frame frame);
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
  std::thread reader_;
  std::vector<std::function<void()>> closeActions_;

  std::mutex sendLock_;             // one frame at a time on the socket
  std::mutex lock_;                 // pending calls, exports, imports, activation state
  std::uint32_t nextCallId_ = 1;
  std::uint32_t nextExportId_ = 1;
  bool activated_ = false;
  std::map<std::uint32_t, Pending*> pending_;
  std::map<std::uint32_t, std::shared_ptr<Export>> exports_;
  std::map<std::uint32_t, Import> imports_;
};

}  // namespace qul::com
