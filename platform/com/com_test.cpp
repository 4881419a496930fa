// The object model within one process: a class object served on its socket,
// clients reaching it through real connections, proxies and stubs of a small
// test interface written the way a proxy/stub library writes them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/frame.h"
#include "platform/com/internal.h"
#include "platform/com/rpc.h"
#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"

namespace qul {
namespace {

const CLSID kCalcClsid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID IID_ICalc = {0xAAAA0001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
const IID IID_ICalcSink = {0xAAAA0002, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2}};

class ICalcSink : public IUnknown {
 public:
  virtual HRESULT OnValue(DWORD value) = 0;
};

// The trailing numbers are the method numbers that CalcProxy sends and CalcStub::Invoke switches
// on; both sides must keep them in step.
class ICalc : public IUnknown {
 public:
  virtual HRESULT Add(DWORD a, DWORD b, DWORD* sum) = 0;                       // 1
  virtual HRESULT Echo(const char* text, char** copy) = 0;                     // 2
  virtual HRESULT Fill(DWORD size, BYTE* buffer, DWORD* needed) = 0;           // 3
  virtual HRESULT Advise(IUnknown* sink, DWORD* id) = 0;                       // 4
  virtual HRESULT Fire(DWORD value) = 0;                                       // 5
};

// ---- the hand-written proxy/stub of the two interfaces ---------------------

template <class I>
class ProxyBase : public I, public IRpcProxy {
 public:
  // Reference counting is left to the channel, so the proxy keeps no count of its own.
  ProxyBase(IRpcChannel* ch, REFIID iid) : ch_(ch), iid_(iid) {}
  // Only IUnknown and the proxied interface are answered; any other id clears the out pointer and
  // gives E_NOINTERFACE.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == iid_) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ch_->AddRef(); }
  ULONG Release() override { return ch_->Release(); }
  IUnknown* unknown() override { return static_cast<I*>(this); }

