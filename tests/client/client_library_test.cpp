// The installed client library against the real server program: binding
// and unbinding, the port and application functions across processes,
// events, the call limit, and a server that dies in the middle of a job.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include <gtest/gtest.h>

#include "platform/base/win32.h"
#include "tests/client/client_fixture.h"
#include "tests/com/installation.h"

namespace qul::clienttest {
namespace {

using Clock = std::chrono::steady_clock;

// Two persisted test devices: handle 1 on port IP_1 and handle 2 on port Tarn_2. The enumPorts
// sizes below rest on these names taking 5 and 7 bytes with their terminators.
const std::vector<std::string> kDevices = {
    "class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;",
    "class=TestDevice;ip=127.0.0.22;macAddr=0010f0000002;port=Tarn_2;handle=2;ModelNumber=79168001;",
};

// countDevices counts every enumAll callback, and separately how many of them passed a null
// device.
int gEnumCalls = 0;
int gEnumNull = 0;
void countDevices(tarn::TarnDeviceInfo* d) {
  ++gEnumCalls;
  if (d == nullptr) ++gEnumNull;
}

class ClientLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server and the proxy/stub library are registered before the client library is loaded and
    // bound.
    installTestServer(kDevices);
    ASSERT_TRUE(lib_.load(testing_support::binDir() / "qnmotarnclient.so")) << lastLoadError();
  }
  void TearDown() override {
    ::unsetenv("QUL_TARNCLIENT_CALL_MS");
    ::unsetenv("QUL_TESTDEV_SAVE_MS");
  }
  // Expects exactly one test server of this root and returns its pid, or 0 when there is none; the
  // callers reject 0 with ASSERT_GT.
  int onlyServer() {
    std::vector<int> pids = serverProcesses("qnmotestsrv");
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? 0 : pids[0];
  }

  testing_support::TempRoot root_;
  ClientLibrary lib_;
};

