/*
 * Tests for PersistenceManager against the shared settings key. RecordDevice rebuilds itself from
 * record text and writes that text back, so a device can go from store to settings and back. The
 * fixture registers it with the factory under the class "TarnDevice" and offers helpers to write
 * and read raw records. The tests cover loading, saving, refusals and the cross-thread hold of the
 * persistence mutex.
 */
#include "server/devices/persistence_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "common/settings/settings.h"
#include "platform/sync/sync.h"
#include "tests/support/temp_root.h"

namespace qul::devices {

namespace {

// A device that lives entirely in its record text, the way the network device
// stores itself.
class RecordDevice : public InvalidDevice {
 public:
  // Only the macAddr, port and handle fields are read; the class field is ignored here, since the
  // factory has already picked this type by it.
  explicit RecordDevice(const std::string& record) {
    std::string value;
    settings::recordValue(record, "macAddr", &mac_);
    settings::recordValue(record, "port", &port_);
    // Without a handle field the handle stays 0; a non-numeric value makes std::stoul throw.
    if (settings::recordValue(record, "handle", &value)) handle_ = static_cast<DWORD>(std::stoul(value));
  }
  DWORD portHandle() const override { return handle_; }
  std::string portName() const override { return port_; }
  std::string macText() const override { return mac_; }
  std::string getClassName() const override { return "TarnDevice"; }
  std::string recordText() const override {
    // The class is always written, so a record saved from a device built without one still loads
    // back through the factory.
    return "class=TarnDevice;macAddr=" + mac_ + ";port=" + port_ + ";handle=" + std::to_string(handle_) + ";";
  }

 private:
  DWORD handle_ = 0;
  std::string mac_;
  std::string port_;
};

struct Persistence : ::testing::Test {
  // Declared first, so it is constructed before and destroyed after the store, factory and
  // manager.
  testing_support::TempRoot root;
  DeviceStore store;
  DeviceClassTable factory;
  PersistenceManager persistence{store, factory};

  Persistence() {
    // Only this class is known to the factory, so a record of any other class yields no device.
    factory.registerClass("TarnDevice", [](const std::string& r) { return std::make_shared<RecordDevice>(r); });
  }
  static void storeRecord(const std::string& name, const std::string& record) {
    ASSERT_TRUE(settings::writeString(kDeviceStoreKey, name, record, settings::SCOPE_SHARED));
  }
  static std::string storedRecord(const std::string& name) {
    return settings::readString(kDeviceStoreKey, name, settings::SCOPE_SHARED);
  }
};

}  // namespace

TEST_F(Persistence, LoadsKnownClassesAndLeavesOtherRecordsStored) {
  storeRecord("00a0b0000001", "class=TarnDevice;macAddr=00a0b0000001;port=K31_000001;handle=10001;");
  storeRecord("00a0b0000002", "class=TarnDevice;macAddr=00a0b0000002;port=K31_000002;handle=10002;");
  storeRecord("00a0b0000003", "class=OtherDevice;macAddr=00a0b0000003;handle=10003;");
  storeRecord("00a0b0000004", "");
  // Two of the four records load. The third has an unknown class, and the fourth is empty, which
  // loadDevices skips before asking the factory.
  EXPECT_EQ(persistence.loadDevices(), 2u);
  std::vector<DWORD> handles;
  EXPECT_EQ(store.listHandles(&handles), 2u);
  EXPECT_EQ(handles, (std::vector<DWORD>{10001, 10002}));
  EXPECT_EQ(store.get(10002)->portName(), "K31_000002");
  // An unknown class neither becomes a device nor loses its record.
  EXPECT_EQ(storedRecord("00a0b0000003"), "class=OtherDevice;macAddr=00a0b0000003;handle=10003;");
}

TEST_F(Persistence, SaveAllWritesEveryDeviceUnderItsHardwareAddressAndLoadsBack) {
  // These records have no class field; saving adds it through recordText.
  store.add(std::make_shared<RecordDevice>("macAddr=00a0b0000009;port=P9;handle=10009;"));
  store.add(std::make_shared<RecordDevice>("macAddr=00a0b000000a;port=PA;handle=10010;"));
  persistence.saveAllDevices();
  EXPECT_EQ(storedRecord("00a0b0000009"), "class=TarnDevice;macAddr=00a0b0000009;port=P9;handle=10009;");
  DeviceStore fresh;
  // A second store filled through the same factory shows that the saved records are complete
  // enough to rebuild the devices.
  PersistenceManager reload(fresh, factory);
  EXPECT_EQ(reload.loadDevices(), 2u);
  EXPECT_EQ(fresh.get(10010)->portName(), "PA");
}

TEST_F(Persistence, NothingIsSavedForUnknownPortsOrDevicesWithoutHardwareAddress) {
  store.add(std::make_shared<RecordDevice>("macAddr=;port=P;handle=5;"));
  // Handle 5 has a device but an empty address; handle 6 is unknown and resolves to the
  // placeholder.
  EXPECT_FALSE(persistence.saveDevice(5));
  EXPECT_FALSE(persistence.saveDevice(6));
  // Neither refusal may leave a value behind in the key.
  EXPECT_TRUE(settings::valueNames(kDeviceStoreKey, settings::SCOPE_SHARED).empty());
}

TEST_F(Persistence, MutexIsHeldUntilReleasedAndThenFreeForOthers) {
  HANDLE held = PersistenceManager::takeMutex();
  ASSERT_NE(held, nullptr);
  std::promise<void> otherGotIt;
  std::future<void> done = otherGotIt.get_future();
  std::thread other([&] {
    // This call is expected to block while the main thread holds the mutex.
    HANDLE mine = PersistenceManager::takeMutex();
    otherGotIt.set_value();
    PersistenceManager::releaseMutex(mine);
  });
  // 50 ms without a signal shows that the other thread is still waiting for the mutex.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  PersistenceManager::releaseMutex(held);
  // Once the mutex is released, the other thread must get it; the long limit only keeps a hang
  // from lasting forever.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  other.join();
  // releaseMutex returns at once on null.
  PersistenceManager::releaseMutex(nullptr);   // closing nothing is harmless
}

}  // namespace qul::devices