 protected:
  // Sends; on success leaves `in` over the reply with the method's HRESULT read.
  HRESULT call(WORD method, WireWriter& w, std::vector<BYTE>* reply, HRESULT* methodResult) {
    // A transport failure returns here before methodResult is written, so callers must not read it
    // on failure.
    HRESULT hr = ch_->SendReceive(method, w.data(), reply);
    if (FAILED(hr)) return hr;
    WireReader r(*reply);
    std::int32_t m;
    // A reply shorter than four bytes cannot hold the method result and counts as bad stub data.
    if (!r.i32(&m)) return RPC_X_BAD_STUB_DATA;
    *methodResult = m;
    return S_OK;
  }
  IRpcChannel* ch_;
  IID iid_;
};

class CalcProxy final : public ProxyBase<ICalc> {
 public:
  explicit CalcProxy(IRpcChannel* ch) : ProxyBase(ch, IID_ICalc) {}
  HRESULT Add(DWORD a, DWORD b, DWORD* sum) override {
    WireWriter w;
    w.u32(a);
    w.u32(b);
    std::vector<BYTE> reply;
    HRESULT m;
    HRESULT hr = call(1, w, &reply, &m);
    if (FAILED(hr)) return hr;
    // Skips the four bytes of method result that call() already read, leaving the method's out
    // values.
    WireReader r(reply.data() + 4, reply.size() - 4);
    // The stub writes sum even when Add fails, so the reply is read the same way in both cases and
    // the method result is returned.
    return r.u32(sum) ? m : RPC_X_BAD_STUB_DATA;
  }
  HRESULT Echo(const char* text, char** copy) override {
    WireWriter w;
    w.text(text);
    std::vector<BYTE> reply;
    HRESULT m;
    HRESULT hr = call(2, w, &reply, &m);
    if (FAILED(hr)) return hr;
    WireReader r(reply.data() + 4, reply.size() - 4);
    // The copy arrives in task memory; the caller frees it with CoTaskMemFree, as the tests do.
    return r.taskText(copy) ? m : RPC_X_BAD_STUB_DATA;
  }
  HRESULT Fill(DWORD size, BYTE* buffer, DWORD* needed) override {
    WireWriter w;
    // Only whether a buffer is present and its capacity travel; the stub reads exactly these two
    // values, not any buffer contents.
    w.outBuffer(buffer, size);
    std::vector<BYTE> reply;
    HRESULT m;
    HRESULT hr = call(3, w, &reply, &m);
    if (FAILED(hr)) return hr;
    WireReader r(reply.data() + 4, reply.size() - 4);
    // The stub always returns cap bytes followed by needed, so both must be read back in that
    // order for the reply to parse.
    return r.copyOut(buffer, size) && r.u32(needed) ? m : RPC_X_BAD_STUB_DATA;
  }
  HRESULT Advise(IUnknown* sink, DWORD* id) override {
    WireWriter w;
    DWORD ref = 0;
    // The sink is exported on this client's channel before the call, and only the resulting
    // reference number travels in the request.
    HRESULT hr = ch_->MarshalInterface(IID_ICalcSink, sink, &ref);
    if (FAILED(hr)) return hr;
    w.u32(ref);
    std::vector<BYTE> reply;
    HRESULT m;
    hr = call(4, w, &reply, &m);
    if (FAILED(hr)) return hr;
    WireReader r(reply.data() + 4, reply.size() - 4);
    return r.u32(id) ? m : RPC_X_BAD_STUB_DATA;
  }
  HRESULT Fire(DWORD value) override {
    WireWriter w;
    w.u32(value);
    std::vector<BYTE> reply;
    HRESULT m;
    HRESULT hr = call(5, w, &reply, &m);
    // Fire has no out values, so the method result follows directly from call().
    return FAILED(hr) ? hr : m;
  }
};

class SinkProxy final : public ProxyBase<ICalcSink> {
 public:
  explicit SinkProxy(IRpcChannel* ch) : ProxyBase(ch, IID_ICalcSink) {}
  HRESULT OnValue(DWORD value) override {
    WireWriter w;
    w.u32(value);
    std::vector<BYTE> reply;
    HRESULT m;
    // Method 1 is the only number SinkStub accepts.
    HRESULT hr = call(1, w, &reply, &m);
    return FAILED(hr) ? hr : m;
  }
};

class CalcStub final : public IRpcStub {
 public:
  // The stub keeps the object alive for its whole lifetime, and the destructor gives the reference
  // back.
  explicit CalcStub(ICalc* c) : c_(c) { c_->AddRef(); }
  ~CalcStub() override { c_->Release(); }
  // Each case writes the method's HRESULT first and then its out values, matching what the proxy
  // reads. S_OK means the call was carried out, even when the method itself failed. Malformed
  // input returns RPC_X_BAD_STUB_DATA with no reply payload.
  HRESULT Invoke(WORD method, WireReader& in, WireWriter& out, IRpcChannel* ch) override {
    switch (method) {
      case 1: {
        DWORD a, b, sum = 0;
        if (!in.u32(&a) || !in.u32(&b)) return RPC_X_BAD_STUB_DATA;
        out.i32(c_->Add(a, b, &sum));
        out.u32(sum);
        return S_OK;
      }
      case 2: {
        std::string s;
        bool isNull;
        // isNull keeps a null text apart from an empty one, so Echo(nullptr) reaches Calc as null
        // and comes back as E_POINTER.
        if (!in.text(&s, &isNull)) return RPC_X_BAD_STUB_DATA;
        char* copy = nullptr;
        out.i32(c_->Echo(isNull ? nullptr : s.c_str(), &copy));
        // After a failed Echo, copy is still null and is written as a null text; the proxy then
        // hands the caller a null pointer.
        out.text(copy);
        CoTaskMemFree(copy);
        return S_OK;
      }
      case 3: {
        bool present;
        DWORD cap, needed = 0;
        if (!in.outBuffer(&present, &cap)) return RPC_X_BAD_STUB_DATA;
        // The local buffer starts zero-filled and all of it is sent back whatever Fill wrote. With
        // capacity 6, for example, the sixth byte returns as zero.
        std::vector<BYTE> buf(cap);
        // A client that passed no buffer gets a null one here as well, so Calc reports the
        // insufficient size.
        out.i32(c_->Fill(cap, present ? buf.data() : nullptr, &needed));
        out.bytes(buf.data(), cap);
        out.u32(needed);
        return S_OK;
      }
      case 4: {
        DWORD ref, id = 0;
        if (!in.u32(&ref)) return RPC_X_BAD_STUB_DATA;
        IUnknown* sink = nullptr;
        // The unmarshalled sink carries a reference for this call. Advise takes its own reference,
        // so the stub drops this one afterwards.
        HRESULT hr = ch->UnmarshalInterface(IID_ICalcSink, ref, reinterpret_cast<void**>(&sink));
        // An unmarshal failure ends the call as a transport failure, with no method result
        // written.
        if (FAILED(hr)) return hr;
        out.i32(c_->Advise(sink, &id));
        out.u32(id);
        if (sink) sink->Release();
        return S_OK;
      }
      case 5: {
        DWORD v;
        if (!in.u32(&v)) return RPC_X_BAD_STUB_DATA;
        out.i32(c_->Fire(v));
        return S_OK;
      }
      // Unknown method numbers are refused without reading the payload.
      default: return RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  ICalc* c_;
};

class SinkStub final : public IRpcStub {
 public:
  explicit SinkStub(ICalcSink* s) : s_(s) { s_->AddRef(); }
  ~SinkStub() override { s_->Release(); }
  HRESULT Invoke(WORD method, WireReader& in, WireWriter& out, IRpcChannel*) override {
    DWORD v;
    if (method != 1) return RPC_S_PROCNUM_OUT_OF_RANGE;
    if (!in.u32(&v)) return RPC_X_BAD_STUB_DATA;
    out.i32(s_->OnValue(v));
    return S_OK;
  }

 private:
  ICalcSink* s_;
};

// The factory is the global gFactory, which is never deleted, so its counts are constants. It
// builds a proxy or stub only for the two test interfaces.
class Factory final : public IPSFactoryBuffer {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateProxy(REFIID iid, IRpcChannel* ch, IRpcProxy** proxy) override {
    if (iid == IID_ICalc) *proxy = new CalcProxy(ch);
    else if (iid == IID_ICalcSink) *proxy = new SinkProxy(ch);
    else return E_NOINTERFACE;
    return S_OK;
  }
  HRESULT CreateStub(REFIID iid, IUnknown* obj, IRpcStub** stub) override {
    if (iid == IID_ICalc) *stub = new CalcStub(static_cast<ICalc*>(obj));
    else if (iid == IID_ICalcSink) *stub = new SinkStub(static_cast<ICalcSink*>(obj));
    else return E_NOINTERFACE;
    return S_OK;
  }
};

// ---- the objects ------------------------------------------------------------

class Signal {
 public:
  // The latch is never reset, so a wait that starts after set() returns at once.
  void set() {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false if the bound, 20 seconds by default, passes without set().
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, bound, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A server object that is its own class factory and counts connections.
class Calc final : public ICalc, public IClassFactory, public IExternalConnection {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_ICalc) *out = static_cast<ICalc*>(this);
    else if (iid == IID_IClassFactory) *out = static_cast<IClassFactory*>(this);
    else if (iid == IID_IExternalConnection) *out = static_cast<IExternalConnection*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    // Aggregation is refused; the activation test expects this code to come back through
    // CoCreateInstance.
    if (outer) return CLASS_E_NOAGGREGATION;
    return QueryInterface(iid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  // Only strong connections are counted, and each one also holds a server-process reference.
  DWORD AddConnection(DWORD type, DWORD) override {
    if (!(type & EXTCONN_STRONG)) return 0;
    CoAddRefServerProcess();
    return ++connections;
  }
  // The connection count is lowered and the object may be disconnected before the server-process
  // reference is released, so lastGone is set only after any disconnect. Tests wait on lastGone to
  // learn that the last connection has been released.
  DWORD ReleaseConnection(DWORD type, DWORD, BOOL lastReleaseCloses) override {
    if (!(type & EXTCONN_STRONG)) return 0;
    // As the printer component does: the last client's going disconnects
    // the object. `beforeDisconnect` runs in between.
    if (--connections == 0 && lastReleaseCloses && disconnectOnLast) {
      if (beforeDisconnect) beforeDisconnect();
      CoDisconnectObject(static_cast<ICalc*>(this), 0);
    }
    ++released;
    if (CoReleaseServerProcess() == 0) lastGone.set();
    return 0;
  }

  HRESULT Add(DWORD a, DWORD b, DWORD* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Echo(const char* text, char** copy) override {
    if (!text) return E_POINTER;
    *copy = static_cast<char*>(CoTaskMemAlloc(std::strlen(text) + 1));
    std::strcpy(*copy, text);
    return S_OK;
  }
  HRESULT Fill(DWORD size, BYTE* buffer, DWORD* needed) override {
    *needed = 5;
    if (size < 5 || !buffer) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, "hello", 5);
    return S_OK;
  }
  HRESULT Advise(IUnknown* sink, DWORD* id) override {
    std::lock_guard<std::mutex> g(m);
    if (!sink) return E_POINTER;
    // The cast holds because the stub unmarshals the sink with IID_ICalcSink.
    auto* s = static_cast<ICalcSink*>(sink);
    s->AddRef();
    sinks.push_back(s);
    *id = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(sink));
    return S_OK;
  }
  HRESULT Fire(DWORD value) override {
    std::vector<ICalcSink*> copy;
    {
      std::lock_guard<std::mutex> g(m);
      // The sinks are copied under the lock and called without it, so a slow or unreachable remote
      // sink never holds up Advise or dropSinks.
      copy = sinks;
    }
    HRESULT last = S_OK;
    for (auto* s : copy) {
      HRESULT hr = s->OnValue(value);
      // Every sink is still called after one fails; the last failure becomes Fire's result.
      if (FAILED(hr)) last = hr;
    }
    return last;
  }
  // Gives back the references Advise took on the sink proxies; TearDown calls it last.
  void dropSinks() {
    std::lock_guard<std::mutex> g(m);
    for (auto* s : sinks) s->Release();
    sinks.clear();
  }

  std::atomic<int> refs{0};
  std::atomic<int> connections{0};
  std::atomic<int> released{0};
  bool disconnectOnLast = false;
  std::function<void()> beforeDisconnect;
  Signal lastGone;
  std::mutex m;
  std::vector<ICalcSink*> sinks;
};

class Sink final : public ICalcSink {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_ICalcSink) {
      *out = static_cast<ICalcSink*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // The decrement happens under refsLock with a notify, so waitRefs cannot miss a change.
  ULONG Release() override {
    std::lock_guard<std::mutex> g(refsLock);
    const int n = --refs;
    refsChanged.notify_all();
    return static_cast<ULONG>(n);
  }
  // The exporting side lets go of a sink on its connection's thread, after the
  // call that dropped the last proxy has returned: wait for it, within a bound.
  bool waitRefs(int wanted) {
    std::unique_lock<std::mutex> g(refsLock);
    return refsChanged.wait_for(g, std::chrono::seconds(20), [&] { return refs.load() == wanted; });
  }
  HRESULT OnValue(DWORD v) override {
    std::lock_guard<std::mutex> g(m);
    values.push_back(v);
    thread = std::this_thread::get_id();
    got.set();
    return S_OK;
  }
  std::atomic<int> refs{0};
  std::mutex refsLock;
  std::condition_variable refsChanged;
  std::mutex m;
  std::vector<DWORD> values;
  std::thread::id thread;
  Signal got;
};

Factory gFactory;

class ComTest : public ::testing::Test {
 protected:
  // The one static factory serves both interface ids. The registry entry is written into the
  // fixture's temporary root, which root_ sets up before SetUp runs.
  void SetUp() override {
    CoRegisterPSFactory(IID_ICalc, &gFactory);
    CoRegisterPSFactory(IID_ICalcSink, &gFactory);
    // A server command that does not exist: the test's own class object
    // serves, so nothing must ever be started.
    ASSERT_EQ(registry::setString(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(kCalcClsid) + "\\LocalServer32", "",
                                  "/nonexistent/calcsrv"),
              ERROR_SUCCESS);
  }
  // The class is revoked only if serve() registered it. CoUninitialize balances serve's
  // CoInitializeEx, and the sinks are dropped last.
  void TearDown() override {
    if (cookie_) {
      EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
    }
    CoUninitialize();
    calc_.dropSinks();
  }
  // The fixture's own Calc object is the class object, and REGCLS_MULTIPLEUSE lets every connect()
  // reach it.
  void serve(DWORD flags = REGCLS_MULTIPLEUSE) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(CoRegisterClassObject(kCalcClsid, static_cast<ICalc*>(&calc_), CLSCTX_SERVER, flags, &cookie_), S_OK);
  }
  // The result is a proxy reached over the class's socket, even though the server runs in this
  // process.
  ICalc* connect() {
    ICalc* c = nullptr;
    EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
              S_OK);
    return c;
  }
  std::string comLog() { return testing_support::readFile(hostroot::runDir() / "com.log"); }

  testing_support::TempRoot root_;
  Calc calc_;
  DWORD cookie_ = 0;
};

TEST_F(ComTest, CallsCarryInOutAndTaskAllocatedValues) {
  serve();
  ICalc* c = connect();
  ASSERT_NE(c, nullptr);
  // Client and server share this process, so the reported server id is the test's own pid.
  EXPECT_EQ(CoGetServerProcessId(c), static_cast<DWORD>(::getpid()));
  DWORD sum = 0;
  EXPECT_EQ(c->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42u);

  char* copy = nullptr;
  // The non-printable bytes check that the text travels as raw bytes.
  EXPECT_EQ(c->Echo("printer \x01\xff", &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "printer \x01\xff");
  CoTaskMemFree(copy);
  EXPECT_EQ(c->Echo(nullptr, &copy), E_POINTER);
  EXPECT_EQ(copy, nullptr);

  struct Case {
    DWORD size;
    HRESULT hr;
    const char* content;
  } cases[] = {{0, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "......"},
               {4, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "......"},
               {5, S_OK, "hello."},
               {6, S_OK, "hello\0"}};
  for (const Case& k : cases) {
    char buf[7] = "......";
    DWORD needed = 0;
    std::memset(buf, '.', 6);
    // The stub returns its whole zero-filled buffer, so for capacity 6 the byte after "hello"
    // comes back as zero; presetting it makes "hello\0" the content expected.
    if (k.size == 6) buf[5] = '\0';
    EXPECT_EQ(c->Fill(k.size, reinterpret_cast<BYTE*>(buf), &needed), k.hr) << k.size;
    EXPECT_EQ(needed, 5u);
    // Contents are compared only on success; for capacities 0 and 4 the returned bytes are not
    // checked.
    if (k.hr == S_OK) {
      EXPECT_EQ(std::memcmp(buf, k.content, 6), 0) << k.size << ": nothing beyond the capacity is written";
    }
  }
  // Dropping the only proxy ends the connection; the server side then releases it and sets
  // lastGone.
  EXPECT_EQ(c->Release(), 0u);
  ASSERT_TRUE(calc_.lastGone.wait());
  EXPECT_EQ(calc_.connections.load(), 0);
  EXPECT_EQ(calc_.released.load(), 1);
}

TEST_F(ComTest, ManyThreadsShareOneConnection) {
  serve();
  ICalc* c = connect();
  ASSERT_NE(c, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads make 300 calls each. Each thread adds t*100000, so a reply delivered to the
  // wrong caller shows up as a wrong sum; for example thread 3's call 7 expects 300007.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < 300; ++i) {
        DWORD sum = 0;
        if (c->Add(static_cast<DWORD>(t) * 100000, i, &sum) != S_OK || sum != t * 100000u + i) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // All the threads used one proxy, so only one strong connection was ever added.
  EXPECT_EQ(calc_.connections.load(), 1);
  c->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
}

TEST_F(ComTest, SinkCallsTravelBackOnAnotherThread) {
  serve();
  ICalc* c = connect();
  ASSERT_NE(c, nullptr);
  Sink sink;
  DWORD id1 = 0, id2 = 0;
  ASSERT_EQ(c->Advise(&sink, &id1), S_OK);
  // The same sink is advised twice, so Calc holds the same proxy twice and Fire(7) reaches the
  // sink twice.
  ASSERT_EQ(c->Advise(&sink, &id2), S_OK);
  EXPECT_EQ(id1, id2) << "the same sink must arrive as the same proxy";
  EXPECT_EQ(sink.refs.load(), 1) << "one stub reference for the exported sink";
  ASSERT_EQ(c->Fire(7), S_OK);
  // Fire returns only after both sink calls have returned, so both values are present once the
  // signal is seen.
  ASSERT_TRUE(sink.got.wait());
  {
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_EQ(sink.values, (std::vector<DWORD>{7, 7}));
    EXPECT_NE(sink.thread, std::this_thread::get_id());
  }
  // The server lets go of its proxies: the client's stub goes away.
  calc_.dropSinks();
  c->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
  // The stub's release happens later on the connection's thread, so the test waits for it instead
  // of reading the count at once.
  EXPECT_TRUE(sink.waitRefs(0)) << sink.refs.load();
}

TEST_F(ComTest, ClientGoneMakesServerSideSinkProxiesFail) {
  serve();
  ICalc* a = connect();
  ICalc* b = connect();
  ASSERT_TRUE(a && b);
  Sink sa, sb;
  DWORD id;
  ASSERT_EQ(a->Advise(&sa, &id), S_OK);
  ASSERT_EQ(b->Advise(&sb, &id), S_OK);
  // Client a disappears while the server still holds a proxy to sa.
  a->Release();   // a's connection drops with its sink still advised
  EXPECT_TRUE(sa.waitRefs(0)) << "the client releases what it exported when the connection ends: " << sa.refs.load();
  // The dead sink fails with the code a Windows client would see; the other
  // still gets its call.
  EXPECT_EQ(b->Fire(3), HRESULT_RPC_SERVER_UNAVAILABLE);
  ASSERT_TRUE(sb.got.wait());
  b->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
}

TEST_F(ComTest, SuspendedClassAcceptsNobodyUntilResumed) {
  // A short activation limit keeps the expected failure fast; it is removed again before the class
  // is resumed.
  setenv("QUL_COM_ACTIVATION_MS", "300", 1);
  serve(REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  ICalc* c = nullptr;
  EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
            CO_E_SERVER_EXEC_FAILURE);
  unsetenv("QUL_COM_ACTIVATION_MS");
  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  c = connect();
  ASSERT_NE(c, nullptr);
  c->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
}

TEST_F(ComTest, ActivationFailuresGiveTheirCodes) {
  ICalc* c = nullptr;
  const CLSID unknown = {0x99, 0, 0, {0}};
  // A class id with no LocalServer32 entry is not registered.
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
            REGDB_E_CLASSNOTREG);
  // A context without CLSCTX_LOCAL_SERVER gets the same code even for a registered class.
  EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
            REGDB_E_CLASSNOTREG);
  Sink outer;
  // No class object is served yet, so the outer object is refused before any server is sought or
  // started.
  EXPECT_EQ(CoCreateInstance(kCalcClsid, &outer, CLSCTX_LOCAL_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
            CLASS_E_NOAGGREGATION);
  // The registered program does not exist: the failure is found when the
  // start fails, not by waiting. The activation time-out is set beyond the
  // test's own time-out, so a failure found only by waiting never returns.
  const std::string savedTimeout = std::getenv("QUL_COM_ACTIVATION_MS") ? std::getenv("QUL_COM_ACTIVATION_MS") : "";
  ::setenv("QUL_COM_ACTIVATION_MS", "3600000", 1);
  // With a one-hour limit, this returning at all shows the failed start was detected directly.
  EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ICalc, reinterpret_cast<void**>(&c)),
            CO_E_SERVER_EXEC_FAILURE);
  if (savedTimeout.empty()) ::unsetenv("QUL_COM_ACTIVATION_MS");
  else ::setenv("QUL_COM_ACTIVATION_MS", savedTimeout.c_str(), 1);
  EXPECT_EQ(c, nullptr);
  // A served class without the asked interface.
  serve();
  // The class is served, but the interface id asked for is one Calc does not answer.
  const IID other = {0x77, 0, 0, {0}};
  IUnknown* u = nullptr;
  EXPECT_EQ(CoCreateInstance(kCalcClsid, nullptr, CLSCTX_LOCAL_SERVER, other, reinterpret_cast<void**>(&u)),
            E_NOINTERFACE);
  // The refused activation still opened a strong connection, and its release brings the
  // server-process count back to zero.
  ASSERT_TRUE(calc_.lastGone.wait()) << "the refused client's connection is released like any other";
}

TEST_F(ComTest, DisconnectedObjectFailsLikeADeadServer) {
  serve();
  ICalc* c = connect();
  ASSERT_NE(c, nullptr);
  // Disconnecting from the server side ends the client's connection, which lowers the
  // server-process count and sets lastGone.
  ASSERT_EQ(CoDisconnectObject(static_cast<ICalc*>(&calc_), 0), S_OK);
  ASSERT_TRUE(calc_.lastGone.wait());
  DWORD sum;
  EXPECT_EQ(c->Add(1, 2, &sum), HRESULT_RPC_SERVER_UNAVAILABLE);
  // The HRESULT's low 16 bits carry the Win32 code.
  EXPECT_EQ(HRESULT_RPC_SERVER_UNAVAILABLE & 0xFFFF, static_cast<HRESULT>(RPC_S_SERVER_UNAVAILABLE));
  c->Release();
}

// The last client goes (its connection's release disconnects the object)
// while another client activates: the new client must not be disconnected
// along with the old one, so its first call works.
TEST_F(ComTest, ClientActivatingWhileTheLastOneGoesKeepsItsConnection) {
  serve();
  // The last strong release now calls CoDisconnectObject, with beforeDisconnect run just before
  // it.
  calc_.disconnectOnLast = true;
  ICalc* first = connect();
  ASSERT_NE(first, nullptr);
  Signal releasing, secondActivated;
  ICalc* second = nullptr;
  std::thread arriving;
  // Between the count reaching zero and the disconnect, the second client
  // activates. Its activation must wait for the disconnect (the bounded wait
  // then runs out) or be counted before the count can reach zero.
  calc_.beforeDisconnect = [&] {
    releasing.set();
    // The hook waits at most 500 ms for the second client. If the runtime holds that activation
    // until the disconnect, this wait runs out and the test goes on.
    secondActivated.wait(std::chrono::milliseconds(500));
  };
  arriving = std::thread([&] {
    ASSERT_TRUE(releasing.wait());
    second = connect();
    secondActivated.set();
  });
  first->Release();
  arriving.join();
  ASSERT_NE(second, nullptr);
  // The hook is cleared so that the second client's release disconnects without running it again.
  calc_.beforeDisconnect = nullptr;
  DWORD sum = 0;
  EXPECT_EQ(second->Add(20, 22, &sum), S_OK) << "the new client was disconnected with the old one";
  EXPECT_EQ(sum, 42u);
  second->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
  EXPECT_EQ(calc_.connections.load(), 0);
}

// Raw bytes on a connection of their own: each bad frame ends that
// connection with a log line; a client on another connection goes on.
TEST_F(ComTest, BadFramesCloseOnlyTheirConnection) {
  serve();
  ICalc* good = connect();
  ASSERT_NE(good, nullptr);
  auto rawConnect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, com::socketPath(kCalcClsid).c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // The header is 16 bytes: the length sits at offset 0 in host byte order, the kind at byte 8 and
  // a reserved byte at 9.
  auto header = [](std::uint32_t length, BYTE kind, BYTE reserved) {
    std::vector<BYTE> h(16, 0);
    std::memcpy(h.data(), &length, 4);
    h[8] = kind;
    h[9] = reserved;
    return h;
  };
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    bool closeWrite;
    const char* logged;
  } cases[] = {
      {"oversized", header(0xFFFFFFF0u, 3, 0), false, "oversized frame"},
      {"unknown kind", header(12, 9, 0), false, "garbled frame"},
      {"reserved byte", header(12, 3, 1), false, "garbled frame"},
      {"length below header", header(3, 3, 0), false, "garbled frame"},
      {"request before activation", header(12, 3, 0), false, "out of place"},
      {"truncated", header(100, 1, 0), true, "truncated frame"},
      {"garbled activation", header(14, 1, 0), true, "garbled activation"},
  };
  // Sent with SHUT_WR, the 18 bytes are a whole frame for a length of 14 (the "request before
  // activation" case shows a header-only frame uses 12), so only the activation's content is at
  // fault.
  cases[6].bytes.push_back(1);
  cases[6].bytes.push_back(2);
  for (auto& k : cases) {
    int fd = rawConnect();
    // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test.
    ASSERT_EQ(::send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.bytes.size()));
    // The truncated and activation cases need the end of the stream to be seen by the server.
    if (k.closeWrite) ::shutdown(fd, SHUT_WR);
    char b;
    // The server ends the connection: recv sees the end, not a time-out.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A return of 0 is the server's orderly close; a time-out would give -1.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << k.name;
    ::close(fd);
    EXPECT_NE(comLog().find(k.logged), std::string::npos) << k.name;
    DWORD sum = 0;
    // After each bad connection, the good client's connection must still work.
    EXPECT_EQ(good->Add(2, 3, &sum), S_OK) << k.name;
    EXPECT_EQ(sum, 5u);
  }
  good->Release();
  ASSERT_TRUE(calc_.lastGone.wait());
}

