// The component object model the server and its clients need: interfaces with
// reference counts, the task allocator, class objects registered by a local
// server, activation of a local server by class id, server-process reference
// counting and external connections. Calls between processes travel over
// Unix-domain stream sockets in the host root's run/com/ (see rpc.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win32.h"
#include "platform/com/guid.h"

namespace qul {

using ULONG = std::uint32_t;

// Result codes of the object model.
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FB);
constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80080008);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);
constexpr HRESULT RPC_X_BAD_STUB_DATA = static_cast<HRESULT>(0x800706F7);
constexpr HRESULT RPC_S_PROCNUM_OUT_OF_RANGE = static_cast<HRESULT>(0x800706D1);
constexpr HRESULT REGDB_E_IIDNOTREG = static_cast<HRESULT>(0x80040155);

// Contexts, registration flags, connection types.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = 0x15;
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
constexpr DWORD REGCLS_SUSPENDED = 4;
constexpr DWORD EXTCONN_STRONG = 0x1;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;

// Well-known interface ids.
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IExternalConnection;
extern const IID IID_IPSFactoryBuffer;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class IExternalConnection : public IUnknown {
 public:
  virtual DWORD AddConnection(DWORD type, DWORD reserved) = 0;
  virtual DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) = 0;

 protected:
  ~IExternalConnection() = default;
};

// Task allocator: the memory that crosses interfaces (texts returned by a
// call) is allocated here by the callee and freed by the caller.
void* CoTaskMemAlloc(std::size_t size);
void* CoTaskMemRealloc(void* block, std::size_t size);
void CoTaskMemFree(void* block);

// Per-thread initialisation. The runtime serves any thread, so these only
// count: S_OK for the first call on a thread, S_FALSE after.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
// On the last call of a thread, and when the process has no class object
// registered any more, the process gives up its claim to serve its classes
// (the next server for them may start).
void CoUninitialize();
// Accepted for the callers' sake (peers are always checked by user id);
// S_OK.
HRESULT CoInitializeSecurity(void* descriptor, LONG authServices, void* services, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                             void* reserved3);

// Creates an object of a class. CLSCTX_LOCAL_SERVER: reads
// HKEY_CLASSES_ROOT\CLSID\{clsid}\LocalServer32, connects to the class's socket
// and, when no server listens, starts the server from that command line with
// "-Embedding" and waits until its class object is resumed.
// REGDB_E_CLASSNOTREG when the class has no local server entry,
// CO_E_SERVER_EXEC_FAILURE when the server cannot be started or does not
// resume in time, E_NOINTERFACE when the object lacks the interface.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// Class objects of a local server. Registration holds a reference on the
// object. REGCLS_SUSPENDED registrations accept no activation until
// CoResumeClassObjects.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
// Server-process reference count. When the count drops to zero the class
// objects are suspended (new activations go to a new server).
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();
// Ends every connection through which clients reach the object.
HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved);

// How long an activation waits for a server to resume its class (default
// 30000 ms; QUL_COM_ACTIVATION_MS overrides).
DWORD activationTimeoutMs();

}  // namespace qul
