/*
 * Keeps the process's server side. Registering a class object takes a per-class lock file and, for
 * active classes, opens a listening Unix socket. Each socket has its own thread that accepts
 * clients, checks that they run as the same user and wraps each one in a Connection whose
 * activation requests reach activate(). The server count, suspend and revoke take listeners away
 * under classLock_ and stop them only after the lock is released, because the accept threads
 * themselves take classLock_ in adopt(). Proxy/stub factories are cached per IID and loaded on
 * first use from the library the registry names. Root proxies are remembered weakly so their
 * server's pid can be reported.
 */
#include "platform/com/runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/com/internal.h"
#include "platform/com/lookup.h"
#include "platform/hostroot/hostroot.h"

namespace qul::com {

Runtime& Runtime::instance() {
  static Runtime* runtime = new Runtime();   // lives until process end
  return *runtime;
}

// ---- class objects ------------------------------------------------------

bool Runtime::takeLifetimeLockLocked(REFCLSID clsid) {
  // The class's lock file is taken once per process, so a second registration of the same CLSID
  // reuses the descriptor already held.
  if (lifetimeLocks_.count(clsid) != 0) return true;
  int fd = ::open(lockPath(clsid, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A server of the class that is still saving its state holds the lock; wait
  // for it within the activation time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(activationTimeoutMs());
  // LOCK_NB keeps the call from blocking so the deadline can apply. The loop retries every 5 ms,
  // so a timeout of T ms gives about T/5 tries. Any error other than EWOULDBLOCK gives up at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The descriptor stays open to keep the exclusive lock; releaseLifetimeLocks closes it only once
  // no class is registered.
  lifetimeLocks_[clsid] = fd;
  return true;
}

HRESULT Runtime::registerClass(REFCLSID clsid, IUnknown* object, DWORD flags, DWORD* cookie) {
  // Cookies count up from 1 and are never reused, and 0 remains the value left by a failed call. A
  // REGCLS_SUSPENDED registration is stored inactive and gets no socket until resumeAll.
  if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  std::lock_guard<std::mutex> guard(classLock_);
  if (!takeLifetimeLockLocked(clsid)) {
    logLine("another server of %s is still running", guidToString(clsid).c_str());
    return CO_E_SERVER_EXEC_FAILURE;
  }
  // The table owns this reference, and revokeClass drops it.
  object->AddRef();
  DWORD id = nextCookie_++;
  classes_[id] = ClassEntry{clsid, object, (flags & REGCLS_SUSPENDED) == 0};
  *cookie = id;
  // The entry and cookie stand whatever this returns, so a listener failure still leaves a
  // registration for revokeClass.
  return startListenersLocked();
}

HRESULT Runtime::revokeClass(DWORD cookie) {
  IUnknown* object = nullptr;
  std::vector<std::unique_ptr<Listener>> stopped;
  {
    std::lock_guard<std::mutex> guard(classLock_);
    auto it = classes_.find(cookie);
    if (it == classes_.end()) return CO_E_OBJNOTREG;
    object = it->second.object;
    CLSID clsid = it->second.clsid;
    classes_.erase(it);
    // Another active registration of the same CLSID keeps the socket open. With two registrations,
    // revoking one leaves the listener running and revoking the second stops it.
    bool stillServed = false;
    for (auto& [c, e] : classes_) stillServed |= e.clsid == clsid && e.active;
    auto l = listeners_.find(clsid);
    if (!stillServed && l != listeners_.end()) {
      stopped.push_back(std::move(l->second));
      listeners_.erase(l);
    }
  }
  // Threads are joined only after classLock_ is let go, because an accept thread may be waiting
  // for that lock in adopt().
  stopListeners(std::move(stopped));
  object->Release();
  return S_OK;
}

HRESULT Runtime::resumeAll() {
  std::lock_guard<std::mutex> guard(classLock_);
  // Every registration becomes active, suspended ones included, and each class without a listener
  // gets one.
  for (auto& [c, e] : classes_) e.active = true;
  return startListenersLocked();
}

HRESULT Runtime::suspendAll() {
  std::vector<std::unique_ptr<Listener>> stopped;
  {
    std::lock_guard<std::mutex> guard(classLock_);
    for (auto& [c, e] : classes_) e.active = false;
    // The sockets are unlinked here, under the lock, so no new client reaches them while the
    // threads are being stopped.
    stopped = takeListenersLocked();
  }
  stopListeners(std::move(stopped));
  return S_OK;
}

ULONG Runtime::addRefServer() {
  std::lock_guard<std::mutex> guard(classLock_);
  return ++serverRefs_;
}

ULONG Runtime::releaseServer() {
  std::vector<std::unique_ptr<Listener>> stopped;
  ULONG n;
  {
    std::lock_guard<std::mutex> guard(classLock_);
    // The count never goes below zero; an extra release leaves it at 0.
    if (serverRefs_ > 0) --serverRefs_;
    n = serverRefs_;
    // At zero every registration turns inactive, so activate() answers CO_E_SERVER_STOPPING and
    // the listeners close. The registrations and their object references stay until revoked.
    if (n == 0) {
      // The process is about to end: new activations go to a new server.
      for (auto& [c, e] : classes_) e.active = false;
      stopped = takeListenersLocked();
    }
  }
  stopListeners(std::move(stopped));
  return n;
}

HRESULT Runtime::disconnect(IUnknown* object) {
  if (object == nullptr) return E_INVALIDARG;
  IUnknown* identity = nullptr;
  // Connections are matched by identity, the IUnknown pointer. Only its value is compared, so the
  // reference is dropped at once.
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) return E_NOINTERFACE;
  identity->Release();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> guard(classLock_);
    // The list is copied so each connection can be closed without classLock_ held.
    all = connections_;
  }
  for (auto& c : all) {
    if (c->exports(identity)) c->close();
  }
  return S_OK;
}

void Runtime::releaseLifetimeLocks() {
  std::lock_guard<std::mutex> guard(classLock_);
  // While any class is registered, all lock files stay held, including those of classes already
  // revoked.
  if (!classes_.empty()) return;
  for (auto& [clsid, fd] : lifetimeLocks_) ::close(fd);
  lifetimeLocks_.clear();
}

// ---- listening ------------------------------------------------------------

HRESULT Runtime::startListenersLocked() {
  // Classes that are inactive or already have a listener are skipped, so calling this again only
  // fills gaps.
  HRESULT result = S_OK;
  for (auto& [cookie, e] : classes_) {
    if (!e.active || listeners_.count(e.clsid) != 0) continue;
    std::string path = socketPath(e.clsid);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path, hence >= rather than >.
    if (path.size() >= sizeof addr.sun_path) {
      logLine("socket path too long: %s", path.c_str());
      result = CO_E_SERVER_EXEC_FAILURE;
      continue;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());   // a socket left by a server that died; we hold the class's lock
    // A failure is logged and remembered, but the other classes still get their listeners; the
    // last failure is what gets returned.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      result = CO_E_SERVER_EXEC_FAILURE;
      continue;
    }
    auto l = std::make_unique<Listener>();
    l->fd = fd;
    l->path = path;
    // Each listener has its own thread running acceptMain on its descriptor until shutdown.
    l->thread = std::thread([this, fd] { acceptMain(fd); });
    listeners_[e.clsid] = std::move(l);
  }
  return result;
}

