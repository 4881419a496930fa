/*
 * Drives runServer and tarnsrvMain with registrars that stand in for COM, and checks the order of
 * the run's steps and what the run leaves behind. RecordingRegistrar logs each step by name. On
 * the first resume it starts a client thread that adds a device and posts the quit message, so the
 * loop ends the way it does when the last client leaves. The fixture destroys the object set after
 * each test, so every test starts with a fresh one.
 */
#include "server/app/server_run.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/settings/settings.h"
#include "platform/message/message.h"
#include "platform/registry/registry.h"
#include "server/app/localized_ids.h"
#include "server/app/tarnsrv_main.h"
#include "tests/support/temp_root.h"

namespace qul::app {

namespace {

// A device with a fixed port handle and MAC whose record text is exactly what the run is expected
// to persist for it.
class StoredDevice : public devices::InvalidDevice {
 public:
  StoredDevice(DWORD handle, std::string mac) : handle_(handle), mac_(std::move(mac)) {}
  DWORD portHandle() const override { return handle_; }
  std::string macText() const override { return mac_; }
  std::string recordText() const override { return "class=TarnDevice;macAddr=" + mac_ + ";"; }

 private:
  DWORD handle_;
  std::string mac_;
};

// Records the run's COM steps; on resume, a "client" thread adds a device
// and posts the quit message, as the component does when the last client leaves.
class RecordingRegistrar : public ClassObjectRegistrar {
 public:
  HRESULT initialize() override { return step("initialize", S_OK); }
  HRESULT registerSuspended() override { return step("registerSuspended", registerResult); }
  HRESULT resume() override {
    // Only the resume that follows registration starts the client; the resume that ends
    // unregistration follows revoke, so no second thread is made.
    if (calls.back() == "registerSuspended") {
      std::vector<DWORD> handles;
      // Devices present before resume can only be the ones loaded from the stored record, so the
      // test expects 1 here.
      devicesAtResume = ServerObjects::instance().deviceStore().listHandles(&handles);
      loopThreadAtResume = mainThreadId();
      // The device added here exists only at run time; finding its record in the settings
      // afterwards shows that the run saved devices while unregistering.
      client = std::thread([] {
        ServerObjects::instance().deviceStore().add(std::make_shared<StoredDevice>(10002, "00a0b0000002"));
        EXPECT_TRUE(postQuitToMainThread());
      });
    }
    return step("resume", S_OK);
  }
  void suspend() override { step("suspend", S_OK); }
  void revoke() override { step("revoke", S_OK); }
  void uninitialize() override { step("uninitialize", S_OK); }

  HRESULT step(const char* name, HRESULT hr) {
    calls.push_back(name);
    return hr;
  }

