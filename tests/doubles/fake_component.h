// A component for the library's tests: it records what each operation
// received, answers what the test set, and can hold an operation until the
// test lets it go (to outlast the call limit).
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/component.h"

namespace qul::doubles {

// Most operations call enter and then leave: enter counts the call, stores its name and arguments
// as the last seen call, and waits while the component is held; leave counts it as finished and
// wakes every waiter. openPortEx and closePort return straight from enter, so they never count as
// finished and write no out-values. One mutex and one condition variable guard all counters and
// flags, and that condition variable serves hold/release, waitFinished and waitReferences alike.
class FakeComponent final : public ITarnComponent {
 public:
  // What the last call received.
  struct Seen {
    // Name of the operation, as passed to enter.
    std::string method;
    // String arguments in call order; enumTarnPorts records "(null)" when it gets no name, and
    // writePort and exchangeNPAData record their byte buffers as text.
    std::vector<std::string> texts;
    // Numeric arguments in call order; exchangeNPAData records the reply capacity it was given,
    // before it overwrites it.
    std::vector<DWORD> numbers;
  };

  // Answers.
  HRESULT hr = S_OK;              // every operation's HRESULT
  // Written through the status or result pointer of openPort, startDocPort, endDocPort, writePort,
  // fullRefresh, captureDevice and releaseDevice, and of enumTarnPorts when the buffer is large
  // enough.
  DWORD rc = 0;                   // the status written through rc-style out-values
  std::vector<BYTE> packedPorts;  // enumTarnPorts: the packed reply
  DWORD portCount = 0;
  // Example: 40 packed bytes, portCount 2 and serverBytesNeeded 0 give a need of 40 + 4 * 2 = 48.
  DWORD serverBytesNeeded = 0;    // enumTarnPorts: reported size; 0 = the packed size plus 4 per port
  // Each call copies it into new CoTaskMemAlloc memory; when null, the caller gets null.
  const char* text = nullptr;     // enumAll, tarnEnumSpecificPort, getDiscoverySubnetIpList
  // For tarnEnumSpecificPort a nonzero value also makes it return the text;
  // getDiscoverySubnetIpList passes it out as the entry count.
  DWORD count = 0;                // found flag or entry count
  // Copied out only when the caller's capacity is at least its size; otherwise only the needed
  // size is reported.
  std::vector<BYTE> payload;      // tarnQueryCache, exchangeNPAData reply
  DWORD handle = 0;               // openPort