// Hands over every listener and unlinks each socket path so clients cannot connect while it is
// stopped. The caller stops them after releasing classLock_.
std::vector<std::unique_ptr<Runtime::Listener>> Runtime::takeListenersLocked() {
  std::vector<std::unique_ptr<Listener>> out;
  for (auto& [clsid, l] : listeners_) {
    ::unlink(l->path.c_str());
    out.push_back(std::move(l));
  }
  listeners_.clear();
  return out;
}

void Runtime::stopListeners(std::vector<std::unique_ptr<Listener>> listeners) {
  for (auto& l : listeners) {
    ::shutdown(l->fd, SHUT_RDWR);   // wakes accept()
    // Joining before close keeps the descriptor number from being reused while the thread may
    // still be inside accept4.
    if (l->thread.joinable()) l->thread.join();
    ::close(l->fd);
  }
}

void Runtime::acceptMain(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried. Running out of descriptors pauses 50 ms and
      // retries. Any other error, such as the one after shutdown(), ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        logLine("accept: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;   // shut down
    }
    uid_t uid = 0;
    pid_t pid = 0;
    // Only a peer with this process's effective uid is served; its uid and pid are still filled in
    // for the log line.
    if (!peerAllowed(fd, ::geteuid(), &uid, &pid)) {
      logLine("refused connection from pid %d uid %u: not the server's user", static_cast<int>(pid),
              static_cast<unsigned>(uid));
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>(fd, Connection::Side::kServer, pid);
    // The handlers are set and the connection is listed before start(), so disconnect() can
    // already find it.
    c->setActivateHandler([this](Connection& conn, REFCLSID clsid, REFIID iid, std::uint32_t* object) {
      return activate(conn, clsid, iid, object);
    });
    c->setClosedHandler([this](Connection& conn) { forget(&conn); });
    adopt(c);
    c->start();
  }
}

