/*
 * Sets up and inspects what the cross-process tests share with the server. install writes the
 * class registration, the Runtime settings and one Store value per device record, and storedRecord
 * reads a Store value back by hardware address. waitProcessGone waits for a process to end through
 * a Linux pidfd. Sink counts its COM references and records each event under one mutex, and two
 * condition variables let test threads wait for a number of events or for the last release.
 */
#include "tests/com/installation.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/settings/settings.h"
#include "platform/registry/registry.h"
#include "common/tarnps/tarnps.h"

namespace qul::comtest {

void install(const std::string& serverPath, const std::vector<std::string>& deviceRecords) {
  registry::setString(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(kClsid) + "\\LocalServer32", "", serverPath);
  const std::string runtimeKey = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Runtime";
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerCLSID", guidToString(kClsid));
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerIID", guidToString(kServerIid));
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "EventSinkIID", guidToString(kSinkIid));
  registry::setDword(HKEY_LOCAL_MACHINE, runtimeKey, "DefaultModelId", kModel);
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "DefaultModelName", "Quillon_K31");
  const std::string store = std::string(settings::kSettingsRoot) + "Shared\\HBN1\\Store";
  // Each record is stored under the value its macAddr key gives, which is the same name
  // storedRecord reads, so two records with the same address leave only the later one.
  for (const std::string& record : deviceRecords) {
    std::string mac;
    settings::recordValue(record, "macAddr", &mac);
    registry::setString(HKEY_LOCAL_MACHINE, store, mac, record);
  }
}

std::string storedRecord(const std::string& mac) {
  std::string record;
  registry::getString(HKEY_LOCAL_MACHINE, std::string(settings::kSettingsRoot) + "Shared\\HBN1\\Store", mac, &record);
  return record;
}

void useProxies() { tarnps::registerInProcess(kServerIid, kSinkIid); }

bool waitProcessGone(DWORD pid, DWORD timeoutMs) {
  // The pidfd becomes readable once the process has ended. ESRCH from opening it means no such
  // process exists any more, which counts as gone, while any other error returns false.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  // A signal that interrupts poll restarts it with the full timeout again.
  do {
    r = ::poll(&p, 1, static_cast<int>(timeoutMs));
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  // 1 means the pidfd is readable and 0 means the wait timed out.
  return r == 1;
}

HRESULT Sink::QueryInterface(REFIID iid, void** object) {
  if (iid == IID_IUnknown || iid == kSinkIid) {
    *object = static_cast<ITarnEventSink*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG Sink::AddRef() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<ULONG>(++refs_);
}

ULONG Sink::Release() {
  std::lock_guard<std::mutex> g(lock_);
  if (--refs_ == 0) released_.notify_all();
  return static_cast<ULONG>(refs_);
}

HRESULT Sink::OnEvent(const BYTE* buffer, DWORD size) {
  std::lock_guard<std::mutex> g(lock_);
  events_.emplace_back(buffer, buffer + size);
  arrived_.notify_all();
  return S_OK;
}

// The predicate form also returns at once when enough events arrived before the call, and it
// returns false if the count is still short when time runs out.
bool Sink::waitFor(std::size_t count, DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= count; });
}

std::vector<std::vector<BYTE>> Sink::events() {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

bool Sink::waitReleased(DWORD timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return released_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return refs_ == 0; });
}

int Sink::references() {
  std::lock_guard<std::mutex> g(lock_);
  return refs_;
}

// Each byte gives two lowercase hex digits, and b holds them plus the terminating NUL, so {0x0A,
// 0xFF} gives "0aff".
std::string hex(const std::vector<BYTE>& bytes) {
  std::string out;
  char b[4];
  for (BYTE x : bytes) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

}  // namespace qul::comtest
