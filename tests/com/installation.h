// The installation the cross-process tests set up in their host root: the
// test server registered as local server of its class, its Runtime settings,
// and the persisted devices it loads at start.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "common/interface/tarn_interfaces.h"

namespace qul::comtest {

constexpr CLSID kClsid = {0x0C7F3A10, 0x55E2, 0x4B6D, {0x8F, 0x21, 0x9E, 0x3A, 0x1B, 0x2C, 0x4D, 0x51}};
constexpr IID kServerIid = {0x0C7F3A11, 0x55E2, 0x4B6D, {0x8F, 0x21, 0x9E, 0x3A, 0x1B, 0x2C, 0x4D, 0x51}};
constexpr IID kSinkIid = {0x0C7F3A12, 0x55E2, 0x4B6D, {0x8F, 0x21, 0x9E, 0x3A, 0x1B, 0x2C, 0x4D, 0x51}};
constexpr DWORD kModel = 0x04B80201;

// Writes the registration and settings; `serverPath` is the program.
void install(const std::string& serverPath, const std::vector<std::string>& deviceRecords);
// The stored record of the device with this hardware address ("" if none).
std::string storedRecord(const std::string& mac);
// Makes the proxies of both interfaces available in this process.
void useProxies();
// Waits (bounded) until the process has ended; true when it did.
bool waitProcessGone(DWORD pid, DWORD timeoutMs);

// An event sink that keeps what it receives.
class Sink final : public ITarnEventSink {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnEvent(const BYTE* buffer, DWORD size) override;
  // Waits until `count` events came in.
  bool waitFor(std::size_t count, DWORD timeoutMs);
  std::vector<std::vector<BYTE>> events();
  int references();
  // Waits until every reference was let go (the server releases a sink on its
  // own thread, after the last event's call has returned); true when it was.
  bool waitReleased(DWORD timeoutMs);

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  std::vector<std::vector<BYTE>> events_;
  int refs_ = 0;
};

std::string hex(const std::vector<BYTE>& bytes);

}  // namespace qul::comtest
