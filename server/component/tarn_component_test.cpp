/*
 * Tests the port server's one object against a real device store, session table, event manager and
 * persistence, with FakeDevice ports and an Environment that records discovery, AddPort and quit
 * requests instead of performing them. Each test builds a fresh Environment and TarnComponent,
 * adds fake devices under chosen handles, calls the primary interface and checks both the reply
 * codes and what reached the fakes. The registry settings written in the fixture feed the model
 * name and id the component reports.
 */
#include "server/component/tarn_component.h"

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/settings/settings.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/doubles/fake_device.h"
#include "tests/support/temp_root.h"

namespace qul::component {
namespace {

using doubles::FakeDevice;
// Devices added without a model get this id, and the Environment reports it as the default, so
// they count as the server's own model in the port listings.
constexpr DWORD kModel = 0x04B80007;

// The server around the component: real store, sessions, events and
// persistence; recorded network and spooler services.
class Environment : public ComponentEnvironment {
 public:
  devices::DeviceStore& deviceStore() override { return store; }
  events::EventManager& eventManager() override { return events; }
  session::PrintSessionTable& sessionTable() override { return sessions; }
  devices::PersistenceManager& persistence() override { return persisted; }
  Profiler& profiler() override { return *profile; }
  DWORD defaultModelId() override { return kModel; }
  IID primaryIid() override { return tarn::kDefaultServerIid; }
  IID eventSinkIid() override { return tarn::kDefaultEventSinkIid; }
  void discover() override { ++discoveries; }
  // fullRefresh reads this to decide whether discovery runs a second time.
  bool configureAddresses() override { return addressesChanged; }
  // Records the monitor name asked for; when addPortFails is set it fails with ERROR_ACCESS_DENIED
  // as the last error, so the test can show that the failure does not reach the reply code.
  BOOL addPort(const char* monitor) override {
    addedPortFor = monitor;
    if (addPortFails) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE_;
    }
    return TRUE_;
  }
  // Counts quit requests so the connection test can see exactly when the server would end.
  bool postQuit() override {
    ++quits;
    return true;
  }

  devices::DeviceStore store;
  devices::DeviceClassTable classes;
  devices::PersistenceManager persisted{store, classes};
  events::EventManager events{store};
  session::PrintSessionTable sessions;
  std::unique_ptr<Profiler> profile = std::make_unique<Profiler>();
  std::atomic<int> discoveries{0};
  bool addressesChanged = false;
  bool addPortFails = false;
  std::string addedPortFor;
  std::atomic<int> quits{0};
};

// A sink whose reference count the tests read to prove that Advise holds one reference per sink
// and Unadvise gives it back; QueryInterface refuses everything.
class Sink final : public ITarnEventSink {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Stores each payload under m; the tests take the same lock before reading, after waiting for
  // the event manager to go idle.
  HRESULT OnEvent(const BYTE* b, DWORD n) override {
    std::lock_guard<std::mutex> g(m);
    events.emplace_back(b, b + n);
    return result;
  }
  std::atomic<int> refs{0};
  std::mutex m;
  std::vector<std::vector<BYTE>> events;
  HRESULT result = S_OK;
};

class TarnComponentTest : public ::testing::Test {
 protected:
  // The installation prefix and the runtime settings are written before the environment and
  // component are built. The model name "K" is what turns into "K Port Monitor" and "K Printer
  // Port" in the level-2 listing and the AddPort call.
  TarnComponentTest() {
    settings::setInstallationPrefix("qnmo");
    const std::string runtimeKey = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Runtime";
    registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "DefaultModelName", "K");
    registry::setDword(HKEY_LOCAL_MACHINE, runtimeKey, "DefaultModelId", kModel);
    env_ = std::make_unique<Environment>();
    component_ = std::make_unique<TarnComponent>(*env_);
  }
  // The component holds a reference to the environment, so it is destroyed first.
  ~TarnComponentTest() override {
    component_.reset();
    env_.reset();
  }
  // The store keys the fake by the handle it reports, and a second add with the same handle
  // replaces the first.
  std::shared_ptr<FakeDevice> addDevice(DWORD handle, const std::string& name, DWORD model = kModel) {
    auto d = std::make_shared<FakeDevice>(handle, name, model);
    env_->store.add(d);
    return d;
  }

