/*
 * Free functions of the object model, most of which forward to the single com::Runtime instance.
 * The task allocator sits directly on malloc, realloc and free. Initialisation is only a
 * per-thread counter, and a thread's last CoUninitialize asks the runtime to release its lifetime
 * locks.
 */
#include <cstdlib>

#include "platform/com/internal.h"
#include "platform/com/rpc.h"
#include "platform/com/runtime.h"

namespace qul {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IExternalConnection = {0x00000019, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Our own proxy/stub factory interface (rpc.h), with an id of its own.
const IID IID_IPSFactoryBuffer = {0x51C0A7E2, 0x8D4B, 0x4E61, {0x9B, 0x3F, 0x6A, 0x12, 0xC4, 0x7E, 0x05, 0xD9}};

namespace {
// Counted per thread, so each thread's first CoInitializeEx gets S_OK whatever other threads have
// done.
thread_local int tInitCount = 0;
}

// A size of zero becomes one byte, so a zero-sized request gets a real block that CoTaskMemFree
// can free.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

// Zero again becomes one byte, so the call resizes the block and never acts as a free.
void* CoTaskMemRealloc(void* block, std::size_t size) { return std::realloc(block, size == 0 ? 1 : size); }

void CoTaskMemFree(void* block) { std::free(block); }

// The post-increment compares the old count: a thread's first call sees 0 and gets S_OK, and every
// later call gets S_FALSE.
HRESULT CoInitializeEx(void*, DWORD) { return tInitCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (tInitCount > 0) --tInitCount;
  // The count stops at zero, so an unbalanced extra call also reaches the runtime.
  if (tInitCount == 0) com::Runtime::instance().releaseLifetimeLocks();
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) { return S_OK; }

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD, DWORD flags, DWORD* cookie) {
  return com::Runtime::instance().registerClass(clsid, object, flags, cookie);
}

HRESULT CoRevokeClassObject(DWORD cookie) { return com::Runtime::instance().revokeClass(cookie); }
HRESULT CoResumeClassObjects() { return com::Runtime::instance().resumeAll(); }
HRESULT CoSuspendClassObjects() { return com::Runtime::instance().suspendAll(); }
ULONG CoAddRefServerProcess() { return com::Runtime::instance().addRefServer(); }
ULONG CoReleaseServerProcess() { return com::Runtime::instance().releaseServer(); }
HRESULT CoDisconnectObject(IUnknown* object, DWORD) { return com::Runtime::instance().disconnect(object); }

HRESULT CoRegisterPSFactory(REFIID iid, IPSFactoryBuffer* factory) {
  return com::Runtime::instance().registerFactory(iid, factory);
}

HRESULT CoGetPSFactory(REFIID iid, IPSFactoryBuffer** factory) {
  // Only the out pointer is checked here; lookup failures come from the runtime.
  if (factory == nullptr) return E_POINTER;
  return com::Runtime::instance().getFactory(iid, factory);
}

DWORD CoGetServerProcessId(IUnknown* proxy) { return com::Runtime::instance().serverProcessOf(proxy); }

}  // namespace qul
