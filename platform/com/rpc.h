// Calls between processes. A proxy (in the caller's process) turns each method
// call into one request written with WireWriter and sends it through its
// channel; the stub (in the object's process) reads the request, calls the
// real object and writes the method's HRESULT and out-values into the reply.
// Proxies and stubs are plain code written per interface and come from a
// proxy/stub factory: registered in the process (CoRegisterPSFactory) or found
// through HKEY_CLASSES_ROOT\Interface\{iid}\ProxyStubClsid32 and the library
// named by HKEY_CLASSES_ROOT\CLSID\{ps clsid}\InprocServer32, whose
// DllGetClassObject(ps clsid, IID_IPSFactoryBuffer) gives the factory.
//
// Method numbers count an interface's methods after IUnknown from 1.
#pragma once

#include <vector>

#include "platform/com/com.h"
#include "platform/com/wire.h"

namespace qul {

// The binding of one proxy to one object in the peer process.
class IRpcChannel {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // Sends the request and waits for the reply. A failed HRESULT here is a
  // transport failure (0x800706BA when the peer is gone, RPC_E_TIMEOUT,
  // RPC_X_BAD_STUB_DATA); on S_OK `reply` holds what the stub wrote.
  virtual HRESULT SendReceive(WORD method, const std::vector<BYTE>& request,
                              std::vector<BYTE>* reply) = 0;
  // An interface pointer passed as a parameter: the peer gets a proxy for
  // it. `ref` is what goes on the wire (0 for a null pointer).
  virtual HRESULT MarshalInterface(REFIID iid, IUnknown* object, DWORD* ref) = 0;
  // The other side: a proxy (reference added) for a marshalled pointer; the
  // same remote object always gives the same proxy while it lives.
  virtual HRESULT UnmarshalInterface(REFIID iid, DWORD ref, void** object) = 0;

 protected:
  ~IRpcChannel() = default;
};

class IRpcStub {
 public:
  virtual ~IRpcStub() = default;
  // Runs one method on the object. Returns S_OK when the method ran (its own
  // HRESULT is the first value written to `out`), RPC_X_BAD_STUB_DATA for a
  // garbled request, RPC_S_PROCNUM_OUT_OF_RANGE for an unknown method.
  virtual HRESULT Invoke(WORD method, WireReader& in, WireWriter& out, IRpcChannel* channel) = 0;
};

// A proxy object. Its interface's AddRef and Release forward to its channel,
// which counts for both and deletes the proxy after the last Release; the
// proxy's QueryInterface answers IUnknown and its own interface.
class IRpcProxy {
 public:
  virtual ~IRpcProxy() = default;
  // The interface pointer the proxy implements (no reference added).
  virtual IUnknown* unknown() = 0;
};

class IPSFactoryBuffer : public IUnknown {
 public:
  // A proxy implementing `iid` that calls through `channel` (it keeps the
  // pointer without a reference of its own: the channel owns the proxy).
  virtual HRESULT CreateProxy(REFIID iid, IRpcChannel* channel, IRpcProxy** proxy) = 0;
  // A stub for `object` (the stub holds a reference on it until deleted).
  virtual HRESULT CreateStub(REFIID iid, IUnknown* object, IRpcStub** stub) = 0;

 protected:
  ~IPSFactoryBuffer() = default;
};

// The factory serves `iid` in this process (it is kept, with a reference,
// until process end). Registering again replaces it.
HRESULT CoRegisterPSFactory(REFIID iid, IPSFactoryBuffer* factory);
// The factory for `iid` (reference added); REGDB_E_IIDNOTREG when none.
HRESULT CoGetPSFactory(REFIID iid, IPSFactoryBuffer** factory);

// Signature of a proxy/stub library's DllGetClassObject export.
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** object);

// The process id of the server behind a proxy obtained from CoCreateInstance
// (0 when the object is not a proxy); for tools and tests.
DWORD CoGetServerProcessId(IUnknown* proxy);

}  // namespace qul
