// The process-wide state of the object model: registered class objects, the
// server-process reference count, the listening sockets of resumed classes,
// the connections of clients, and the proxy/stub factories.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/connection.h"

namespace qul::com {

class Runtime {
 public:
  static Runtime& instance();

  HRESULT registerClass(REFCLSID clsid, IUnknown* object, DWORD flags, DWORD* cookie);
  HRESULT revokeClass(DWORD cookie);
  HRESULT resumeAll();
  HRESULT suspendAll();
  ULONG addRefServer();
  ULONG releaseServer();
  HRESULT disconnect(IUnknown* object);
  void releaseLifetimeLocks();

  HRESULT registerFactory(REFIID iid, IPSFactoryBuffer* factory);
  HRESULT getFactory(REFIID iid, IPSFactoryBuffer** factory);

  void noteRootProxy(IUnknown* proxy, const std::shared_ptr<Connection>& connection);
  DWORD serverProcessOf(IUnknown* proxy);

 private:
  struct ClassEntry {
    CLSID clsid;
    IUnknown* object = nullptr;
    bool active = false;
  };
  struct Listener {
    int fd = -1;
    std::string path;
    std::thread thread;
  };

  HRESULT activate(Connection& connection, REFCLSID clsid, REFIID iid, std::uint32_t* object);
  void acceptMain(int listenFd);
  void adopt(const std::shared_ptr<Connection>& connection);
  void forget(Connection* connection);
  // Called with classLock_ held: starts listeners of active classes, returns
  // listeners to stop (outside the lock).
  HRESULT startListenersLocked();
  std::vector<std::unique_ptr<Listener>> takeListenersLocked();
  static void stopListeners(std::vector<std::unique_ptr<Listener>> listeners);
  bool takeLifetimeLockLocked(REFCLSID clsid);

  std::mutex classLock_;   // classes, server count, listeners, lifetime locks, connections
  std::map<DWORD, ClassEntry> classes_;
  DWORD nextCookie_ = 1;
  ULONG serverRefs_ = 0;
  std::map<CLSID, std::unique_ptr<Listener>> listeners_;
  std::map<CLSID, int> lifetimeLocks_;
  std::vector<std::shared_ptr<Connection>> connections_;

  // Held while a connection is counted (AddConnection) and its object
  // exported, and while a closed connection is let go (ReleaseConnection):
  // taken before classLock_, never the other way round.
  std::mutex externalLock_;

  std::mutex factoryLock_;   // factories and loaded proxy/stub libraries
  std::map<IID, IPSFactoryBuffer*> factories_;

  std::mutex rootLock_;
  std::map<IUnknown*, std::weak_ptr<Connection>> roots_;
};

}  // namespace qul::com
