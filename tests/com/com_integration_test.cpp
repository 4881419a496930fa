// The server program started by its clients: activation by class id, every
// method of the component across processes, events to several client
// processes, many threads on one connection, refused peers, and a client that
// comes while the server is ending.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/internal.h"
#include "platform/com/rpc.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/com/installation.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"

namespace qul::comtest {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kDevices = {
    "class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;",
    "class=TestDevice;ip=127.0.0.22;macAddr=0010f0000002;port=Tarn_2;handle=2;ModelNumber=79168001;",
};

using testing_support::readFile;

class ComIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    install((testing_support::binDir() / "qnmotestsrv").string(), kDevices);
    useProxies();
  }
  ITarnComponent* activate() {
    ITarnComponent* c = nullptr;
    HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, kServerIid, reinterpret_cast<void**>(&c));
    EXPECT_EQ(hr, S_OK);
    return c;
  }
  // Releases the component and waits for its server to end.
  void releaseAndWaitGone(ITarnComponent* c) {
    DWORD pid = CoGetServerProcessId(c);
    ASSERT_NE(pid, 0u);
    c->Release();
    ASSERT_TRUE(waitProcessGone(pid, 30000)) << "the server did not end";
  }
  HANDLE startSinkClient(const std::string& name, DWORD port) {
    std::string program = (testing_support::binDir() / "tarn_sink_client").string();
    STARTUPINFO si;
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(CreateProcess(program.c_str(), "\"" + program + "\" \"" + name + "\" " + std::to_string(port), 0,
                              nullptr, &si, &pi));
    if (pi.hThread) CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  std::vector<std::string> sinkClientEvents(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(hostroot::runDir() / (name + ".events")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempRoot root_;
};

TEST_F(ComIntegration, ClientStartsTheServerCallsEverythingAndTheServerEndsAndSaves) {
  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  const DWORD pid = CoGetServerProcessId(c);
  EXPECT_NE(pid, static_cast<DWORD>(::getpid()));

  DWORD rc = 99, handle = 0, needed = 0, count = 0, found = 0, written = 0, model = 0;
  char* text = nullptr;
  // Ports by name, exact.
  EXPECT_EQ(c->openPortEx(0, 0, 0, &handle, 0), S_OK);
  EXPECT_EQ(c->openPort(&rc, "Tarn_2", &handle), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(handle, 2u);
  EXPECT_EQ(c->openPort(&rc, "tarn_2", &handle), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  EXPECT_EQ(c->closePort(0, 0), S_OK);
  // Spooler listing: too small, then large enough.
  BYTE buf[256];
  EXPECT_EQ(c->enumTarnPorts(&rc, 1, "", 1, 10, buf, &needed, &count), S_OK);
  EXPECT_EQ(rc, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 5u + 5u + 4u + 6u);   // "IP_1" and "Tarn_2" with NUL and pointer
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(c->enumTarnPorts(&rc, 1, "", 2, sizeof buf, buf, &needed, &count), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(count, 2u);
  const char level2[] = "IP_1\0Quillon K31 Port Monitor\0Quillon K31 Printer Port\0\x03";
  EXPECT_EQ(std::memcmp(buf, level2, sizeof level2), 0);
  // A job from an application.
  EXPECT_EQ(c->startDocPort(&rc, 1, "FromApplication", 0, 2, "page", 0, 0), S_OK);
  EXPECT_EQ(rc, 0u);
  std::vector<BYTE> data(100000, 0x1B);
  EXPECT_EQ(c->writePort(&rc, 1, static_cast<DWORD>(data.size()), data.data(), &written), S_OK);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(c->endDocPort(&rc, 1, 0), S_OK);
  EXPECT_EQ(rc, 0u);
  // Modes, passed on unchanged.
  EXPECT_EQ(c->setTrueEndOfJobMode(1, 1000, 45000), S_OK);
  EXPECT_EQ(c->setJobCancelMode(7, 1), 50) << "unknown port: the placeholder's code";
  EXPECT_EQ(c->setJobControlMode(7, 1), 50);
  // Events of this client only.
  Sink sink;
  DWORD id = 0;
  EXPECT_EQ(c->Advise(kSinkIid, &sink, 1, 1, &id), S_OK);
  EXPECT_EQ(c->Unadvise(1, 1, id), S_OK);
  // Listings as task-allocated texts.
  ASSERT_EQ(c->enumAll(&text), S_OK);
  EXPECT_NE(std::string(text).find("port=IP_1;"), std::string::npos);
  EXPECT_EQ(std::string(text).back(), '\n');
  CoTaskMemFree(text);
  ASSERT_EQ(c->tarnEnumSpecificPort("ip_1", &text, &found), S_OK);
  EXPECT_EQ(found, 1u);
  EXPECT_NE(std::string(text).find("macAddr=0010f0000001"), std::string::npos);
  CoTaskMemFree(text);
  ASSERT_EQ(c->tarnEnumSpecificPort("none", &text, &found), S_OK);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(text, nullptr);
  // Device data: too small, then large enough.
  EXPECT_EQ(c->tarnQueryCache(1, 3, buf, &needed), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 7u);
  EXPECT_EQ(c->tarnQueryCache(1, sizeof buf, buf, &needed), S_OK);
  EXPECT_EQ(std::memcmp(buf, "PAYLOAD", 7), 0);
  const BYTE request[3] = {1, 2, 3};
  DWORD size = 2;
  EXPECT_EQ(c->exchangeNPAData(1, request, 3, buf, &size), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 3u);
  size = sizeof buf;
  EXPECT_EQ(c->exchangeNPAData(1, request, 3, buf, &size), S_OK);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(c->resetFactoryDefaults(1), static_cast<HRESULT>(0x80070032));
  EXPECT_EQ(c->setAdapterIpAddress(2, "0010f0000002", "127.0.0.99"), S_OK);
  EXPECT_NE(storedRecord("0010f0000002").find("ip=127.0.0.99;"), std::string::npos) << "saved at once";
  EXPECT_EQ(c->pingAdapter(1), S_OK);
  EXPECT_EQ(c->captureDevice(1, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(c->releaseDevice(9, &rc), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  // The subnet list.
  EXPECT_EQ(c->setDiscoverySubnetIpList("127.1.0.0;0.0.0.0;127.2.0.0;", 0), S_OK);
  ASSERT_EQ(c->getDiscoverySubnetIpList(&text, &count), S_OK);
  EXPECT_STREQ(text, "127.1.0.0;127.2.0.0;");
  EXPECT_EQ(count, 2u);
  CoTaskMemFree(text);
  EXPECT_EQ(c->tarnFlushMWOBuffer(1), S_OK);
  EXPECT_EQ(c->getPortModelId(1, &model), S_OK);
  EXPECT_EQ(model, kModel);
  DWORD refreshRc = 99;
  EXPECT_EQ(c->fullRefresh(&refreshRc, 0), S_OK);
  EXPECT_EQ(refreshRc, 0u);
  EXPECT_EQ(c->deletePort("Tarn_2"), S_OK);
  EXPECT_EQ(c->openPort(&rc, "Tarn_2", &handle), S_OK);
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);

  // The server ends by itself once its last client is gone (waited for, with a generous bound).
  releaseAndWaitGone(c);
  // Saved at the end: what the run changed on the device is in its record.
  const std::string saved = storedRecord("0010f0000001");
  EXPECT_NE(saved.find("teojInterval=1000;teojTimeout=45000;jobs=1;bytes=100000;"), std::string::npos) << saved;
  EXPECT_NE(storedRecord("0010f0000002"), "") << "a deleted port's record is left in place";
  EXPECT_TRUE(std::filesystem::exists(hostroot::runDir() / "com")) << "sockets live in run/com";
  EXPECT_EQ(std::filesystem::status(hostroot::runDir() / "com").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// A server started by a client keeps none of the client's descriptors: a
// client whose output is a pipe (a shell's $(...), cupsd reading a backend)
// would otherwise wait on the server for its end of file.
TEST_F(ComIntegration, TheStartedServerHoldsNoneOfTheClientsDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by anything started without care
  struct stat own{};
  ASSERT_EQ(::fstat(fds[1], &own), 0);
  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  const DWORD pid = CoGetServerProcessId(c);
  ASSERT_NE(pid, 0u);
  const std::string pipeName = "pipe:[" + std::to_string(own.st_ino) + "]";
  int held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == pipeName) ++held;
  }
  EXPECT_EQ(held, 0) << "the server holds the client's pipe";
  releaseAndWaitGone(c);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ComIntegration, EventsReachEveryClientProcessUntilItUnadvises) {
  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  Sink mine;
  DWORD id = 0;
  ASSERT_EQ(c->Advise(kSinkIid, &mine, 1, 1, &id), S_OK);
  ASSERT_EQ(c->Advise(kSinkIid, &mine, 1, 14, &id), S_OK);

  HANDLE bReady = CreateEvent(true, false, "B ready");
  HANDLE bGot = CreateEvent(true, false, "B got");
  HANDLE bUnadvise = CreateEvent(true, false, "B unadvise");
  HANDLE bUnadvised = CreateEvent(true, false, "B unadvised");
  HANDLE bExit = CreateEvent(true, false, "B exit");
  HANDLE cReady = CreateEvent(true, false, "C ready");
  HANDLE cGot = CreateEvent(true, false, "C got");
  HANDLE b = startSinkClient("B", 1);
  HANDLE killed = startSinkClient("C", 1);
  ASSERT_EQ(WaitForSingleObject(bReady, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(cReady, 60000), WAIT_OBJECT_0);

  // A notification: both processes get the serialised bytes.
  ASSERT_EQ(c->setJobCancelMode(1, 2), 0);
  ASSERT_TRUE(mine.waitFor(1, 20000));
  ASSERT_EQ(WaitForSingleObject(bGot, 20000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(cGot, 20000), WAIT_OBJECT_0);
  const std::string notification = "010000000100000002000000" "00000000";
  EXPECT_EQ(hex(mine.events()[0]), notification);
  EXPECT_EQ(sinkClientEvents("B"), std::vector<std::string>{notification});

  // C dies without Unadvise: the others go on getting their events.
  ASSERT_TRUE(TerminateProcess(killed, 9));
  ASSERT_EQ(WaitForSingleObject(killed, 20000), WAIT_OBJECT_0);
  ResetEvent(bGot);
  ASSERT_EQ(c->setJobControlMode(1, 0x0A0B0C0D), 0);
  ASSERT_TRUE(mine.waitFor(2, 20000));
  ASSERT_EQ(WaitForSingleObject(bGot, 20000), WAIT_OBJECT_0);
  const std::string alert = "010000000e00000004000000" "0d0c0b0a" "00000000";
  EXPECT_EQ(hex(mine.events()[1]), alert);
  EXPECT_EQ(sinkClientEvents("B"), (std::vector<std::string>{notification, alert}));

  // After B's Unadvise nothing more reaches B.
  SetEvent(bUnadvise);
  ASSERT_EQ(WaitForSingleObject(bUnadvised, 20000), WAIT_OBJECT_0);
  ASSERT_EQ(c->setJobCancelMode(1, 3), 0);
  ASSERT_TRUE(mine.waitFor(3, 20000));
  SetEvent(bExit);
  ASSERT_EQ(WaitForSingleObject(b, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(b, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(sinkClientEvents("B").size(), 2u);
  EXPECT_EQ(sinkClientEvents("C"), std::vector<std::string>{notification});

  EXPECT_EQ(c->Unadvise(1, 1, id), S_OK);
  EXPECT_TRUE(mine.waitReleased(10000)) << "the server still holds our sink: " << mine.references();
  releaseAndWaitGone(c);
  for (HANDLE h : {bReady, bGot, bUnadvise, bUnadvised, bExit, cReady, cGot, b, killed}) CloseHandle(h);
}

// Installed as the installation installs it: the proxy/stub library in the
// system directory, registered by regsvr32; a client without built-in
// proxies finds them through the registry.
TEST_F(ComIntegration, ClientUsesTheProxyStubLibraryRegisteredByRegSvr32) {
  const auto installed = hostroot::systemDir() / "qnmotarnps.so";
  std::filesystem::copy_file(testing_support::binDir() / "qnmotarnps.so", installed);
  auto regsvr32 = [&](const std::string& args) {
    std::string program = (testing_support::binDir() / "regsvr32").string();
    STARTUPINFO si;
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(CreateProcess(program.c_str(), "\"" + program + "\" " + args, 0, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  };
  ASSERT_EQ(regsvr32("/s \"" + installed.string() + "\""), 0u);
  std::string named;
  ASSERT_EQ(registry::getString(HKEY_CLASSES_ROOT, "Interface\\" + guidToString(kSinkIid), "", &named), ERROR_SUCCESS);
  EXPECT_EQ(named, "ITarnEventSink");

  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  HANDLE ready = CreateEvent(true, false, "R ready");
  HANDLE got = CreateEvent(true, false, "R got");
  HANDLE unadvise = CreateEvent(true, false, "R unadvise");
  HANDLE unadvised = CreateEvent(true, false, "R unadvised");
  HANDLE exitNow = CreateEvent(true, false, "R exit");
  ::setenv("QUL_SINK_CLIENT_REGISTRY", "1", 1);
  HANDLE client = startSinkClient("R", 2);
  ::unsetenv("QUL_SINK_CLIENT_REGISTRY");
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  ASSERT_EQ(c->setJobCancelMode(2, 5), 0);
  ASSERT_EQ(WaitForSingleObject(got, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(sinkClientEvents("R"), std::vector<std::string>{"02000000010000000500000000000000"});
  SetEvent(unadvise);
  ASSERT_EQ(WaitForSingleObject(unadvised, 20000), WAIT_OBJECT_0);
  SetEvent(exitNow);
  ASSERT_EQ(WaitForSingleObject(client, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(client, &code);
  EXPECT_EQ(code, 0u);
  releaseAndWaitGone(c);

  EXPECT_EQ(regsvr32("/s /u \"" + installed.string() + "\""), 0u);
  EXPECT_FALSE(registry::keyExists(HKEY_CLASSES_ROOT, "Interface\\" + guidToString(kServerIid)));
  for (HANDLE h : {ready, got, unadvise, unadvised, exitNow, client}) CloseHandle(h);
}

TEST_F(ComIntegration, SixteenThreadsTwoThousandCallsEach) {
  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  std::atomic<int> failures{0};
  std::atomic<long long> slowestUs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const char* name = t % 2 ? "IP_1" : "Tarn_2";
      const DWORD expected = t % 2 ? 1 : 2;
      for (int i = 0; i < 2000; ++i) {
        DWORD rc = 99, handle = 0;
        auto start = Clock::now();
        HRESULT hr = c->openPort(&rc, name, &handle);
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long long prev = slowestUs.load();
        while (us > prev && !slowestUs.compare_exchange_weak(prev, us)) {
        }
        if (hr != S_OK || rc != 0 || handle != expected) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(slowestUs.load(), 30'000'000) << "every reply came within the bound";
  releaseAndWaitGone(c);
}

// Raw connections to the running server: bad frames end only their own
// connection; a peer of another user is refused.
TEST_F(ComIntegration, BadFramesAndForeignPeersDoNotDisturbTheServer) {
  ITarnComponent* c = activate();
  ASSERT_NE(c, nullptr);
  const std::string path = com::socketPath(kClsid);
  auto connectRaw = [&]() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  const BYTE garbage[16] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    int fd = connectRaw();
    ASSERT_EQ(::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL), 16);
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "the server ends that connection";
    ::close(fd);
    DWORD rc = 99, handle = 0;
    EXPECT_EQ(c->openPort(&rc, "IP_1", &handle), S_OK);
    EXPECT_EQ(rc, 0u);
  }
  EXPECT_NE(readFile(hostroot::runDir() / "com.log").find("oversized frame"), std::string::npos);

  // A peer whose user id is not the server's: as root, a child takes another
  // effective user id but keeps the right to reach the socket folder.
  pid_t child = ::fork();
  if (child == 0) {
    // Capabilities stay as they are across the change (SECBIT_NO_SETUID_FIXUP).
    if (::prctl(PR_SET_SECUREBITS, 1 << 2) != 0 || ::setresuid(0, 65534, 0) != 0) ::_exit(77);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(78);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ::_exit(::recv(fd, &b, 1, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
    GTEST_LOG_(INFO) << "cannot act as another user here; the refusal is covered by the unit test";
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer's connection is closed at once";
    EXPECT_NE(readFile(hostroot::runDir() / "com.log").find("uid 65534: not the server's user"), std::string::npos);
  }
  DWORD rc = 99, handle = 0;
  EXPECT_EQ(c->openPort(&rc, "IP_1", &handle), S_OK);
  releaseAndWaitGone(c);
}

TEST_F(ComIntegration, ClientArrivingWhileTheServerEndsGetsAWorkingComponent) {
  ::setenv("QUL_TESTDEV_SAVE_MS", "150", 1);   // the ending server saves slowly
  for (int round = 0; round < 3; ++round) {
    ITarnComponent* first = activate();
    ASSERT_NE(first, nullptr);
    const DWORD firstPid = CoGetServerProcessId(first);
    first->Release();   // the server starts to end
    ITarnComponent* second = activate();
    ASSERT_NE(second, nullptr) << round;
    DWORD rc = 99, handle = 0;
    EXPECT_EQ(second->openPort(&rc, "IP_1", &handle), S_OK) << round;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(handle, 1u);
    EXPECT_TRUE(waitProcessGone(firstPid, 30000) || CoGetServerProcessId(second) == firstPid);
    releaseAndWaitGone(second);
  }
  ::unsetenv("QUL_TESTDEV_SAVE_MS");
}

// Several client processes bind, call once and let go in a loop, so the
// server often ends just as a client arrives: every activation must reach a
// server that serves the call that follows.
TEST_F(ComIntegration, ClientsComingAndGoingAlwaysReachAServerThatServes) {
  // Few enough clients that the server often ends between them, enough
  // rounds that an arrival in the ending server's last moments is likely.
  constexpr int kClients = 4;
  const std::string rounds = "150";
  const std::string program = (testing_support::binDir() / "tarn_churn_client").string();
  std::vector<HANDLE> clients;
  for (int i = 0; i < kClients; ++i) {
    STARTUPINFO si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcess(program.c_str(), "\"" + program + "\" " + rounds, 0, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    clients.push_back(pi.hProcess);
  }
  for (HANDLE client : clients) {
    ASSERT_EQ(WaitForSingleObject(client, 300000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(client, &code);
    EXPECT_EQ(code, 0u) << "a round failed (its output says which)";
    CloseHandle(client);
  }
}

}  // namespace
}  // namespace qul::comtest
