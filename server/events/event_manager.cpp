/*
 * Runs the event thread and keeps per-port registrations for notifications and alerts. postEvent
 * queues a shared copy and sets woken_. checkEvent moves the queued events to processing_ and,
 * under lock_, hands each one through takeEvents to the delivery pool once per registered client.
 * The first registration for a port and kind turns the device's reporting on, and the last
 * unregistration turns it off. Destruction stops the thread before closing the pool, so no new
 * deliveries arrive while the pool drains.
 */
#include "server/events/event_manager.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/log/logger.h"
#include "platform/com/com.h"

namespace qul::events {

namespace {

constexpr const char* kLog = "EventManager";

}  // namespace

EventManager::EventManager(devices::DeviceStore& store, std::chrono::milliseconds deliveryBound)
    : store_(store), deliveries_(deliveryBound) {
  try {
    // deliveries_ is constructed before this thread starts, since the thread feeds it.
    eventThread_ = std::thread([this] { checkEvent(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("CreateThread failed.");
  }
}

EventManager::~EventManager() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  // The event thread is joined before the pool closes, so takeEvents can no longer queue
  // deliveries into a closing pool.
  if (eventThread_.joinable()) eventThread_.join();
  deliveries_.close();
}

HRESULT EventManager::registerForEvents(EventsComponent* component, DWORD portHandle, DWORD clientId, DWORD kind) {
  Logger::log(kLog, LOG_TRACE, "registerForEvents(PortHandle 0x%d, ClientId, %d, Event::Type %d): Entering",
              static_cast<int>(portHandle), static_cast<int>(clientId), static_cast<int>(kind));
  if (component == nullptr) {
    Logger::log(kLog, LOG_TRACE, "registerForEvents: Exiting  w/ E_POINTER - EventsComponent* == NULL");
    return E_POINTER;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Every delivery goes through this single pointer, so the component given by the latest
    // registration serves all clients.
    component_ = component;
    if (kind == Event::kNotification) {
      auto it = notifications_.find(portHandle);
      if (it == notifications_.end()) {
        notifications_[portHandle] = {clientId};
        // A handle unknown to the store resolves to the placeholder, and the result of its
        // registerForEvents is ignored.
        store_.get(portHandle)->registerForEvents(Event::kNotification);
      } else {
        it->second.insert(clientId);
      }
    } else if (kind == Event::kAlert) {
      auto it = alerts_.find(portHandle);
      if (it == alerts_.end()) {
        alerts_[portHandle] = {clientId};
        auto device = store_.get(portHandle);
        // Alert reporting is switched on only when the port opens; the registration is kept either
        // way.
        if (device->openPort() == ERROR_SUCCESS) device->registerForEvents(Event::kAlert);
      } else {
        it->second.insert(clientId);
      }
    }
  }
  Logger::log(kLog, LOG_TRACE, "registerForEvents: Exiting  w/ %d", 0);
  return S_OK;
}

DWORD EventManager::unregisterForEvents(DWORD portHandle, DWORD clientId, DWORD kind) {
  Logger::log(kLog, LOG_TRACE, "unregisterForEvents():Entering PortHandle=0x%u, ClientID=%u, EventType=%u",
              static_cast<unsigned>(portHandle), static_cast<unsigned>(clientId), static_cast<unsigned>(kind));
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Other kinds change nothing and still return 0.
    if (kind == Event::kNotification || kind == Event::kAlert) {
      Registrations& registrations = kind == Event::kNotification ? notifications_ : alerts_;
      auto it = registrations.find(portHandle);
      if (it == registrations.end()) return 0;
      it->second.erase(clientId);
      // Re-registering a client only inserts into a set, so one unregistration removes it however
      // often it registered.
      if (!it->second.empty()) return 0;
      registrations.erase(it);
      auto device = store_.get(portHandle);
      device->unRegisterForEvents(kind);
      // Closing pairs with the openPort made at the first alert registration.
      if (kind == Event::kAlert) device->closePort();
    }
  }
  Logger::log(kLog, LOG_TRACE, "unregisterForEvents() : Exiting...");
  return 0;
}

DWORD EventManager::postEvent(const Event& event) {
  std::lock_guard<std::mutex> guard(lock_);
  incoming_.push_back(std::make_shared<const Event>(event));
  // The flag keeps a post made before the thread waits from being lost.
  woken_ = true;
  wake_.notify_all();   // the event thread, and waitIdle
  return 0;
}

void EventManager::checkEvent() {
  // A failed COM initialisation is only logged; the thread still runs.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) Logger::log(kLog, LOG_ERROR, "checkEvent() CoInitializeEx hr=0x%08X", static_cast<unsigned>(hr));
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return woken_ || stopping_; });
    // Events still queued when stopping is set are not delivered.
    if (stopping_) break;
    while (!incoming_.empty()) {
      processing_.push_back(std::move(incoming_.front()));
      incoming_.pop_front();
    }
    woken_ = false;
    while (!processing_.empty()) {
      // takeEvents runs with lock_ held, which guards the registrations it reads.
      takeEvents(processing_.front());
      processing_.pop_front();
    }
    // Wakes waitIdle, whose condition can now hold.
    wake_.notify_all();   // for waitIdle
  }
  guard.unlock();
  CoUninitialize();
}

HRESULT EventManager::takeEvents(const std::shared_ptr<const Event>& event) {
  Logger::log(kLog, LOG_TRACE, "takeEvents(): Entering");
  const bool alert = Event::isAlertType(event->type());
  // Every alert type (2, 4, 8, 14) looks up alerts_, where registrations are kept under kind 14;
  // other types are dropped with S_OK.
  if (alert || event->type() == Event::kNotification) {
    Logger::log(kLog, LOG_INFO, alert ? "takeEvents(): Event==alert" : "takeEvents(): Event==notification");
    Registrations& registrations = alert ? alerts_ : notifications_;
    auto it = registrations.find(event->portHandle());
    if (it == registrations.end()) {
      Logger::log(kLog, LOG_INFO, "takeEvents(): no 1 registered for notification, ret w/E_HANDLE");
      return E_HANDLE;
    }
    for (DWORD clientId : it->second) {
      if (!alert) Logger::log(kLog, LOG_INFO, "takeEvents(): sending Event to client (%d)", static_cast<int>(clientId));
      // Every client gets the same shared event, which is freed after the last delivery releases
      // it.
      deliveries_.deliver(component_, clientId, event);
    }
  }
  Logger::log(kLog, LOG_TRACE, "takeEvents(): exiting w/ %d", 0);
  return S_OK;
}

bool EventManager::waitIdle(DWORD timeoutMs) {
  // One deadline covers both waits, so the total stays within timeoutMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!wake_.wait_until(guard, deadline, [&] { return !woken_ && incoming_.empty() && processing_.empty(); })) {
      return false;
    }
  }
  // The queue being empty is not enough, since deliveries may still be running in the pool.
  return deliveries_.waitIdle(deadline);
}

}  // namespace qul::events