// Frames arrive in whatever pieces the socket gives: split inside the
// header, several in one piece, payloads larger than the read buffer.
TEST(ComFrames, ReaderReassemblesFramesFromAnyPieces) {
  std::vector<com::Frame> sent;
  std::vector<BYTE> stream;
  // Sizes 0, 1, 15, 300, 70000 and 3 cover an empty payload, sizes around the header and one
  // larger than the read buffer. The method field takes size cast to 16 bits, so 70000 travels as
  // 4464.
  for (std::size_t size : {0u, 1u, 15u, 300u, 70000u, 3u}) {
    com::Frame f{static_cast<std::uint32_t>(sent.size() + 1), com::FrameKind::kRequest,
                 static_cast<std::uint16_t>(size), 7, std::vector<BYTE>(size)};
    // The byte pattern depends on both index and size, so bytes from another frame or in the wrong
    // order fail the compare.
    for (std::size_t i = 0; i < size; ++i) f.payload[i] = static_cast<BYTE>(i * 31 + size);
    std::vector<BYTE> bytes = com::encodeFrame(f);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(f));
  }
  // Pieces of 1, 7 and 4096 bytes, and the whole stream at once, cover splits inside a header and
  // several frames in one piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The writer runs alongside the reader so the reader really sees partial data; its shutdown
    // lets the final read report kClosed.
    std::thread writer([&] {
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        std::vector<BYTE> part(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + piece, stream.size())));
        if (!com::writeAll(sv[1], part)) break;
      }
      ::shutdown(sv[1], SHUT_WR);
    });
    com::FrameReader reader(sv[0]);
    for (const com::Frame& want : sent) {
      com::Frame got;
      ASSERT_EQ(reader.read(&got, 20000), com::ReadStatus::kOk) << piece;
      EXPECT_EQ(got.callId, want.callId);
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.object, want.object);
      EXPECT_TRUE(got.payload == want.payload) << "frame " << want.callId << " in pieces of " << piece;
    }
    com::Frame end;
    EXPECT_EQ(reader.read(&end, 20000), com::ReadStatus::kClosed) << piece;
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// The ends of reading: nothing yet (with a limit), a frame cut off by the
// peer's end, and a frame whose rest does not come in time.
TEST(ComFrames, ReaderTellsTimeOutsAndCutFrames) {
  std::vector<BYTE> frame = com::encodeFrame(com::Frame{1, com::FrameKind::kReply, 0, 0, std::vector<BYTE>(40, 9)});
  struct Case {
    const char* name;
    std::size_t bytes;   // of the frame written before the wait
    bool peerEnds;
    com::ReadStatus want;
  } cases[] = {
      {"nothing within the limit", 0, false, com::ReadStatus::kTimedOut},
      {"cut inside the header", 5, true, com::ReadStatus::kTruncated},
      {"cut inside the payload", 30, true, com::ReadStatus::kTruncated},
      {"rest too late", 30, false, com::ReadStatus::kTruncated},
  };
  for (const Case& k : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the first k.bytes of the 56-byte frame are written before the read.
    ASSERT_TRUE(com::writeAll(sv[1], std::vector<BYTE>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(k.bytes))));
    if (k.peerEnds) ::shutdown(sv[1], SHUT_WR);
    com::FrameReader reader(sv[0]);
    com::Frame got;
    // Once part of a frame has arrived, missing the limit gives kTruncated rather than kTimedOut,
    // as the "rest too late" case shows.
    EXPECT_EQ(reader.read(&got, 50, 50), k.want) << k.name;
    if (k.want == com::ReadStatus::kTimedOut) {
      // Nothing was consumed: the frame written now reads whole.
      ASSERT_TRUE(com::writeAll(sv[1], frame));
      EXPECT_EQ(reader.read(&got, 1000), com::ReadStatus::kOk) << k.name;
      EXPECT_EQ(got.payload.size(), 40u);
    }
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(ComPeer, OtherUsersAreRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uid_t uid = 0;
  pid_t pid = 0;
  // Both ends of a socketpair belong to this process, so the peer has this user id and pid.
  EXPECT_TRUE(com::peerAllowed(sv[0], ::geteuid(), &uid, &pid));
  EXPECT_EQ(pid, ::getpid());
  // Any user id other than the peer's is refused.
  EXPECT_FALSE(com::peerAllowed(sv[0], ::geteuid() + 1, &uid, &pid));
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace qul