void Runtime::adopt(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> guard(classLock_);
  connections_.push_back(connection);
}

void Runtime::forget(Connection* connection) {
  std::shared_ptr<Connection> last;   // dropped after the lock is released
  std::lock_guard<std::mutex> guard(classLock_);
  // This is a linear search by address; an unknown connection is a no-op.
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      last = std::move(*it);
      connections_.erase(it);
      break;
    }
  }
}

HRESULT Runtime::activate(Connection& connection, REFCLSID clsid, REFIID iid, std::uint32_t* id) {
  IUnknown* classObject = nullptr;
  {
    std::lock_guard<std::mutex> guard(classLock_);
    // With several active registrations of one CLSID, the highest cookie wins, because the map is
    // ordered by cookie and the loop keeps the last match.
    for (auto& [c, e] : classes_) {
      if (e.clsid == clsid && e.active) classObject = e.object;
    }
    // A connection reaches only the socket of a class this process served:
    // without an active registration the process is ending (suspended or
    // revoked), and the client goes to the next server.
    if (classObject == nullptr) return CO_E_SERVER_STOPPING;
    classObject->AddRef();
    // releaseServer() at the end undoes this. If the new object takes no server reference itself,
    // the count goes from 0 to 1 and back to 0, and that call then deactivates every class and
    // stops the listeners.
    ++serverRefs_;   // held while the object is made, so the server cannot stop meanwhile
  }
  // The connection counts as a strong external connection from the moment the
  // object exists, so a failure after that ends like any disconnect.
  IClassFactory* factory = nullptr;
  IUnknown* instance = nullptr;
  // The class object is asked for IClassFactory, which makes a new instance with no outer object.
  HRESULT hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&instance));
  if (SUCCEEDED(hr)) {
    // A client's last ReleaseConnection may disconnect every connection of
    // the object (lastReleaseCloses). Counting this connection and exporting
    // the object happen as one step against it: the new client is either
    // counted before (no disconnect) or exported after it (not disconnected).
    std::lock_guard<std::mutex> guard(externalLock_);
    IExternalConnection* external = nullptr;
    // Only objects offering IExternalConnection are counted. The close action keeps the interface
    // reference taken here and calls ReleaseConnection with fLastReleaseCloses TRUE when the
    // connection ends.
    if (SUCCEEDED(instance->QueryInterface(IID_IExternalConnection, reinterpret_cast<void**>(&external)))) {
      external->AddConnection(EXTCONN_STRONG, 0);
      connection.addCloseAction([this, external] {
        {
          std::lock_guard<std::mutex> released(externalLock_);
          external->ReleaseConnection(EXTCONN_STRONG, 0, TRUE_);
        }
        // The interface is released after externalLock_ has been let go.
        external->Release();
      });
    }
    IUnknown* wanted = nullptr;
    // If QueryInterface fails for the requested iid, the connection stays counted; the close
    // action undoes that when the connection ends.
    hr = instance->QueryInterface(iid, reinterpret_cast<void**>(&wanted));
    if (SUCCEEDED(hr)) {
      hr = connection.exportObject(iid, wanted, id);
      wanted->Release();
    }
  } else {
    logLine("class object of %s made no object: 0x%08X", guidToString(clsid).c_str(), static_cast<unsigned>(hr));
  }
  // Every reference taken above is dropped on success and failure alike, and the server count
  // raised earlier is lowered.
  if (instance) instance->Release();
  if (factory) factory->Release();
  classObject->Release();
  releaseServer();
  return hr;
}

