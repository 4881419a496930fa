/*
 * Tests for the device store and the InvalidDevice placeholder it hands out. NamedDevice stands in
 * for a real device: it carries a handle and a name, answers openPort with 0 where the placeholder
 * answers ERROR_INVALID_HANDLE, and counts its own destruction in a shared atomic. The tests use
 * that counter to check when the store lets go of a device, both on replacement or removal and
 * while callers still hold it, including from several threads at once.
 */
#include "server/devices/device_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_root.h"

namespace qul::devices {

namespace {

// A device with a name and handle that reports its own destruction.
class NamedDevice : public InvalidDevice {
 public:
  // `destroyed` may be null, in which case destruction is not counted; the tests that check
  // lifetimes all pass one counter shared by every device they create.
  NamedDevice(DWORD handle, std::string name, std::atomic<int>* destroyed = nullptr)
      : handle_(handle), name_(std::move(name)), destroyed_(destroyed) {}
  ~NamedDevice() override {
    // The counter is atomic because the concurrent test destroys devices on the writer and reader
    // threads alike.
    if (destroyed_) ++*destroyed_;
  }
  DWORD portHandle() const override { return handle_; }
  std::string portName() const override { return name_; }
  // Returning 0 lets a test tell a real device from the placeholder, which answers
  // ERROR_INVALID_HANDLE.
  DWORD openPort() override { return 0; }