TEST_F(ClientLibraryTest, BindsCallsTheServerAndEndsItWithTheLastUninitialize) {
  ASSERT_TRUE(lib_.Initialize());
  ASSERT_TRUE(lib_.Initialize());
  // Initialize counts its bindings: after two calls and one Uninitialize, one binding is left and
  // the server must already be running.
  lib_.Uninitialize();   // one binding is left
  const int server = onlyServer();
  ASSERT_GT(server, 0);

  DWORD handle = 0;
  ASSERT_TRUE(lib_.openPort("IP_1", &handle));
  EXPECT_EQ(handle, 1u);
  EXPECT_FALSE(lib_.openPort("nope", &handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "the server's status as the last error";

  // The spooler's listing, checked byte by byte.
  DWORD needed = 0, count = 0;
  // A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and still reports the size: two
  // PORT_INFO_1 structs plus "IP_1\0" (5 bytes) and "Tarn_2\0" (7 bytes).
  EXPECT_FALSE(lib_.enumPorts(nullptr, 1, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 2 * sizeof(PORT_INFO_1) + 5 + 7);
  std::vector<BYTE> level1(needed);
  ASSERT_TRUE(lib_.enumPorts(nullptr, 1, level1.data(), needed, &needed, &count));
  ASSERT_EQ(count, 2u);
  const char* base = reinterpret_cast<const char*>(level1.data());
  // Strings are packed backwards from the buffer's end in port order. IP_1 takes the last 5 bytes
  // and Tarn_2 the 7 before them, so the last 12 bytes read "Tarn_2\0IP_1\0".
  EXPECT_EQ(std::string(base + needed - 12, 12), std::string("Tarn_2\0IP_1\0", 12));
  PORT_INFO_1 p1[2];
  std::memcpy(p1, level1.data(), sizeof p1);
  // pName points into the same buffer: entry 0 at end minus 5, entry 1 at end minus 12.
  EXPECT_EQ(p1[0].pName, base + needed - 5);
  EXPECT_EQ(p1[1].pName, base + needed - 12);

  EXPECT_FALSE(lib_.enumPorts(nullptr, 2, nullptr, 0, &needed, &count));
  const std::string monitor = "Quillon K31 Port Monitor";
  const std::string description = "Quillon K31 Printer Port";
  // Each level-2 entry carries a port name, a monitor name and a description, each NUL-terminated.
  // Both fixed strings are 24 characters, so strings = 5 + 7 + 2 * (25 + 25) = 112.
  const std::size_t strings = 5 + 7 + 2 * (monitor.size() + 1 + description.size() + 1);
  EXPECT_EQ(needed, 2 * sizeof(PORT_INFO_2) + strings);
  // The buffer is 16 bytes longer than needed and filled with 0xCC. This shows that the strings go
  // against the buffer's real end, not at needed, and that the gap after the structs is zeroed.
  std::vector<BYTE> level2(needed + 16, 0xCC);
  ASSERT_TRUE(lib_.enumPorts(nullptr, 2, level2.data(), needed + 16, &needed, &count));
  base = reinterpret_cast<const char*>(level2.data());

  const std::string tail(base + level2.size() - strings, strings);
  // From the end, each entry stores its port name last, its monitor name before that and its
  // description first. Entry 1's strings lie before entry 0's.
  const std::string wanted = description + '\0' + monitor + '\0' + std::string("Tarn_2\0", 7) + description + '\0' +
                             monitor + '\0' + std::string("IP_1\0", 5);
  EXPECT_EQ(tail, wanted);
  PORT_INFO_2 p2[2];
  std::memcpy(p2, level2.data(), sizeof p2);
  EXPECT_STREQ(p2[0].pPortName, "IP_1");
  EXPECT_EQ(p2[0].pPortName, base + level2.size() - 5);
  // The monitor name sits just before the port name: 5 + 24 + 1 = 30 bytes from the end.
  EXPECT_EQ(p2[0].pMonitorName, base + level2.size() - 5 - monitor.size() - 1);
  EXPECT_EQ(p2[1].fPortType, 3u);
  EXPECT_EQ(p2[1].Reserved, 0u);
  EXPECT_EQ(level2[2 * sizeof(PORT_INFO_2)], 0) << "the unused middle is cleared";

  // A job from the spooler, then one from an application.
  DOC_INFO_1 doc{const_cast<char*>("page"), nullptr, const_cast<char*>("RAW")};
  // This is the spooler's path, on handle 1 with level-1 doc info. All 20000 bytes go in one
  // writePort call, and written must report every one of them.
  ASSERT_TRUE(lib_.startDocPort(1, "K31", 7, 1, reinterpret_cast<BYTE*>(&doc)));
  std::vector<BYTE> data(20000, 0x1B);
  DWORD written = 0;
  ASSERT_TRUE(lib_.writePort(1, data.data(), static_cast<DWORD>(data.size()), &written));
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(lib_.endDocPort(1));
  // The application functions return an error code (0 on success) instead of a BOOL with the last
  // error set.
  EXPECT_EQ(lib_.tarnStartDoc(2, "from an application"), 0u);
  EXPECT_EQ(lib_.tarnWrite(2, data.data(), 100, &written), 0u);
  EXPECT_EQ(lib_.tarnEndDoc(2), 0u);

  // Application functions.
  gEnumCalls = gEnumNull = 0;
  EXPECT_EQ(lib_.enumAll(&countDevices), 0u);
  EXPECT_EQ(gEnumCalls, 2);
  EXPECT_EQ(gEnumNull, 2) << "test devices are no TarnDevice records";
  EXPECT_EQ(lib_.tarnEnumSpecificPort("no such port", 0, &countDevices), ERROR_UNKNOWN_PORT);
  BYTE cache[16] = {};
  // A 3-byte buffer is too small for the 7-byte payload: the call fails and needed reports 7.
  EXPECT_EQ(lib_.tarnQueryCache(1, cache, 3, &needed), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 7u);
  EXPECT_EQ(lib_.tarnQueryCache(1, cache, sizeof cache, &needed), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cache), 7), "PAYLOAD");
  DWORD replySize = sizeof cache;
  const BYTE request[3] = {1, 2, 3};
  EXPECT_EQ(lib_.exchangeNPAData(0x10001, request, 3, cache, &replySize), 0u) << "handle 1 in the low 16 bits";
  EXPECT_EQ(replySize, 3u);
  EXPECT_EQ(cache[0], 3);
  EXPECT_EQ(lib_.setDiscoverySubnetIpList({"127.1.0.0", "0.0.0.0", "127.2.0.0"}), 0u);
  char list[64];
  DWORD entries = 0;
  EXPECT_EQ(lib_.getDiscoverySubnetIpList(list, sizeof list, &needed, &entries), 0u);
  EXPECT_STREQ(list, "127.1.0.0;127.2.0.0;");
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(lib_.setJobCancelMode(9, 0), ERROR_NOT_SUPPORTED) << "an unknown port's placeholder answers 50";

  // Events: a notification and an alert reach the callback.
  DWORD port = 1, notifications = 1, alerts = 14;
  ASSERT_EQ(lib_.registerForEvents(&port, &EventLog::callback, &notifications), 0u);
  ASSERT_EQ(lib_.registerForEvents(&port, &EventLog::callback, &alerts), 0u);
  ASSERT_EQ(lib_.setJobCancelMode(1, 2), 0u);   // the test device posts a notification with state 2
  ASSERT_TRUE(EventLog::instance().waitFor(1, 20000));
  ASSERT_EQ(lib_.setJobControlMode(1, 0x0A0B0C0D), 0u);   // and an alert with these four bytes
  ASSERT_TRUE(EventLog::instance().waitFor(2, 20000));
  std::vector<ReceivedEvent> events = EventLog::instance().events();
  // The notification comes first: type 1, the posted state as its value, and no payload at all.
  EXPECT_EQ(events[0].type, 1u);
  EXPECT_EQ(events[0].value, 2u);
  EXPECT_EQ(events[0].port, 1u);
  EXPECT_TRUE(events[0].payloadNull);
  EXPECT_EQ(events[1].type, 14u);
  EXPECT_EQ(events[1].length, 4u);
  // The alert's payload holds 0x0A0B0C0D as four bytes, least significant first.
  EXPECT_EQ(events[1].payload, (std::vector<BYTE>{0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(lib_.unregisterForEvents(&port, &notifications), 0u);
  // Once the notification registration is gone, this state change must not reach the callback. The
  // count is checked only after the server has ended, which gives a late event time to show up.
  ASSERT_EQ(lib_.setJobCancelMode(1, 3), 0u);

  lib_.Uninitialize();
  EXPECT_TRUE(waitGone(server, 30000)) << "the last Uninitialize lets the server end";
  EXPECT_EQ(EventLog::instance().events().size(), 2u) << "nothing after unregistering";
  lib_.Uninitialize();   // one too many: nothing happens
}

// The first Initialize is held across the whole dead-server phase. Each later call is bracketed by
// its own Initialize and Uninitialize.
TEST_F(ClientLibraryTest, ServerKilledDuringAJobThenTheNextJobStartsANewServer) {
  ASSERT_TRUE(lib_.Initialize());   // the monitor's pin for the job
  ASSERT_TRUE(lib_.Initialize());   // the call's own binding
  DOC_INFO_1 doc{const_cast<char*>("page"), nullptr, nullptr};
  ASSERT_TRUE(lib_.startDocPort(1, "K31", 1, 1, reinterpret_cast<BYTE*>(&doc)));
  lib_.Uninitialize();
  const int first = onlyServer();
  ASSERT_GT(first, 0);
  // SIGKILL ends the server without any cleanup, so the client still holds a binding to a dead
  // process.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitGone(first, 30000));

  const BYTE data[4] = {1, 2, 3, 4};
  DWORD written = 99;
  ASSERT_TRUE(lib_.Initialize());
  // Calls on the dead binding fail with RPC_S_SERVER_UNAVAILABLE, and written is reset from 99 to
  // 0.
  EXPECT_FALSE(lib_.writePort(1, data, 4, &written));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(written, 0u);
  lib_.Uninitialize();
  ASSERT_TRUE(lib_.Initialize());
  EXPECT_FALSE(lib_.endDocPort(1));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  DWORD needed = 0, count = 0;
  // enumPorts reports the dead server as ERROR_BUSY rather than RPC_S_SERVER_UNAVAILABLE.
  EXPECT_FALSE(lib_.enumPorts(nullptr, 1, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(lib_.enumAll(&countDevices), RPC_S_SERVER_UNAVAILABLE);
  lib_.Uninitialize();
  lib_.Uninitialize();   // the job's pin goes: the binding ends

  // The next job binds again and gets a new server.
  ASSERT_TRUE(lib_.Initialize());
  // With every binding released, the next Initialize starts a new server process, so the job on
  // handle 1 succeeds under a different pid.
  ASSERT_TRUE(lib_.startDocPort(1, "K31", 2, 1, reinterpret_cast<BYTE*>(&doc)));
  ASSERT_TRUE(lib_.writePort(1, data, 4, &written));
  ASSERT_TRUE(lib_.endDocPort(1));
  const int second = onlyServer();
  EXPECT_NE(second, first);
  lib_.Uninitialize();
  EXPECT_TRUE(waitGone(second, 30000));
}

TEST_F(ClientLibraryTest, CallOverItsLimitReturnsBusyAndItsLateEndHarmsNothing) {
  ::setenv("QUL_TESTDEV_SAVE_MS", "1500", 1);      // the server's enumAll takes 1.5 s per device
  ::setenv("QUL_TARNCLIENT_CALL_MS", "300", 1);
  ASSERT_TRUE(lib_.Initialize());
  const int server = onlyServer();
  auto start = Clock::now();
  // Each enumeration gives up at the 300 ms limit, while the server needs 1.5 s per device. Both
  // calls together must stay under 2500 ms, below the 3 s that the server's enumAll takes for two
  // devices.
  EXPECT_EQ(lib_.enumAll(&countDevices), ERROR_BUSY);
  EXPECT_EQ(lib_.tarnEnumSpecificPort("IP_1", 0, &countDevices), ERROR_BUSY);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << "neither waited for the server";
  // Quick calls still work meanwhile.
  DWORD handle = 0;
  // A short call still gets an answer while the slow calls are running on the server.
  EXPECT_TRUE(lib_.openPort("Tarn_2", &handle));
  EXPECT_EQ(handle, 2u);
  // Unbinding while the late calls still run: they keep their own reference
  // to the component and finish into their own storage; then the server ends.
  lib_.Uninitialize();
  EXPECT_TRUE(waitGone(server, 30000));
}

// An installed file whose name is too short to carry an installation prefix
// cannot find its settings: it never binds.
TEST_F(ClientLibraryTest, LibraryWithoutAnInstallationPrefixDoesNotBind) {
  // The copy lives in the test's temp root; only its file name differs from the installed library.
  const auto shortName = root_.path() / "tc.so";
  std::filesystem::copy_file(testing_support::binDir() / "qnmotarnclient.so", shortName);
  ClientLibrary unnamed;
  ASSERT_TRUE(unnamed.load(shortName)) << lastLoadError();
  EXPECT_FALSE(unnamed.Initialize());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // No test server of this root is running, so Initialize failed before starting one.
  EXPECT_TRUE(serverProcesses("qnmotestsrv").empty()) << "no server was started";
}

}  // namespace
}  // namespace qul::clienttest
