#include "server/events/event_manager.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/doubles/fake_device.h"
#include "tests/support/temp_root.h"

namespace qul::events {
namespace {

using doubles::FakeDevice;

TEST(Event, Serialisation) {
  BYTE buf[32];
  DWORD needed = 0;
  Event n = Event::notification(3, 2);
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(n.serialize(buf, sizeof buf, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 16u);
  const BYTE expected[16] = {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expected, 16), 0);

  const BYTE data[3] = {0xA, 0xB, 0xC};
  Event a = Event::alert(0x01020304, 14, data, 3);
  EXPECT_EQ(a.serialize(buf, 18, &needed), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 19u);
  ASSERT_EQ(a.serialize(buf, 19, &needed), ERROR_SUCCESS);
  const BYTE alert[19] = {4, 3, 2, 1, 14, 0, 0, 0, 3, 0, 0, 0, 0xA, 0xB, 0xC, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, alert, 19), 0);
}

class Recipient : public EventsComponent {
 public:
  void sendEvent(DWORD clientId, const Event& e) override {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(clientId, e.type(), e.portHandle());
  }
  std::vector<std::tuple<DWORD, DWORD, DWORD>> take() {
    std::lock_guard<std::mutex> g(m);
    auto out = got;
    got.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex m;
  std::vector<std::tuple<DWORD, DWORD, DWORD>> got;
};

class EventManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<FakeDevice>(3, "IP_3");
    store_.add(device_);
  }
  testing_support::TempRoot root_;
  devices::DeviceStore store_;
  std::shared_ptr<FakeDevice> device_;
  EventManager events_{store_};
  Recipient to_;
};

TEST_F(EventManagerTest, FirstRegistrationSwitchesReportingOnAndLastOff) {
  EXPECT_EQ(events_.registerForEvents(nullptr, 3, 1, 1), E_POINTER);
  EXPECT_TRUE(device_->calls().empty());
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 1), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 1), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 8, 1), S_OK);
  EXPECT_EQ(device_->calls(), (std::vector<std::string>{"registerForEvents 1"}));
  device_->clearCalls();
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 14), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 8, 14), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 4), S_OK);   // other kinds are ignored
  EXPECT_EQ(device_->calls(), (std::vector<std::string>{"openPort", "registerForEvents 14"}));
  device_->clearCalls();

  EXPECT_EQ(events_.unregisterForEvents(3, 99, 1), 0u);   // never registered
  EXPECT_EQ(events_.unregisterForEvents(4, 7, 1), 0u);    // port without registrations
  EXPECT_EQ(events_.unregisterForEvents(3, 7, 1), 0u);
  EXPECT_TRUE(device_->calls().empty()) << "client 8 is still registered";
  EXPECT_EQ(events_.unregisterForEvents(3, 8, 1), 0u);
  EXPECT_EQ(events_.unregisterForEvents(3, 7, 14), 0u);
  EXPECT_EQ(events_.unregisterForEvents(3, 8, 14), 0u);
  EXPECT_EQ(device_->calls(), (std::vector<std::string>{"unRegisterForEvents 1", "unRegisterForEvents 14", "closePort"}));
}

TEST_F(EventManagerTest, AlertsAreNotSwitchedOnWhenTheDeviceCannotOpen) {
  device_->openResult = ERROR_INVALID_HANDLE;
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 14), S_OK);
  EXPECT_EQ(device_->calls(), (std::vector<std::string>{"openPort"}));
}

