// Every method of the component interface and the event sink through a real
// connection: the proxy writes, the stub reads, the object sees exactly what
// the caller passed, and the caller gets exactly what the object answered.
#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "common/tarnps/tarnps.h"
#include "tests/support/temp_root.h"

namespace qul::tarnps {
namespace {

// Class id under which serve() registers the Recorder and connect() asks for an instance. SetUp
// points its LocalServer32 entry at a path that does not exist, so no server program can be
// started from it.
const CLSID kClsid = {0x5EED0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Copies a string into memory from CoTaskMemAlloc, the allocator behind the out-strings of
// enumAll, tarnEnumSpecificPort and getDiscoverySubnetIpList. The tests free what arrives with
// CoTaskMemFree.
char* taskCopy(const char* s) {
  char* p = static_cast<char*>(CoTaskMemAlloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

// A component that writes down each call and answers with fixed values.
class Recorder final : public ITarnComponent, public IClassFactory, public IExternalConnection {
 public:
  // Answers the component interface for IUnknown and for whichever IID serve() stored in
  // sinkless_, so one object can stand behind the default IID and an installation's own. The
  // factory and external-connection interfaces come from the same object.
  HRESULT QueryInterface(REFIID iid, void** o) override {
    if (iid == IID_IUnknown || iid == sinkless_) *o = static_cast<ITarnComponent*>(this);
    else if (iid == IID_IClassFactory) *o = static_cast<IClassFactory*>(this);
    else if (iid == IID_IExternalConnection) *o = static_cast<IExternalConnection*>(this);
    else {
      *o = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // Fixed counts: the Recorder is a member of the fixture, so references taken by the runtime
  // never decide its lifetime.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The factory ignores the outer object and hands out this same Recorder, so every connection
  // reaches the object whose notes the test reads.
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** o) override { return QueryInterface(iid, o); }
  HRESULT LockServer(BOOL) override { return S_OK; }
  // The runtime counts connections here. ReleaseConnection counts down and wakes waitGone, which
  // is how a test learns that the client's last proxy went away.
  DWORD AddConnection(DWORD, DWORD) override { return ++connections; }
  DWORD ReleaseConnection(DWORD, DWORD, BOOL) override {
    std::lock_guard<std::mutex> g(m);
    --connections;
    gone.notify_all();
    return 0;
  }

  // A null handle pointer is noted as 999, so the nullptr case proves the null reached the object
  // as null. Otherwise the value the caller put in h is noted, and 77 is written back.
  HRESULT openPortEx(DWORD a, DWORD b, DWORD c, DWORD* h, DWORD e) override {
    note() << "openPortEx " << a << ' ' << b << ' ' << c << ' ' << (h ? *h : 999) << ' ' << e;
    if (h) *h = 77;
    return S_OK;
  }
  HRESULT openPort(DWORD* rc, const char* name, DWORD* h) override {
    note() << "openPort " << (name ? name : "(null)");
    *rc = 6;
    *h = 0x10203;
    return S_OK;
  }
  HRESULT deletePort(const char* name) override {
    note() << "deletePort " << name;
    return S_OK;
  }
  HRESULT closePort(DWORD a, DWORD b) override {
    note() << "closePort " << a << ' ' << b;
    return S_OK;
  }
  // The shortfall goes into *rc while the HRESULT stays S_OK, and *needed is set either way. With
  // size 5 the caller gets ERROR_INSUFFICIENT_BUFFER and 6; with 16 it gets two NUL-terminated
  // names and count 2.
  HRESULT enumTarnPorts(DWORD* rc, DWORD len, const char* server, DWORD level, DWORD size, BYTE* buf,
                        DWORD* needed, DWORD* count) override {
    note() << "enumTarnPorts " << len << ' ' << (server ? server : "(null)") << ' ' << level << ' ' << size;
    *needed = 6;
    if (size < 6) {
      *rc = ERROR_INSUFFICIENT_BUFFER;
      *count = 0;
      return S_OK;
    }
    std::memcpy(buf, "P1\0P2\0", 6);
    *rc = 0;
    *count = 2;
    return S_OK;
  }
  HRESULT startDocPort(DWORD* rc, DWORD h, const char* printer, DWORD job, DWORD level, const char* doc,
                       DWORD fromSpooler, DWORD raw) override {
    note() << "startDocPort " << h << ' ' << printer << ' ' << job << ' ' << level << ' ' << doc << ' '
           << fromSpooler << ' ' << raw;
    *rc = 21;
    return S_OK;
  }
  HRESULT endDocPort(DWORD* rc, DWORD h, DWORD fromSpooler) override {
    note() << "endDocPort " << h << ' ' << fromSpooler;
    *rc = 0;
    return S_OK;
  }
  // At most the first 8 bytes go into the note, as text, so the 6-byte case with its escape byte
  // is noted whole.
  HRESULT writePort(DWORD* rc, DWORD h, DWORD n, const BYTE* data, DWORD* written) override {
    note() << "writePort " << h << ' ' << n << ' ' << std::string(reinterpret_cast<const char*>(data), std::min<DWORD>(n, 8));
    *rc = 0;
    *written = n;
    return S_OK;
  }
  HRESULT setJobCancelMode(DWORD h, DWORD mode) override {
    note() << "setJobCancelMode " << h << ' ' << mode;
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  HRESULT setJobControlMode(DWORD h, DWORD mode) override {
    note() << "setJobControlMode " << h << ' ' << mode;
    return 50;   // a device code passed on unchanged
  }
  // Notes 1 when the IID matches sinkIid_, and whether a sink arrived. The sink is kept with a
  // reference of its own until Unadvise releases it, which the test checks by the Sink's count
  // returning to 0.
  HRESULT Advise(REFIID iid, IUnknown* sink, DWORD h, DWORD type, DWORD* id) override {
    note() << "Advise " << (iid == sinkIid_) << ' ' << (sink != nullptr) << ' ' << h << ' ' << type;
    if (!sink) return E_POINTER;
    std::lock_guard<std::mutex> g(m);
    sink->AddRef();
    sink_ = static_cast<ITarnEventSink*>(sink);
    *id = 4242;
    return S_OK;
  }
  // Also works with no sink advised, as in the table, where Unadvise runs before any Advise.
  HRESULT Unadvise(DWORD h, DWORD type, DWORD id) override {
    note() << "Unadvise " << h << ' ' << type << ' ' << id;
    std::lock_guard<std::mutex> g(m);
    if (sink_) sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT setTrueEndOfJobMode(DWORD h, DWORD interval, DWORD timeout) override {
    note() << "setTrueEndOfJobMode " << h << ' ' << interval << ' ' << timeout;
    return S_OK;
  }
  HRESULT fullRefresh(DWORD* rc, DWORD create) override {
    note() << "fullRefresh " << create;
    *rc = 0;
    return S_OK;
  }
  HRESULT enumAll(char** text) override {
    note() << "enumAll";
    *text = taskCopy("class=TarnDevice;ip=127.0.0.1;\n");
    return S_OK;
  }
  // found is 1 only for IP_1. For any other name the out-string is left null, and the test checks
  // that the null comes back as null.
  HRESULT tarnEnumSpecificPort(const char* name, char** text, DWORD* found) override {
    note() << "tarnEnumSpecificPort " << name;
    *found = std::strcmp(name, "IP_1") == 0;
    *text = *found ? taskCopy("class=TarnDevice;port=IP_1;") : nullptr;
    return S_OK;
  }
  // Sets *needed before the size check, so a caller with a 2-byte buffer gets the failure HRESULT
  // and still learns that 3 bytes are needed.
  HRESULT tarnQueryCache(DWORD h, DWORD size, BYTE* buf, DWORD* needed) override {
    note() << "tarnQueryCache " << h << ' ' << size;
    *needed = 3;
    if (size < 3) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buf, "\x01\x02\x03", 3);
    return S_OK;
  }
  // *size goes in as the reply buffer's capacity and comes back as the reply's length. Capacity 1
  // gives ERROR_INSUFFICIENT_BUFFER with size 2; capacity 16 gives 0xAB 0xCD with size 2.
  HRESULT exchangeNPAData(DWORD h, const BYTE* req, DWORD len, BYTE* reply, DWORD* size) override {
    note() << "exchangeNPAData " << h << ' ' << len << ' ' << int(req[0]) << ' ' << *size;
    DWORD capacity = *size;
    *size = 2;
    if (capacity < 2) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    reply[0] = 0xAB;
    reply[1] = 0xCD;
    return S_OK;
  }
  HRESULT resetFactoryDefaults(DWORD h) override {
    note() << "resetFactoryDefaults " << h;
    return static_cast<HRESULT>(0x80070032);
  }
  HRESULT setAdapterIpAddress(DWORD h, const char* a, const char* b) override {
    note() << "setAdapterIpAddress " << h << ' ' << a << ' ' << (b ? b : "(null)");
    return S_OK;
  }
  HRESULT pingAdapter(DWORD h) override {
    note() << "pingAdapter " << h;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT captureDevice(DWORD h, DWORD* rc) override {
    note() << "captureDevice " << h;
    *rc = 170;
    return S_OK;
  }
  HRESULT releaseDevice(DWORD h, DWORD* rc) override {
    note() << "releaseDevice " << h;
    *rc = 0;
    return S_OK;
  }
  HRESULT setDiscoverySubnetIpList(const char* list, DWORD ignored) override {
    note() << "setDiscoverySubnetIpList " << list << ' ' << ignored;
    return S_OK;
  }
  HRESULT getDiscoverySubnetIpList(char** text, DWORD* count) override {
    note() << "getDiscoverySubnetIpList";
    *text = taskCopy("10.0.0.0;");
    *count = 1;
    return S_OK;
  }
  HRESULT prepareTarnForUninstall() override {
    note() << "prepareTarnForUninstall";
    return S_OK;
  }
  HRESULT tarnFlushMWOBuffer(DWORD h) override {
    note() << "tarnFlushMWOBuffer " << h;
    return S_OK;
  }
  HRESULT getPortModelId(DWORD h, DWORD* id) override {
    note() << "getPortModelId " << h;
    *id = 0x04B80007;
    return S_OK;
  }
  HRESULT getAcknowledgedBytes(DWORD h, DWORD* bytes) override {
    note() << "getAcknowledgedBytes " << h;
    *bytes = 0xFFFFFFFE;   // the largest job's count comes through whole
    return S_OK;
  }

  // Returns the note of the most recent call only, because note() empties the stream before each
  // call writes to it.
  std::string last() {
    std::lock_guard<std::mutex> g(m);
    return last_.str();
  }
  std::ostringstream& note() {
    last_.str("");
    return last_;
  }
  // Waits up to 20 seconds for the connection count to reach 0. False means the connection did not
  // go away in that time.
  bool waitGone() {
    std::unique_lock<std::mutex> g(m);
    return gone.wait_for(g, std::chrono::seconds(20), [&] { return connections == 0; });
  }
  // Takes the sink under the lock but calls OnEvent outside it, so the callback through the
  // connection does not run with m held. Returns E_HANDLE when nothing is advised.
  HRESULT fire(const BYTE* data, DWORD size) {
    ITarnEventSink* s;
    {
      std::lock_guard<std::mutex> g(m);
      s = sink_;
    }
    return s ? s->OnEvent(data, size) : E_HANDLE;
  }

  // The IID that QueryInterface treats as the component interface. serve() sets it before the
  // class object is registered.
  IID sinkless_ = tarn::kDefaultServerIid;
  // The IID that Advise compares with the one the caller passes. The installation test sets its
  // own.
  IID sinkIid_ = tarn::kDefaultEventSinkIid;
  std::mutex m;
  std::condition_variable gone;
  int connections = 0;
  std::ostringstream last_;
  ITarnEventSink* sink_ = nullptr;
};

// An event sink that copies each event's bytes and only counts references, so the test can see
// that the connection released every reference it took.
class Sink final : public ITarnEventSink {
 public:
  HRESULT QueryInterface(REFIID iid, void** o) override {
    if (iid == IID_IUnknown || iid == tarn::kDefaultEventSinkIid) {
      *o = static_cast<ITarnEventSink*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnEvent(const BYTE* b, DWORD n) override {
    got.assign(b, b + n);
    return S_OK;
  }
  std::atomic<int> refs{0};
  std::vector<BYTE> got;
};

class TarnPsTest : public ::testing::Test {
 protected:
  // Registers kClsid as a local server before each test. The class object itself is registered
  // later, in serve().
  void SetUp() override {
    ASSERT_EQ(registry::setString(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(kClsid) + "\\LocalServer32", "",
                                  "/nonexistent/server"),
              ERROR_SUCCESS);
  }
  // Must run before connect(). It picks the component IID and registers the Recorder as a
  // multiple-use class object, keeping the cookie that TearDown revokes.
  void serve(REFIID componentIid) {
    recorder_.sinkless_ = componentIid;
    ASSERT_EQ(CoRegisterClassObject(kClsid, static_cast<ITarnComponent*>(&recorder_), CLSCTX_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  // Revokes only if serve() registered, since cookie_ stays 0 otherwise.
  void TearDown() override {
    if (cookie_) CoRevokeClassObject(cookie_);
    CoUninitialize();
  }
  // Asks for a local server, so calls go through a proxy and stub rather than straight to the
  // Recorder. EXPECT is used instead of ASSERT because the function returns a value; on failure it
  // returns null, which callers check.
  ITarnComponent* connect(REFIID iid) {
    ITarnComponent* c = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, iid, reinterpret_cast<void**>(&c)), S_OK);
    return c;
  }

  testing_support::TempRoot root_;
  Recorder recorder_;
  DWORD cookie_ = 0;
};

// Runs each case, then compares the object's note with the expected text. Each call must therefore
// reach the object exactly once, with the values the caller passed, and the out-values each case
// checks prove the way back.
void callEveryMethod(ITarnComponent* c, Recorder& r) {
  struct Case {
    const char* seen;
    std::function<void()> call;
  };
  // rc and found start at values the object never writes, so an out-value that is not carried back
  // fails its check. These locals and buf are shared by the cases in table order.
  DWORD rc = 99, h = 5, needed = 0, count = 0, found = 9, size = 0, id = 0;
  char* text = nullptr;
  BYTE buf[16];
  std::vector<Case> cases = {
      {"openPortEx 1 2 3 5 4", [&] { EXPECT_EQ(c->openPortEx(1, 2, 3, &h, 4), S_OK); EXPECT_EQ(h, 77u); }},
      {"openPortEx 1 2 3 999 4", [&] { EXPECT_EQ(c->openPortEx(1, 2, 3, nullptr, 4), S_OK); }},
      {"openPort IP_1", [&] {
         EXPECT_EQ(c->openPort(&rc, "IP_1", &h), S_OK);
         EXPECT_EQ(rc, 6u);
         EXPECT_EQ(h, 0x10203u);
       }},
      {"openPort (null)", [&] { EXPECT_EQ(c->openPort(&rc, nullptr, &h), S_OK); }},
      {"deletePort Tarn Port", [&] { EXPECT_EQ(c->deletePort("Tarn Port"), S_OK); }},
      {"closePort 7 8", [&] { EXPECT_EQ(c->closePort(7, 8), S_OK); }},
      {"enumTarnPorts 4 srv 1 5", [&] {
         EXPECT_EQ(c->enumTarnPorts(&rc, 4, "srv", 1, 5, buf, &needed, &count), S_OK);
         EXPECT_EQ(rc, ERROR_INSUFFICIENT_BUFFER);
         EXPECT_EQ(needed, 6u);
         EXPECT_EQ(count, 0u);
       }},
      {"enumTarnPorts 0 (null) 1 16", [&] {
         EXPECT_EQ(c->enumTarnPorts(&rc, 0, nullptr, 1, sizeof buf, buf, &needed, &count), S_OK);
         EXPECT_EQ(rc, 0u);
         EXPECT_EQ(count, 2u);
         EXPECT_EQ(std::memcmp(buf, "P1\0P2\0", 6), 0);
       }},
      {"startDocPort 3 Printer A 11 2 Doc 1 0", [&] {
         EXPECT_EQ(c->startDocPort(&rc, 3, "Printer A", 11, 2, "Doc", 1, 0), S_OK);
         EXPECT_EQ(rc, 21u);
       }},
      {"endDocPort 3 1", [&] { EXPECT_EQ(c->endDocPort(&rc, 3, 1), S_OK); EXPECT_EQ(rc, 0u); }},
      {"writePort 3 6 \x1b*data", [&] {
         DWORD written = 0;
         EXPECT_EQ(c->writePort(&rc, 3, 6, reinterpret_cast<const BYTE*>("\x1b*data"), &written), S_OK);
         EXPECT_EQ(written, 6u);
       }},
      {"setJobCancelMode 3 1", [&] { EXPECT_EQ(c->setJobCancelMode(3, 1), HRESULT_FROM_WIN32(50)); }},
      {"setJobControlMode 3 2", [&] { EXPECT_EQ(c->setJobControlMode(3, 2), 50); }},
      {"Unadvise 3 1 4242", [&] { EXPECT_EQ(c->Unadvise(3, 1, 4242), S_OK); }},
      {"setTrueEndOfJobMode 3 1000 60000", [&] { EXPECT_EQ(c->setTrueEndOfJobMode(3, 1000, 60000), S_OK); }},
      {"fullRefresh 1", [&] { EXPECT_EQ(c->fullRefresh(&rc, 1), S_OK); }},
      {"enumAll", [&] {
         EXPECT_EQ(c->enumAll(&text), S_OK);
         EXPECT_STREQ(text, "class=TarnDevice;ip=127.0.0.1;\n");
         CoTaskMemFree(text);
       }},
      {"tarnEnumSpecificPort IP_1", [&] {
         EXPECT_EQ(c->tarnEnumSpecificPort("IP_1", &text, &found), S_OK);
         EXPECT_EQ(found, 1u);
         EXPECT_STREQ(text, "class=TarnDevice;port=IP_1;");
         CoTaskMemFree(text);
       }},
      {"tarnEnumSpecificPort nope", [&] {
         EXPECT_EQ(c->tarnEnumSpecificPort("nope", &text, &found), S_OK);
         EXPECT_EQ(found, 0u);
         EXPECT_EQ(text, nullptr);
       }},
      {"tarnQueryCache 3 2", [&] {
         EXPECT_EQ(c->tarnQueryCache(3, 2, buf, &needed), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
         EXPECT_EQ(needed, 3u);
       }},
      {"tarnQueryCache 3 16", [&] {
         EXPECT_EQ(c->tarnQueryCache(3, sizeof buf, buf, &needed), S_OK);
         EXPECT_EQ(std::memcmp(buf, "\x01\x02\x03", 3), 0);
       }},
      {"exchangeNPAData 3 2 1 1", [&] {
         size = 1;
         const BYTE req[2] = {1, 2};
         EXPECT_EQ(c->exchangeNPAData(3, req, 2, buf, &size), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
         EXPECT_EQ(size, 2u);
       }},
      {"exchangeNPAData 3 2 1 16", [&] {
         size = sizeof buf;
         const BYTE req[2] = {1, 2};
         EXPECT_EQ(c->exchangeNPAData(3, req, 2, buf, &size), S_OK);
         EXPECT_EQ(size, 2u);
         EXPECT_EQ(buf[0], 0xAB);
         EXPECT_EQ(buf[1], 0xCD);
       }},
      {"resetFactoryDefaults 3", [&] { EXPECT_EQ(c->resetFactoryDefaults(3), static_cast<HRESULT>(0x80070032)); }},
      {"setAdapterIpAddress 3 0010f0aa0001 10.1.2.3",
       [&] { EXPECT_EQ(c->setAdapterIpAddress(3, "0010f0aa0001", "10.1.2.3"), S_OK); }},
      {"pingAdapter 3", [&] { EXPECT_EQ(c->pingAdapter(3), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)); }},
      {"captureDevice 3", [&] { EXPECT_EQ(c->captureDevice(3, &rc), S_OK); EXPECT_EQ(rc, 170u); }},
      {"releaseDevice 3", [&] { EXPECT_EQ(c->releaseDevice(3, &rc), S_OK); EXPECT_EQ(rc, 0u); }},
      {"setDiscoverySubnetIpList 10.0.0.0;0.0.0.0; 5",
       [&] { EXPECT_EQ(c->setDiscoverySubnetIpList("10.0.0.0;0.0.0.0;", 5), S_OK); }},
      {"getDiscoverySubnetIpList", [&] {
         EXPECT_EQ(c->getDiscoverySubnetIpList(&text, &count), S_OK);
         EXPECT_STREQ(text, "10.0.0.0;");
         EXPECT_EQ(count, 1u);
         CoTaskMemFree(text);
       }},
      {"prepareTarnForUninstall", [&] { EXPECT_EQ(c->prepareTarnForUninstall(), S_OK); }},
      {"tarnFlushMWOBuffer 3", [&] { EXPECT_EQ(c->tarnFlushMWOBuffer(3), S_OK); }},
      {"getPortModelId 3", [&] { EXPECT_EQ(c->getPortModelId(3, &id), S_OK); EXPECT_EQ(id, 0x04B80007u); }},
      {"getAcknowledgedBytes 3",
       [&] { EXPECT_EQ(c->getAcknowledgedBytes(3, &id), S_OK); EXPECT_EQ(id, 0xFFFFFFFEu); }},
  };
  // Order matters: cases reuse buf, rc and text, and each note must be read before the next call
  // replaces it.
  for (auto& k : cases) {
    k.call();
    EXPECT_EQ(r.last(), k.seen);
  }
}

TEST_F(TarnPsTest, EveryMethodCarriesItsValuesBothWays) {
  // The proxy and stub for the default IIDs are registered in this process before the class object
  // is served and connected.
  tarnps::registerInProcess(tarn::kDefaultServerIid, tarn::kDefaultEventSinkIid);
  serve(tarn::kDefaultServerIid);
  ITarnComponent* c = connect(tarn::kDefaultServerIid);
  ASSERT_NE(c, nullptr);
  callEveryMethod(c, recorder_);

  // The sink: advised, called back in this process with the bytes, released.
  Sink sink;
  DWORD id = 0;
  // Advising through the connection hands the object a sink proxy. fire() then calls it, and the
  // bytes come back to the Sink in this process.
  ASSERT_EQ(c->Advise(tarn::kDefaultEventSinkIid, &sink, 3, 1, &id), S_OK);
  EXPECT_EQ(recorder_.last(), "Advise 1 1 3 1");
  EXPECT_EQ(id, 4242u);
  // 16 bytes, of which the last four are zero by aggregate initialisation.
  const BYTE event[16] = {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(recorder_.fire(event, 16), S_OK);
  EXPECT_EQ(sink.got, std::vector<BYTE>(event, event + 16));
  // With an IID the connection does not know, the expected note shows that the object got neither
  // a matching IID nor a sink, so its null check answers E_POINTER.
  const IID other = {0x1234, 0, 0, {0}};
  EXPECT_EQ(c->Advise(other, &sink, 3, 1, &id), E_POINTER);
  EXPECT_EQ(recorder_.last(), "Advise 0 0 3 1");
  EXPECT_EQ(c->Advise(tarn::kDefaultEventSinkIid, nullptr, 3, 1, &id), E_POINTER);
  // Unadvise releases the sink kept by the first Advise, dropping the last reference the
  // connection took, so the Sink's count must be back to 0.
  EXPECT_EQ(c->Unadvise(3, 1, id), S_OK);
  EXPECT_EQ(sink.refs.load(), 0);

  // Null places for out-values and a write without data.
  EXPECT_EQ(c->writePort(nullptr, 3, 4, nullptr, nullptr), E_POINTER);
  // As with the writePort call above, only the caller's HRESULT is checked here, not the object's
  // note.
  EXPECT_EQ(c->enumAll(nullptr), E_POINTER);

  // Releasing the only proxy ends the connection; waitGone confirms that ReleaseConnection brought
  // the count to 0.
  c->Release();
  EXPECT_TRUE(recorder_.waitGone());
}

// Installed the way regsvr32 installs it: the runtime finds the library
// through the registry and loads it.
TEST_F(TarnPsTest, RegisteredLibraryServesItsInstallationsIds) {
  // IIDs of an installation of its own, written to the runtime key so that DllRegisterServer
  // registers for them.
  const IID componentIid = {0xC0C0C0C0, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  const IID sinkIid = {0x5151515, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  const std::string runtime = "SOFTWARE\\QUILLON\\Ods\\Local\\qnmo\\Runtime";
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, runtime, "ServerIID", guidToString(componentIid)), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, runtime, "EventSinkIID", guidToString(sinkIid)), ERROR_SUCCESS);
  // Loads the built library from the test binaries' directory and looks up both registration entry
  // points.
  std::string path = (testing_support::binDir() / "qnmotarnps.so").string();
  void* lib = ::dlopen(path.c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(lib, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(::dlsym(lib, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);
  std::string value;
  // The sink interface's proxy-stub class is the component IID used as a CLSID, and that class's
  // in-process server must be the library's canonical path.
  ASSERT_EQ(registry::getString(HKEY_CLASSES_ROOT, "Interface\\" + guidToString(sinkIid) + "\\ProxyStubClsid32", "",
                                &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, guidToString(componentIid));
  ASSERT_EQ(registry::getString(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(componentIid) + "\\InprocServer32", "",
                                &value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, std::filesystem::canonical(path).string());

  // Before connecting, the Recorder must expect the installation's sink IID and answer its
  // component IID.
  recorder_.sinkIid_ = sinkIid;
  serve(componentIid);
  ITarnComponent* c = connect(componentIid);
  ASSERT_NE(c, nullptr);
  DWORD rc = 0, h = 0;
  EXPECT_EQ(c->openPort(&rc, "IP_9", &h), S_OK);
  EXPECT_EQ(recorder_.last(), "openPort IP_9");
  c->Release();
  EXPECT_TRUE(recorder_.waitGone());

  // Unregistration runs only after the proxy is released and the connection is gone.
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_FALSE(registry::keyExists(HKEY_CLASSES_ROOT, "Interface\\" + guidToString(componentIid)));
  EXPECT_FALSE(registry::keyExists(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(componentIid)));
  // The library stays loaded: the runtime holds its factory for the process.
}

}  // namespace
}  // namespace qul::tarnps