  testing_support::TempRoot root_;
  std::unique_ptr<Environment> env_;
  std::unique_ptr<TarnComponent> component_;
};

TEST_F(TarnComponentTest, InterfacesAndClassFactory) {
  void* p = nullptr;
  EXPECT_EQ(component_->QueryInterface(tarn::kDefaultServerIid, &p), S_OK);
  EXPECT_EQ(p, static_cast<ITarnComponent*>(component_.get()));
  EXPECT_EQ(component_->QueryInterface(IID_IClassFactory, &p), S_OK);
  EXPECT_EQ(p, static_cast<IClassFactory*>(component_.get()));
  EXPECT_EQ(component_->QueryInterface(IID_IExternalConnection, &p), S_OK);
  // A refused interface also clears the out pointer.
  EXPECT_EQ(component_->QueryInterface(tarn::kDefaultEventSinkIid, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // AddRef and Release return fixed values, so the count never reaches zero and the object never
  // deletes itself.
  EXPECT_EQ(component_->AddRef(), 2u);
  EXPECT_EQ(component_->Release(), 1u);
  Sink outer;
  // An outer object means aggregation, which the factory refuses.
  EXPECT_EQ(component_->CreateInstance(&outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(component_->CreateInstance(nullptr, IID_IUnknown, &p), S_OK);
}

// Weak connections return 0 and change nothing. Two strong ones give 2, the first release leaves 1
// and no quit. The second release brings the count to 0, but the LockServer lock still holds the
// server; unlocking then posts exactly one quit.
TEST_F(TarnComponentTest, LastClientEndsTheServer) {
  EXPECT_EQ(component_->AddConnection(0, 0), 0u) << "weak connections are not counted";
  EXPECT_EQ(component_->AddConnection(EXTCONN_STRONG, 0), 1u);
  EXPECT_EQ(component_->AddConnection(EXTCONN_STRONG, 0), 2u);
  component_->ReleaseConnection(EXTCONN_STRONG, 0, TRUE_);
  EXPECT_EQ(env_->quits.load(), 0);
  component_->LockServer(TRUE_);
  component_->ReleaseConnection(EXTCONN_STRONG, 0, TRUE_);
  EXPECT_EQ(env_->quits.load(), 0) << "a class-factory lock keeps the server";
  component_->LockServer(FALSE_);
  EXPECT_EQ(env_->quits.load(), 1);
  EXPECT_EQ(component_->externalConnections(), 0u);
}

// Added out of order (2, then 1), yet enumAll lists handle 1 first.
TEST_F(TarnComponentTest, OpenPortAndListings) {
  addDevice(2, "IP_2");
  addDevice(1, "Tarn_A");
  DWORD rc = 0, handle = 0;
  EXPECT_EQ(component_->openPort(&rc, "IP_9", &handle), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  EXPECT_EQ(component_->openPort(&rc, "IP_2", &handle), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(handle, 2u);
  // openPort matches the name exactly, while tarnEnumSpecificPort below finds "Tarn_A" from
  // "tarn_a".
  EXPECT_EQ(component_->openPort(&rc, "ip_2", &handle), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE) << "port names are compared exactly here";

  char* text = nullptr;
  ASSERT_EQ(component_->enumAll(&text), S_OK);
  EXPECT_STREQ(text, "class=TarnDevice;macAddr=0010f0aa001;port=Tarn_A;handle=1;\n"
                     "class=TarnDevice;macAddr=0010f0aa002;port=IP_2;handle=2;\n");
  CoTaskMemFree(text);
  DWORD found = 9;
  ASSERT_EQ(component_->tarnEnumSpecificPort("tarn_a", &text, &found), S_OK);
  EXPECT_EQ(found, 1u);
  EXPECT_STREQ(text, "class=TarnDevice;macAddr=0010f0aa001;port=Tarn_A;handle=1;");
  CoTaskMemFree(text);
  // No match gives found 0 and leaves no text to free.
  ASSERT_EQ(component_->tarnEnumSpecificPort("none", &text, &found), S_OK);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(text, nullptr);

  EXPECT_EQ(component_->deletePort("IP_2"), S_OK);
  EXPECT_EQ(component_->openPort(&rc, "IP_2", &handle), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  DWORD model = 0;
  EXPECT_EQ(component_->getPortModelId(1, &model), S_OK);
  EXPECT_EQ(model, kModel);
  EXPECT_EQ(component_->getPortModelId(2, &model), S_OK);
  // After deletePort the store hands out the placeholder, whose modelNumber is
  // ERROR_NOT_SUPPORTED; the call itself still succeeds.
  EXPECT_EQ(model, ERROR_NOT_SUPPORTED) << "a deleted port answers through the placeholder";
}

// Only port "P" is listed, so count is 1 at most. Each level has its own size: 5 bytes is refused
// at level 1 with 6 needed and count 0, and the same holds for 51 against 52 at level 2. Level 3
// is refused with no size reported.
TEST_F(TarnComponentTest, EnumTarnPortsSizesAndPacking) {
  addDevice(1, "P");
  addDevice(2, "Q", 0x11110001);   // another model: not listed
  addDevice(3, "");                 // no name: not listed
  struct Case {
    DWORD level, size;
    DWORD rc, needed, count;
  } cases[] = {
      {1, 5, 122, 6, 0},   // one byte too small
      {1, 6, 0, 6, 1},
      {2, 51, 122, 52, 0},
      {2, 52, 0, 52, 1},
      {3, 100, 87, 0, 0},
  };
  for (const Case& k : cases) {
    BYTE buf[64];
    // The fill byte shows whether anything was written past the packed strings.
    std::memset(buf, 0xEE, sizeof buf);
    DWORD rc = 99, needed = 99, count = 99;
    EXPECT_EQ(component_->enumTarnPorts(&rc, 1, "", k.level, k.size, buf, &needed, &count), S_OK);
    EXPECT_EQ(rc, k.rc) << k.level << "/" << k.size;
    EXPECT_EQ(needed, k.needed) << k.level << "/" << k.size;
    EXPECT_EQ(count, k.count) << k.level << "/" << k.size;
    if (k.rc == 0 && k.level == 2) {
      const char packed[] = "P\0K Port Monitor\0K Printer Port\0\x03";
      EXPECT_EQ(std::memcmp(buf, packed, sizeof packed), 0) << "three strings, then the bytes 3 and 0";
      EXPECT_EQ(buf[sizeof packed], 0xEE);
    }
  }
}

// Without a session, endDocPort and writePort still reply 0, and the write reports 0 bytes. A
// second startDocPort on the same port keeps the first session, so the device sees a single
// openPort and startPrint. After endDocPort the session stays in the table with port handle 0. A
// session whose openPort fails is removed, and its code comes back unchanged.
TEST_F(TarnComponentTest, JobsMakeAndEndSessions) {
  auto device = addDevice(4, "IP_4");
  DWORD rc = 99;
  EXPECT_EQ(component_->endDocPort(&rc, 4, 1), S_OK);
  EXPECT_EQ(rc, 0u) << "no session";
  DWORD written = 5;
  EXPECT_EQ(component_->writePort(&rc, 4, 3, reinterpret_cast<const BYTE*>("abc"), &written), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(written, 0u) << "the placeholder session writes nothing";

  EXPECT_EQ(component_->startDocPort(&rc, 4, "FromApplication", 0, 2, "doc", 0, 0), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(component_->startDocPort(&rc, 4, "FromApplication", 0, 2, "doc", 0, 0), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(device->calls(), (std::vector<std::string>{"openPort", "startPrint"})) << "the first session goes on";
  EXPECT_EQ(component_->writePort(&rc, 4, 3, reinterpret_cast<const BYTE*>("abc"), &written), S_OK);
  EXPECT_EQ(written, 3u);
  device->writeResult = ERROR_GEN_FAILURE;
  EXPECT_EQ(component_->writePort(&rc, 4, 4, reinterpret_cast<const BYTE*>("defg"), &written), S_OK);
  // The fake's write failure is turned into one fixed code, not passed through.
  EXPECT_EQ(rc, 1117u) << "any failure of the session is ERROR_IO_DEVICE";
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(component_->endDocPort(&rc, 4, 0), S_OK);
  EXPECT_EQ(env_->sessions.find(4)->portHandle(), 0u);

  device->clearCalls();
  device->openResult = 1168;
  EXPECT_EQ(component_->startDocPort(&rc, 4, "Printer", 3, 2, "doc", 1, 1), S_OK);
  EXPECT_EQ(rc, 1168u);
  EXPECT_EQ(device->calls(), (std::vector<std::string>{"openPort"}));
  EXPECT_EQ(env_->sessions.size(), 0u) << "a session that did not start is removed";
}

// Mode calls return the device's code as the HRESULT itself, without mapping: handle 9 is unknown,
// so the placeholder's ERROR_NOT_SUPPORTED (50) comes back as 50. Maintenance calls map their code
// through mapDeviceResult, so the placeholder's pingAdapter answer arrives as an HRESULT. The
// cache query reports the needed size, 3, when given 2 bytes.
TEST_F(TarnComponentTest, DeviceResults) {
  auto device = addDevice(4, "IP_4");
  device->modeResult = 50;
  EXPECT_EQ(component_->setJobCancelMode(4, 1), 50) << "passed on unchanged";
  EXPECT_EQ(component_->setJobControlMode(9, 1), 50) << "placeholder";
  EXPECT_EQ(component_->setTrueEndOfJobMode(4, 1000, 30000), 50);
  EXPECT_EQ(component_->resetFactoryDefaults(4), static_cast<HRESULT>(0x80070032));
  EXPECT_EQ(component_->pingAdapter(9), static_cast<HRESULT>(0x80070032));
  BYTE buf[8];
  DWORD needed = 0;
  EXPECT_EQ(component_->tarnQueryCache(4, 2, buf, &needed), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 3u);
  EXPECT_EQ(component_->tarnQueryCache(4, 8, buf, &needed), S_OK);
  DWORD rc = 0;
  EXPECT_EQ(component_->captureDevice(9, &rc), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  EXPECT_EQ(component_->releaseDevice(4, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  // setAdapterIpAddress persists the device's record under its MAC in the shared settings scope.
  EXPECT_EQ(component_->setAdapterIpAddress(4, "0010f0aa004", "10.0.0.7"), S_OK);
  std::string stored;
  EXPECT_TRUE(settings::readString(devices::kDeviceStoreKey, "0010f0aa004", settings::SCOPE_SHARED).find("port=IP_4") != std::string::npos)
      << "a changed address is saved";
  EXPECT_EQ(component_->tarnFlushMWOBuffer(4), S_OK);
  EXPECT_EQ(device->calls().back(), "flushWriteBehind");
}

// A null sink, or an interface id other than the event-sink id, gives E_POINTER and takes no
// reference. The same sink advised for two ports gets the same client id and one reference. After
// Unadvise the sink list is empty, so a later alert for port 5 is dropped even though that
// registration is still in place.
TEST_F(TarnComponentTest, AdviseKeepsOneReferencePerSink) {
  auto device = addDevice(4, "IP_4");
  addDevice(5, "IP_5");
  Sink sink;
  DWORD id1 = 0, id2 = 0;
  EXPECT_EQ(component_->Advise(tarn::kDefaultEventSinkIid, nullptr, 4, 1, &id1), E_POINTER);
  EXPECT_EQ(component_->Advise(tarn::kDefaultServerIid, &sink, 4, 1, &id1), E_POINTER);
  EXPECT_EQ(sink.refs.load(), 0);
  ASSERT_EQ(component_->Advise(tarn::kDefaultEventSinkIid, &sink, 4, 1, &id1), S_OK);
  ASSERT_EQ(component_->Advise(tarn::kDefaultEventSinkIid, &sink, 5, 14, &id2), S_OK);
  EXPECT_EQ(id1, id2);
  EXPECT_EQ(sink.refs.load(), 1);
  // Port 4 was advised for event type 1, so this notification reaches the sink once as a 16-byte
  // payload.
  env_->events.postEvent(events::Event::notification(4, 2));
  ASSERT_TRUE(env_->events.waitIdle(20000));
  {
    std::lock_guard<std::mutex> g(sink.m);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], (std::vector<BYTE>{4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(component_->Unadvise(4, 1, id1), S_OK);
  EXPECT_EQ(sink.refs.load(), 0);
  EXPECT_EQ(component_->sinkCount(), 0u);
  // Still registered for alerts of port 5, but the sink is gone: nothing arrives.
  const BYTE data[1] = {9};
  env_->events.postEvent(events::Event::alert(5, 14, data, 1));
  ASSERT_TRUE(env_->events.waitIdle(20000));
  std::lock_guard<std::mutex> g(sink.m);
  EXPECT_EQ(sink.events.size(), 1u);
}

TEST_F(TarnComponentTest, SubnetList) {
  struct Case {
    const char* list;
    const char* stored;
    DWORD count;
  } cases[] = {
      {"10.0.0.0;0.0.0.0;10.1.0.0;", "10.0.0.0;10.1.0.0;", 2},
      {"10.0.0.0", "", 0},
      {"10.0.0.0;;10.1.0.0;", "10.0.0.0;", 1},
      {"255.255.255.255;10.2.0.0;tail", "10.2.0.0;", 1},
      {"", "", 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(component_->setDiscoverySubnetIpList(k.list, 0), S_OK);
    char* text = nullptr;
    DWORD count = 99;
    ASSERT_EQ(component_->getDiscoverySubnetIpList(&text, &count), S_OK);
    EXPECT_STREQ(text, k.stored) << k.list;
    EXPECT_EQ(count, k.count) << k.list;
    CoTaskMemFree(text);
  }
}

// The named event is manual-reset and starts signalled, so the timed-out wait after each refresh
// shows the component left it reset. Discovery runs once, or twice when the addresses changed.
// With createPorts set, AddPort is asked for "K Port Monitor", and its failure still gives rc 0.
TEST_F(TarnComponentTest, FullRefreshRediscoversAndAddsPorts) {
  HANDLE done = CreateEvent(true, true, "FullRefreshComplete");   // left set by someone
  ASSERT_NE(done, nullptr);
  struct Case {
    bool changed, addPortFails;
    DWORD createPorts;
    int discoveries;
    const char* addedFor;
  } cases[] = {
      {false, false, 0, 1, ""},
      {true, false, 1, 2, "K Port Monitor"},
      {false, true, 1, 1, "K Port Monitor"},   // a failing AddPort is only logged
  };
  for (const Case& k : cases) {
    env_->discoveries = 0;
    env_->addedPortFor.clear();
    env_->addressesChanged = k.changed;
    env_->addPortFails = k.addPortFails;
    DWORD rc = 99;
    ASSERT_EQ(component_->fullRefresh(&rc, k.createPorts), S_OK);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(env_->discoveries.load(), k.discoveries);
    EXPECT_EQ(env_->addedPortFor, k.addedFor);
    EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the pulse leaves the event reset";
  }
  CloseHandle(done);
}

}  // namespace
}  // namespace qul::component