// ---- proxy/stub factories -------------------------------------------------

HRESULT Runtime::registerFactory(REFIID iid, IPSFactoryBuffer* factory) {
  // The new factory gains its reference before the lock and the replaced one is released after it,
  // so registering the same factory twice never drops it to zero in between.
  if (factory == nullptr) return E_INVALIDARG;
  factory->AddRef();
  IPSFactoryBuffer* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(factoryLock_);
    auto& slot = factories_[iid];
    old = slot;
    slot = factory;
  }
  if (old) old->Release();
  return S_OK;
}

HRESULT Runtime::getFactory(REFIID iid, IPSFactoryBuffer** factory) {
  *factory = nullptr;
  // The whole lookup and load happen under factoryLock_, so concurrent first requests for one IID
  // load the library once. The map keeps the loaded reference and each caller gets one more.
  std::lock_guard<std::mutex> guard(factoryLock_);
  auto it = factories_.find(iid);
  if (it == factories_.end()) {
    CLSID psClsid;
    std::string library;
    // Any failure to find, load or query the library ends as REGDB_E_IIDNOTREG. Nothing is cached
    // on failure, so the next call tries again.
    if (!lookupProxyStub(iid, &psClsid, &library)) return REGDB_E_IIDNOTREG;
    // A registry path containing backslashes is a Windows path, and hostroot maps it onto the
    // host.
    if (library.find('\\') != std::string::npos) library = hostroot::fromWindowsPath(library).string();
    // Proxy/stub libraries stay loaded until process end.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr) {
      logLine("cannot load proxy/stub library %s: %s", library.c_str(), ::dlerror());
      return REGDB_E_IIDNOTREG;
    }
    auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    IPSFactoryBuffer* loaded = nullptr;
    if (get == nullptr || FAILED(get(&psClsid, &IID_IPSFactoryBuffer, reinterpret_cast<void**>(&loaded))) ||
        loaded == nullptr) {
      logLine("proxy/stub library %s has no factory for %s", library.c_str(), guidToString(iid).c_str());
      return REGDB_E_IIDNOTREG;
    }
    it = factories_.emplace(iid, loaded).first;
  }
  it->second->AddRef();
  *factory = it->second;
  return S_OK;
}

void Runtime::noteRootProxy(IUnknown* proxy, const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> guard(rootLock_);
  // Entries whose connection has ended are pruned on every insertion, so the map grows only with
  // live proxies.
  for (auto it = roots_.begin(); it != roots_.end();) {
    it = it->second.expired() ? roots_.erase(it) : std::next(it);
  }
  // A proxy pointer seen again is rebound to the new connection.
  roots_[proxy] = connection;
}

DWORD Runtime::serverProcessOf(IUnknown* proxy) {
  std::lock_guard<std::mutex> guard(rootLock_);
  auto it = roots_.find(proxy);
  if (it == roots_.end()) return 0;
  auto c = it->second.lock();
  // Returns 0 both for a proxy never noted and for one whose connection has ended.
  return c ? static_cast<DWORD>(c->peerPid()) : 0;
}

}  // namespace qul::com