TEST_F(EventManagerTest, EventsReachEveryClientOfTheirKindAndPort) {
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 7, 1), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 8, 1), S_OK);
  ASSERT_EQ(events_.registerForEvents(&to_, 3, 9, 14), S_OK);
  const BYTE data[2] = {1, 2};
  struct Case {
    Event event;
    std::vector<std::tuple<DWORD, DWORD, DWORD>> delivered;
  } cases[] = {
      {Event::notification(3, 2), {{7, 1, 3}, {8, 1, 3}}},
      {Event::alert(3, 14, data, 2), {{9, 14, 3}}},
      {Event::alert(3, 8, data, 2), {{9, 8, 3}}},          // every alert type goes to the alert clients
      {Event::notification(4, 2), {}},                     // nobody registered for port 4
      {Event::alert(3, 5, data, 2), {}},                   // not an event type
  };
  for (auto& k : cases) {
    events_.postEvent(k.event);
    ASSERT_TRUE(events_.waitIdle(20000));
    EXPECT_EQ(to_.take(), k.delivered) << k.event.type();
  }
  // A notification for a port with only alert registrations is dropped.
  events_.unregisterForEvents(3, 7, 1);
  events_.unregisterForEvents(3, 8, 1);
  events_.postEvent(Event::notification(3, 2));
  ASSERT_TRUE(events_.waitIdle(20000));
  EXPECT_TRUE(to_.take().empty());
}

// A client whose deliveries take a while, as a call into a slow client's sink
// does (up to its connection's call time-out). It counts the deliveries that
// start and those that end.
class SlowRecipient : public EventsComponent {
 public:
  explicit SlowRecipient(std::chrono::milliseconds time) : time_(time) {}
  void sendEvent(DWORD, const Event&) override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++started_;
      changed_.notify_all();
    }
    std::this_thread::sleep_for(time_);   // the client at work
    std::lock_guard<std::mutex> g(m_);
    ++finished_;
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> g(m_);
    return changed_.wait_for(g, std::chrono::seconds(20), [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> g(m_);
    return started_;
  }
  int finished() {
    std::lock_guard<std::mutex> g(m_);
    return finished_;
  }

 private:
  const std::chrono::milliseconds time_;
  std::mutex m_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
};

class EventShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.add(std::make_shared<FakeDevice>(3, "IP_3")); }
  // Destroys the manager and says how long that took.
  static std::chrono::milliseconds destroy(std::unique_ptr<EventManager>& events) {
    auto start = std::chrono::steady_clock::now();
    events.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  testing_support::TempRoot root_;
  devices::DeviceStore store_;
};

TEST_F(EventShutdownTest, ARunningDeliveryEndsBeforeTheManagerAndTheComponentGo) {
  // The delivery takes longer than the manager's wait before it reports it:
  // the manager still waits, so the component can go as soon as it is gone.
  auto component = std::make_unique<SlowRecipient>(std::chrono::milliseconds(600));
  auto events = std::make_unique<EventManager>(store_, std::chrono::milliseconds(50));
  ASSERT_EQ(events->registerForEvents(component.get(), 3, 7, 1), S_OK);
  events->postEvent(Event::notification(3, 2));
  ASSERT_TRUE(component->waitStarted(1));
  const auto took = destroy(events);
  EXPECT_EQ(component->finished(), 1) << "a delivery ran on after the event manager was destroyed";
  component.reset();   // under the sanitizers: nothing may touch it now
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(EventShutdownTest, QueuedDeliveriesAreDroppedAndTheRunningOnesBoundTheShutdown) {
  // Twenty clients of one slow component: the pool runs a few deliveries at
  // once, the others wait in its queue and are dropped at shutdown.
  auto component = std::make_unique<SlowRecipient>(std::chrono::milliseconds(1000));
  auto events = std::make_unique<EventManager>(store_);
  for (DWORD client = 1; client <= 20; ++client) ASSERT_EQ(events->registerForEvents(component.get(), 3, client, 1), S_OK);
  events->postEvent(Event::notification(3, 2));
  ASSERT_TRUE(component->waitStarted(static_cast<int>(DeliveryPool::kMaxDeliveryThreads)));
  const auto took = destroy(events);
  const int started = component->started();
  EXPECT_EQ(component->finished(), started);
  EXPECT_LE(started, static_cast<int>(DeliveryPool::kMaxDeliveryThreads));
  component.reset();
  // One round of running deliveries, not the three rounds the whole queue takes.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace qul::events