  HRESULT registerResult = S_OK;
  std::vector<std::string> calls;
  DWORD devicesAtResume = 0;
  DWORD loopThreadAtResume = 0;
  std::thread client;
};

struct ServerRun : ::testing::Test {
  testing_support::TempRoot root;
  // Destroys the singleton object set so the next test creates its own.
  ~ServerRun() override { ServerObjects::destroy(); }
};

}  // namespace

TEST_F(ServerRun, LoadsDevicesBeforeResumingRunsTheLoopUntilQuitAndSavesAtTheEnd) {
  ASSERT_TRUE(settings::writeString(devices::kDeviceStoreKey, "00a0b0000001", "class=TarnDevice;macAddr=00a0b0000001;",
                                    settings::SCOPE_SHARED));
  ServerObjects::instance().deviceClasses().registerClass(
      "TarnDevice", [](const std::string&) { return std::make_shared<StoredDevice>(10001, "00a0b0000001"); });
  RecordingRegistrar registrar;
  EXPECT_EQ(runServer(registrar), 0);
  // The client must be joined before the registrar that owns the std::thread is destroyed, or
  // std::terminate runs.
  registrar.client.join();
  EXPECT_EQ(registrar.calls, (std::vector<std::string>{"initialize", "registerSuspended", "resume", "suspend",
                                                       "revoke", "resume", "uninitialize"}));
  EXPECT_EQ(registrar.devicesAtResume, 1u);
  EXPECT_NE(registrar.loopThreadAtResume, 0u);
  EXPECT_FALSE(ServerObjects::exists());
  EXPECT_EQ(mainThreadId(), 0u);
  EXPECT_EQ(settings::readString(devices::kDeviceStoreKey, "00a0b0000002", settings::SCOPE_SHARED), "class=TarnDevice;macAddr=00a0b0000002;");
}

TEST_F(ServerRun, FailedClassRegistrationExitsWithItsLowWordWithoutALoop) {
  RecordingRegistrar registrar;
  registrar.registerResult = REGDB_E_CLASSNOTREG;
  // A failed registration exits with the low word of its HRESULT, so REGDB_E_CLASSNOTREG gives
  // 0x0154.
  EXPECT_EQ(runServer(registrar), 0x0154);
  // With no registration there is no resume, loop or suspend, yet revoke and uninitialize still
  // run.
  EXPECT_EQ(registrar.calls, (std::vector<std::string>{"initialize", "registerSuspended", "revoke", "uninitialize"}));
  EXPECT_FALSE(ServerObjects::exists());
  // No loop thread was recorded, so posting the quit has no target and fails.
  EXPECT_FALSE(postQuitToMainThread());
}

TEST_F(ServerRun, ObjectSetIsCreatedOnceForConcurrentFirstUsers) {
  std::vector<std::thread> users;
  std::vector<ServerObjects*> seen(4, nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&seen, i] { seen[i] = &ServerObjects::instance(); });
  }
  for (auto& t : users) t.join();
  for (ServerObjects* s : seen) EXPECT_EQ(s, seen[0]);
  // Handle 1 is not in the new store, so get returns the store's placeholder device.
  EXPECT_EQ(seen[0]->deviceStore().get(1), seen[0]->deviceStore().placeholder());
}

namespace {

// Ends the loop as soon as the class object is resumed.
class QuitOnResume : public ClassObjectRegistrar {
 public:
  // Resume is called again during unregistration; the flag keeps the quit from being posted a
  // second time.
  HRESULT resume() override {
    if (!resumed_) {
      resumed_ = true;
      EXPECT_TRUE(postQuitToMainThread());
    }
    return S_OK;
  }

 private:
  bool resumed_ = false;
};

}  // namespace

TEST_F(ServerRun, ProgramWithoutOptionsTakesItsIdentifiersFromTheRegistryAndRunsTheServer) {
  const std::string runtime = "Local\\qnmo\\Runtime";
  const std::string root = settings::kSettingsRoot;
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, root + runtime, "ServerCLSID",
                                "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, root + runtime, "ServerIID",
                                "{0C7F3A11-55E2-4B6D-8F21-9E3A1B2C4D50}"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, root + runtime, "EventSinkIID",
                                "{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D50}"), ERROR_SUCCESS);
  ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, root + runtime, "DefaultModelId", 0x04B80201), ERROR_SUCCESS);
  QuitOnResume registrar;
  // Any text without a mode option runs the server; the identifiers written above are what
  // localize reads.
  EXPECT_EQ(tarnsrvMain("/opt/quillon/qnmotarnsrv", "no options at all", registrar), 0);
  EXPECT_EQ(guidToString(localizedIds().serverClsid), "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D50}");
  EXPECT_EQ(guidToString(localizedIds().eventSinkIid), "{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D50}");
  EXPECT_FALSE(ServerObjects::exists());
}

TEST_F(ServerRun, ServerRefusesToStartWithoutItsIdentifiers) {
  QuitOnResume registrar;
  // Nothing is in the registry here, so localize fails and the program exits with 1 before the
  // object set is made.
  EXPECT_EQ(tarnsrvMain("/opt/quillon/qnmotarnsrv", "", registrar), 1);
  EXPECT_FALSE(ServerObjects::exists());
}

}  // namespace qul::app