  // While `holding`, operations wait until release() before answering.
  void hold() {
    // Only calls that reach enter's wait afterwards are held; calls already past it go on.
    std::lock_guard<std::mutex> g(lock_);
    holding_ = true;
  }
  // Wakes held calls, and the other waiters too, which simply recheck their own conditions.
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until `n` operations have finished (all their out-values written).
  bool waitFinished(int n) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return finished_ >= n; });
  }
  // A copy taken under the lock; the next call to enter replaces it, even while that call is still
  // held.
  Seen seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  // Counts calls to enter, including ones still held there.
  int calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  // Waits until the component's reference count is `n`.
  bool waitReferences(int n) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return refs_ == n; });
  }
  int references() {
    std::lock_guard<std::mutex> g(lock_);
    return refs_;
  }

  // Every interface request fails with a null object.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<ULONG>(++refs_);
  }
  // The object is never deleted here, even at a count of zero: the test owns its lifetime.
  // Notifying while the lock is held is harmless, since waiters can recheck only after the
  // decrement and the unlock.
  ULONG Release() override {
    std::lock_guard<std::mutex> g(lock_);
    changed_.notify_all();
    return static_cast<ULONG>(--refs_);
  }

  HRESULT openPortEx(DWORD, DWORD, DWORD, DWORD*, DWORD) override { return enter("openPortEx", {}, {}); }
  // The out-values are written only after enter returns, so a held call fills them in after
  // release. The HRESULT comes from leave, which reads hr again, so a test that changes hr during
  // a hold sees the new value.
  HRESULT openPort(DWORD* status, const char* name, DWORD* h) override {
    enter("openPort", {name}, {});
    *status = rc;
    *h = handle;
    return leave();
  }
  HRESULT deletePort(const char* name) override {
    enter("deletePort", {name}, {});
    return leave();
  }
  HRESULT closePort(DWORD, DWORD) override { return enter("closePort", {}, {}); }
  HRESULT enumTarnPorts(DWORD* status, DWORD nameLength, const char* name, DWORD level, DWORD bufferSize,
                        BYTE* buffer, DWORD* bytesNeeded, DWORD* n) override {
    // Example with 48 needed and bufferSize 40: bytesNeeded 48, status ERROR_INSUFFICIENT_BUFFER,
    // count 0, nothing copied, and the HRESULT is still hr.
    enter("enumTarnPorts", {name ? name : "(null)"}, {nameLength, level, bufferSize});
    const DWORD need = serverBytesNeeded ? serverBytesNeeded : static_cast<DWORD>(packedPorts.size()) + 4 * portCount;
    *bytesNeeded = need;
    if (bufferSize < need) {
      *status = ERROR_INSUFFICIENT_BUFFER;
      *n = 0;
    } else {
      // Only the packed bytes are copied; the 4 bytes per port that are counted in the need are
      // left untouched in the buffer.
      if (!packedPorts.empty()) std::memcpy(buffer, packedPorts.data(), packedPorts.size());
      *status = rc;
      *n = portCount;
    }
    return leave();
  }
  HRESULT startDocPort(DWORD* status, DWORD h, const char* printer, DWORD job, DWORD level, const char* doc,
                       DWORD fromSpooler, DWORD raw) override {
    enter("startDocPort", {printer, doc}, {h, job, level, fromSpooler, raw});
    *status = rc;
    return leave();
  }
  HRESULT endDocPort(DWORD* status, DWORD h, DWORD fromSpooler) override {
    enter("endDocPort", {}, {h, fromSpooler});
    *status = rc;
    return leave();
  }
  HRESULT writePort(DWORD* status, DWORD h, DWORD n, const BYTE* data, DWORD* written) override {
    enter("writePort", {std::string(reinterpret_cast<const char*>(data), n)}, {h, n});
    *status = rc;
    *written = n;
    return leave();
  }
  HRESULT setJobCancelMode(DWORD h, DWORD m) override { return enterLeave("setJobCancelMode", {h, m}); }
  HRESULT setJobControlMode(DWORD h, DWORD m) override { return enterLeave("setJobControlMode", {h, m}); }
  // Keeps the sink pointer without calling AddRef on it and always hands out client id 4321.
  HRESULT Advise(REFIID, IUnknown* sink, DWORD h, DWORD type, DWORD* clientId) override {
    enter("Advise", {}, {h, type});
    sink_ = sink;
    *clientId = 4321;
    return leave();
  }
  HRESULT Unadvise(DWORD h, DWORD type, DWORD clientId) override {
    return enterLeave("Unadvise", {h, type, clientId});
  }
  HRESULT setTrueEndOfJobMode(DWORD h, DWORD i, DWORD t) override {
    return enterLeave("setTrueEndOfJobMode", {h, i, t});
  }
  HRESULT fullRefresh(DWORD* result, DWORD createPorts) override {
    enter("fullRefresh", {}, {createPorts});
    *result = rc;
    return leave();
  }
  HRESULT enumAll(char** out) override {
    enter("enumAll", {}, {});
    *out = copy(text);
    return leave();
  }
  HRESULT tarnEnumSpecificPort(const char* name, char** out, DWORD* found) override {
    enter("tarnEnumSpecificPort", {name}, {});
    *found = count;
    *out = count ? copy(text) : nullptr;
    return leave();
  }
  HRESULT tarnQueryCache(DWORD h, DWORD size, BYTE* buffer, DWORD* needed) override {
    enter("tarnQueryCache", {}, {h, size});
    *needed = static_cast<DWORD>(payload.size());
    if (size >= payload.size()) std::memcpy(buffer, payload.data(), payload.size());
    // A short buffer still counts as finished, but the call returns the insufficient-buffer
    // HRESULT whatever hr is. Example: 3 payload bytes and size 2 give needed 3 and copy nothing.
    return size >= payload.size() ? leave() : (leave(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  }
  HRESULT exchangeNPAData(DWORD h, const BYTE* request, DWORD length, BYTE* reply, DWORD* replySize) override {
    enter("exchangeNPAData", {std::string(reinterpret_cast<const char*>(request), length)}, {h, length, *replySize});
    // replySize is both the capacity in and the reply size out, so the capacity has to be read
    // before it is overwritten.
    const DWORD capacity = *replySize;
    *replySize = static_cast<DWORD>(payload.size());
    if (capacity >= payload.size()) std::memcpy(reply, payload.data(), payload.size());
    return capacity >= payload.size() ? leave() : (leave(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  }
  HRESULT resetFactoryDefaults(DWORD h) override { return enterLeave("resetFactoryDefaults", {h}); }
  HRESULT setAdapterIpAddress(DWORD h, const char* first, const char* second) override {
    enter("setAdapterIpAddress", {first, second}, {h});
    return leave();
  }
  HRESULT pingAdapter(DWORD h) override { return enterLeave("pingAdapter", {h}); }
  HRESULT captureDevice(DWORD h, DWORD* status) override {
    enter("captureDevice", {}, {h});
    *status = rc;
    return leave();
  }
  HRESULT releaseDevice(DWORD h, DWORD* status) override {
    enter("releaseDevice", {}, {h});
    *status = rc;
    return leave();
  }
  HRESULT setDiscoverySubnetIpList(const char* list, DWORD n) override {
    enter("setDiscoverySubnetIpList", {list}, {n});
    return leave();
  }
  HRESULT getDiscoverySubnetIpList(char** out, DWORD* n) override {
    enter("getDiscoverySubnetIpList", {}, {});
    *out = copy(text);
    *n = count;
    return leave();
  }
  HRESULT prepareTarnForUninstall() override { return enterLeave("prepareTarnForUninstall", {}); }
  HRESULT tarnFlushMWOBuffer(DWORD h) override { return enterLeave("tarnFlushMWOBuffer", {h}); }
  HRESULT getPortModelId(DWORD h, DWORD* model) override {
    enter("getPortModelId", {}, {h});
    *model = 0;
    return leave();
  }

  IUnknown* sink() const { return sink_; }

 private:
  // The call is recorded before the wait, so a test can see it through calls() and seen() while it
  // is held. After 60 seconds the wait gives up and the call goes on even if still held.
  HRESULT enter(const char* method, std::vector<std::string> texts, std::vector<DWORD> numbers) {
    std::unique_lock<std::mutex> g(lock_);
    ++calls_;
    seen_ = Seen{method, std::move(texts), std::move(numbers)};
    changed_.wait_for(g, std::chrono::seconds(60), [&] { return !holding_; });
    return hr;
  }
  HRESULT leave() {
    std::lock_guard<std::mutex> g(lock_);
    ++finished_;
    changed_.notify_all();
    return hr;
  }
  // For operations with only numeric arguments and no out-values.
  HRESULT enterLeave(const char* method, std::vector<DWORD> numbers) {
    enter(method, {}, std::move(numbers));
    return leave();
  }
  static char* copy(const char* text) {
    if (text == nullptr) return nullptr;
    // The memory comes from CoTaskMemAlloc, so the receiver frees it with CoTaskMemFree.
    char* out = static_cast<char*>(CoTaskMemAlloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  int calls_ = 0;
  int finished_ = 0;
  int refs_ = 0;
  Seen seen_;
  // Not owned, and never released here.
  IUnknown* sink_ = nullptr;
};

}  // namespace qul::doubles