 private:
  DWORD handle_;
  std::string name_;
  std::atomic<int>* destroyed_;
};

}  // namespace

TEST(InvalidDevice, AnswersEveryOperationWithItsFixedCode) {
  InvalidDevice d;
  DWORD n = 99;
  BYTE buf[4] = {};
  EXPECT_EQ(d.describe(), "Invalid device");
  // The handle is read once before the setters run and once after; the setters must leave it, and
  // every text, unchanged.
  EXPECT_EQ(d.portHandle(), 6u);
  d.setPortHandle(12);
  d.setPortName("x");
  d.setAddressText("1.2.3.4");
  d.setMacText("00aabbccddee");
  EXPECT_EQ(d.portHandle(), 6u);
  EXPECT_EQ(d.portName(), "");
  EXPECT_EQ(d.addressText(), "");
  EXPECT_EQ(d.macText(), "");
  for (DWORD rc : {d.openPort(), d.startPrint(), d.closePort(), d.stopPrint(), d.write(buf, 4, &n),
                   d.flushWriteBehind()}) {
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
  }
  for (DWORD rc : {d.getPayload(buf, 4, &n), d.exchangeNPAData(buf, 4, buf, &n), d.setIPAddress("a", "b"),
                   d.resetFactoryDefaults("a"), d.pingAdapter(0), d.registerForEvents(1), d.unRegisterForEvents(1),
                   d.setTEOJMode(1, 1), d.setJobControlMode(1), d.setJobCancelMode(0), d.modelNumber()}) {
    EXPECT_EQ(rc, ERROR_NOT_SUPPORTED);
  }
  // OR-ing the three values is 0 only when each of them is 0.
  EXPECT_EQ(d.numericAddress() | d.broadcast() | d.network(), 0u);
  EXPECT_EQ(d.recordText(), "class=InvalidDevice");
  EXPECT_EQ(d.getClassName(), "InvalidDevice");
  EXPECT_EQ(d.modelName(), "ERROR_NOT_SUPPORTED");
  EXPECT_FALSE(d.isOpen());
  // Unlike the other operations, writePrintData is expected to report 0 here.
  EXPECT_EQ(d.writePrintData(buf, 4, &n), 0u);
}

TEST(DeviceStore, EmptyStoreHandsOutThePlaceholder) {
  testing_support::TempRoot root;
  DeviceStore store;
  auto d = store.get(0);
  ASSERT_EQ(d, store.placeholder());
  EXPECT_EQ(d->openPort(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(d->modelNumber(), ERROR_NOT_SUPPORTED);
  // The vector is filled beforehand so the check shows that listHandles replaces its contents
  // rather than appending to them.
  std::vector<DWORD> handles = {1, 2};
  EXPECT_EQ(store.listHandles(&handles), 0u);
  EXPECT_TRUE(handles.empty());
  // A non-zero start value shows that a failed lookup still resets the handle to 0.
  DWORD handle = 77;
  EXPECT_FALSE(store.getPortHandle("", &handle));
  EXPECT_EQ(handle, 0u);
  store.remove(5);   // unknown handle: nothing happens
  // Adding null must leave the store empty, so the count below stays 0.
  store.add(nullptr);
  EXPECT_EQ(store.listHandles(&handles), 0u);
}

TEST(DeviceStore, AddingUnderAnExistingHandleDropsTheFirstDevice) {
  testing_support::TempRoot root;
  std::atomic<int> destroyed{0};
  DeviceStore store;
  store.add(std::make_shared<NamedDevice>(10005, "first", &destroyed));
  store.add(std::make_shared<NamedDevice>(10005, "second", &destroyed));
  // The second add under 10005 drops the first device, and since the store held its only reference
  // it is destroyed at once.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(store.get(10005)->portName(), "second");
  store.remove(10005);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(store.get(10005), store.placeholder());
}

TEST(DeviceStore, DeviceReplacedOrRemovedWhileInUseLivesUntilItsUserIsDone) {
  testing_support::TempRoot root;
  std::atomic<int> destroyed{0};
  DeviceStore store;
  store.add(std::make_shared<NamedDevice>(1, "old", &destroyed));
  store.add(std::make_shared<NamedDevice>(2, "gone", &destroyed));
  // These references keep both devices alive through the replacement of handle 1 and the removal
  // of handle 2 below.
  std::shared_ptr<Device> user1 = store.get(1);
  std::shared_ptr<Device> user2 = store.get(2);
  store.add(std::make_shared<NamedDevice>(1, "new", &destroyed));
  store.remove(2);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(user1->portName(), "old");
  // An answer of 0 shows that user2 still holds the NamedDevice and not the placeholder.
  EXPECT_EQ(user2->openPort(), 0u);
  EXPECT_EQ(store.get(1)->portName(), "new");
  user1.reset();
  user2.reset();
  // Only "old" and "gone" are destroyed; "new" is still in the store and is not counted.
  EXPECT_EQ(destroyed, 2);
}

TEST(DeviceStore, PortNamesMatchExactlyAndTheHighestHandleWins) {
  testing_support::TempRoot root;
  DeviceStore store;
  store.add(std::make_shared<NamedDevice>(30, "K31_A1B2C3"));
  // Handles are added out of order (30, 10, 20), and two of them share the name "dup".
  store.add(std::make_shared<NamedDevice>(10, "dup"));
  store.add(std::make_shared<NamedDevice>(20, "dup"));
  DWORD handle = 0;
  EXPECT_TRUE(store.getPortHandle("K31_A1B2C3", &handle));
  EXPECT_EQ(handle, 30u);
  // The lookup fails because case differs, and the handle that held 30 is reset to 0.
  EXPECT_FALSE(store.getPortHandle("k31_a1b2c3", &handle));
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(store.getPortHandle("dup", &handle));
  EXPECT_EQ(handle, 20u);
  std::vector<DWORD> handles;
  EXPECT_EQ(store.listHandles(&handles), 3u);
  // The order is ascending by handle, not the order of insertion.
  EXPECT_EQ(handles, (std::vector<DWORD>{10, 20, 30}));
}

// Callers keep using devices that another thread replaces and removes; the
// sanitizer build turns any use of a freed device into a failure.
TEST(DeviceStore, ConcurrentReplacementKeepsDevicesValidForTheirUsers) {
  testing_support::TempRoot root;
  DeviceStore store;
  std::atomic<bool> stop{false};
  std::atomic<int> destroyed{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // 2000 devices go under handle 7; a later add replaces the one before it, and every third
      // iteration (i = 0, 3, ..., 1998) removes it, so readers see both real devices and the
      // placeholder.
      store.add(std::make_shared<NamedDevice>(7, "port" + std::to_string(i), &destroyed));
      if (i % 3 == 0) store.remove(7);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_ptr<Device> d = store.get(7);
        std::string name = d->portName();
        // An empty name means the reader got the placeholder between a remove and the next add;
        // any other name must be one the writer made.
        EXPECT_TRUE(name.empty() || name.rfind("port", 0) == 0);
        std::vector<DWORD> handles;
        store.listHandles(&handles);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // This drops the last device. The readers have been joined, so no reference remains, and all
  // 2000 devices have been destroyed.
  store.remove(7);
  EXPECT_EQ(destroyed, 2000);
}

}  // namespace qul::devices
