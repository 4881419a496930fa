/*
 * Implements the test device that the server loads from persisted records. fromRecord parses a
 * record into the fields, and recordText writes them back in the same key=value form. The other
 * overrides count print jobs and bytes, store addresses and job-end settings, and answer the
 * payload and exchange calls with fixed or mirrored data. lock_ guards every mutable field. The
 * two job-mode calls turn their argument into an event posted to the server's event manager under
 * this device's port handle.
 */
#include "tests/com/test_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/settings/settings.h"
#include "server/app/server_objects.h"

namespace qul::comtest {

namespace {
// Base 0 lets strtoul read "0x10" as 16 and "010" as 8, and a missing key or text that is no
// number yields 0.
DWORD number(const std::string& record, const char* key) {
  std::string v;
  return settings::recordValue(record, key, &v) ? static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 0)) : 0;
}
}  // namespace

std::shared_ptr<devices::Device> TestDevice::fromRecord(const std::string& record) {
  auto d = std::make_shared<TestDevice>();
  settings::recordValue(record, "port", &d->name_);
  settings::recordValue(record, "macAddr", &d->mac_);
  settings::recordValue(record, "ip", &d->address_);
  d->handle_ = number(record, "handle");
  d->model_ = number(record, "ModelNumber");
  d->teojInterval_ = number(record, "teojInterval");
  d->teojTimeout_ = number(record, "teojTimeout");
  d->jobs_ = number(record, "jobs");
  d->bytes_ = number(record, "bytes");
  return d;
}

std::string TestDevice::addressText() const {
  std::lock_guard<std::mutex> g(lock_);
  return address_;
}

DWORD TestDevice::startPrint() {
  std::lock_guard<std::mutex> g(lock_);
  ++jobs_;
  return 0;
}

DWORD TestDevice::write(const BYTE*, DWORD length, DWORD* written) {
  std::lock_guard<std::mutex> g(lock_);
  bytes_ += length;
  if (written) *written = length;
  return 0;
}

// needed is set to 7 before the size check, so a caller with a short or null buffer still learns
// the size. The payload is copied without its terminating NUL.
DWORD TestDevice::getPayload(BYTE* buffer, DWORD size, DWORD* needed) {
  static const char kPayload[] = "PAYLOAD";
  *needed = 7;
  if (size < 7 || buffer == nullptr) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, kPayload, 7);
  return 0;
}

// On entry *replySize is the reply capacity, and on return it is the request length whether the
// reply fit or not. The reply is the request reversed, so {1, 2, 3} gives {3, 2, 1}.
DWORD TestDevice::exchangeNPAData(const BYTE* request, DWORD length, BYTE* reply, DWORD* replySize) {
  DWORD capacity = *replySize;
  *replySize = length;
  if (capacity < length || reply == nullptr) return ERROR_INSUFFICIENT_BUFFER;
  std::reverse_copy(request, request + length, reply);
  return 0;
}

DWORD TestDevice::setIPAddress(const std::string& mac, const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  // This is an exact, case-sensitive comparison with the stored hardware address.
  if (mac != mac_) return ERROR_NOT_FOUND;
  address_ = address;
  return 0;
}

std::string TestDevice::recordText() const {
  // Shutdown saves can be slowed down, to widen the window in which a server
  // is ending.
  if (const char* ms = std::getenv("QUL_TESTDEV_SAVE_MS")) {
    // The delay comes before lock_ is taken, so it does not hold up other calls on the device. A
    // value atoi cannot read gives no delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
  std::lock_guard<std::mutex> g(lock_);
  return "class=TestDevice;ip=" + address_ + ";macAddr=" + mac_ + ";port=" + name_ + ";handle=" +
         std::to_string(handle_) + ";ModelNumber=" + std::to_string(model_) + ";teojInterval=" +
         std::to_string(teojInterval_) + ";teojTimeout=" + std::to_string(teojTimeout_) + ";jobs=" +
         std::to_string(jobs_) + ";bytes=" + std::to_string(bytes_) + ";";
}

DWORD TestDevice::setTEOJMode(DWORD interval, DWORD timeout) {
  std::lock_guard<std::mutex> g(lock_);
  teojInterval_ = interval;
  teojTimeout_ = timeout;
  return 0;
}

DWORD TestDevice::setJobControlMode(DWORD mode) {
  // The bytes go least significant first, so 0x01020304 becomes 04 03 02 01.
  BYTE data[4] = {static_cast<BYTE>(mode), static_cast<BYTE>(mode >> 8), static_cast<BYTE>(mode >> 16),
                  static_cast<BYTE>(mode >> 24)};
  app::ServerObjects::instance().eventManager().postEvent(events::Event::alert(portHandle(), events::Event::kAlert, data, 4));
  return 0;
}

DWORD TestDevice::setJobCancelMode(DWORD mode) {
  app::ServerObjects::instance().eventManager().postEvent(events::Event::notification(portHandle(), mode));
  return 0;
}

}  // namespace qul::comtest
