// The application functions: one component operation each, a 32-bit result
// code (0, a Win32 code the server reported, the low 16 bits of a failed
// call, or 170 when the call did not finish in time).
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/device_text.h"
#include "client/event_sink.h"
#include "client/tarnclient.h"
#include "client/worker_call.h"

namespace qul::tarn {

// Defined outside this file and used by tarnStartDoc, tarnWrite and tarnEndDoc, which route
// document output through the worker path instead of a call object of their own.
DWORD writeThroughWorker(DWORD portHandle, const BYTE* data, DWORD count, DWORD* bytesWritten);
DWORD startDocThroughWorker(DWORD portHandle, const std::string& printerName, DWORD jobId, DWORD level,
                            const std::string& documentName, DWORD fromSpooler, DWORD raw);
DWORD endDocThroughWorker(DWORD portHandle, DWORD fromSpooler);

namespace {

// The client id of the last successful registerForEvents.
std::atomic<DWORD> gClientId{0};

// FunctionTrace checks at construction whether logging is on, so when it is off this builds the
// trace object and writes nothing.
void traceEntry(const char* function) { FunctionTrace(kLogComponent, function).trace("entering"); }

// A call whose operation answers only with its HRESULT.
class PlainCall final : public CallObject {
 public:
  using Operation = HRESULT (*)(ITarnComponent*, DWORD, DWORD, DWORD);
  // The two trailing arguments default to 0, so one-argument operations such as pingAdapter get
  // zeros that their lambdas ignore.
  PlainCall(Operation op, DWORD a, DWORD b = 0, DWORD c = 0) : op_(op), a_(a), b_(b), c_(c) {}
  // The HRESULT is the operation's only answer; runForResult turns it into the export's code.
  HRESULT perform(ITarnComponent* component) override { return op_(component, a_, b_, c_); }

 private:
  Operation op_;
  DWORD a_, b_, c_;
};

// Passing no status pointer makes the result depend on the HRESULT alone. For example, a failed
// 0x80070032 becomes 50 (ERROR_NOT_SUPPORTED), its low 16 bits.
DWORD plain(const char* function, PlainCall::Operation op, DWORD a, DWORD b = 0, DWORD c = 0) {
  traceEntry(function);
  RunnableRef<PlainCall> call = makeCall<PlainCall>(op, a, b, c);
  return runForResult(call.get(), nullptr);
}

// The mode setters answer with the device's own Win32 code as a
// non-negative result; a code other than 0 is a failure and is reported.
DWORD modeSetter(const char* function, PlainCall::Operation op, DWORD a, DWORD b, DWORD c = 0) {
  traceEntry(function);
  RunnableRef<PlainCall> call = makeCall<PlainCall>(op, a, b, c);
  const WorkerOutcome outcome = runWorkerCall(call.get());
  // For a finished call the HRESULT itself is the device's Win32 code, so an answer of 50 comes
  // back as 50. For an unfinished call ERROR_SUCCESS is passed, and the outcome alone decides the
  // result (ERROR_BUSY in the call-limit test).
  return applicationResult(outcome, outcome.finished ? static_cast<DWORD>(outcome.result) : ERROR_SUCCESS);
}

// A call whose operation writes a status through its rc parameter.
class StatusCall final : public CallObject {
 public:
  using Operation = HRESULT (*)(ITarnComponent*, DWORD, DWORD*);
  // The handle is copied into the object, so an operation that finishes after its export gave up
  // reads only its own storage.
  StatusCall(Operation op, DWORD handle) : op_(op), handle_(handle) {}
  HRESULT perform(ITarnComponent* component) override { return op_(component, handle_, &status); }
  // Starts at 0, so an operation that never writes it leaves a status that reads as success.
  DWORD status = 0;

 private:
  Operation op_;
  DWORD handle_;
};

DWORD withStatus(const char* function, StatusCall::Operation op, DWORD handle) {
  traceEntry(function);
  RunnableRef<StatusCall> call = makeCall<StatusCall>(op, handle);
  // Handing runForResult the status field lets a nonzero status written by the server become the
  // export's result even when the HRESULT succeeded. captureDevice with ERROR_NOT_READY is an
  // example.
  return runForResult(call.get(), &call->status);
}

// Takes ownership of a task-allocated text.
class TaskText {
 public:
  // CoTaskMemFree accepts null, so a call whose operation never filled the text frees nothing.
  ~TaskText() { CoTaskMemFree(text_); }
  // The operation writes the task-allocated pointer here, and this object takes ownership of it.
  char** out() { return &text_; }
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

class EnumAllCall final : public CallObject {
 public:
  // The text lives in the call object rather than in the export's frame, so a late answer lands in
  // storage the export no longer reads.
  HRESULT perform(ITarnComponent* c) override { return c->enumAll(text.out()); }
  TaskText text;
};

class EnumSpecificPortCall final : public CallObject {
 public:
  explicit EnumSpecificPortCall(std::string name) : name_(std::move(name)) {}
  // The name is copied in the constructor, so the operation reads its own string even after the
  // export has returned. `found` stays 0 unless the server reports a match.
  HRESULT perform(ITarnComponent* c) override { return c->tarnEnumSpecificPort(name_.c_str(), text.out(), &found); }
  TaskText text;
  DWORD found = 0;

 private:
  std::string name_;
};

class QueryCacheCall final : public CallObject {
 public:
  // `size` is the caller's size, or 0 when the caller gave no buffer (queryCacheImpl). The server
  // fills this private buffer, and its bytes reach the caller only after a finished call.
  QueryCacheCall(DWORD handle, DWORD size) : buffer(size, 0), handle_(handle) {}
  HRESULT perform(ITarnComponent* c) override {
    return c->tarnQueryCache(handle_, static_cast<DWORD>(buffer.size()), buffer.data(), &bytesNeeded);
  }
  std::vector<BYTE> buffer;
  DWORD bytesNeeded = 0;

 private:
  DWORD handle_;
};

class ExchangeNpaCall final : public CallObject {
 public:
  // A null request yields an empty copy whatever `length` says. replySize starts at the capacity,
  // so the server sees how much room there is and answers with the size it needs or used.
  ExchangeNpaCall(DWORD handle, const BYTE* request, DWORD length, DWORD replyCapacity)
      : reply(replyCapacity, 0),
        replySize(replyCapacity),
        handle_(handle),
        request_(request, request + (request ? length : 0)) {}
  HRESULT perform(ITarnComponent* c) override {
    return c->exchangeNPAData(handle_, request_.data(), static_cast<DWORD>(request_.size()), reply.data(),
                              &replySize);
  }
  std::vector<BYTE> reply;
  DWORD replySize;

 private:
  DWORD handle_;
  std::vector<BYTE> request_;
};

class SetAddressCall final : public CallObject {
 public:
  SetAddressCall(DWORD handle, std::string mac, std::string ip)
      : handle_(handle), mac_(std::move(mac)), ip_(std::move(ip)) {}
  // The MAC and IP strings are owned copies, handed over as C strings only while the call object
  // lives.
  HRESULT perform(ITarnComponent* c) override { return c->setAdapterIpAddress(handle_, mac_.c_str(), ip_.c_str()); }

 private:
  DWORD handle_;
  std::string mac_;
  std::string ip_;
};

class SetSubnetsCall final : public CallObject {
 public:
  // The entry count travels separately from the joined text; setDiscoverySubnetIpList passes the
  // list's size.
  SetSubnetsCall(std::string list, DWORD count) : list_(std::move(list)), count_(count) {}
  HRESULT perform(ITarnComponent* c) override { return c->setDiscoverySubnetIpList(list_.c_str(), count_); }

 private:
  std::string list_;
  DWORD count_;
};

class GetSubnetsCall final : public CallObject {
 public:
  HRESULT perform(ITarnComponent* c) override { return c->getDiscoverySubnetIpList(text.out(), &count); }
  TaskText text;
  DWORD count = 0;
};

class AdviseCall final : public CallObject {
 public:
  AdviseCall(DWORD handle, DWORD type) : handle_(handle), type_(type) {}
  HRESULT perform(ITarnComponent* c) override {
    // The event-sink interface id is read from the current binding's identifiers. The sink is the
    // process-wide EventSink, which the test checks is what the server receives.
    return c->Advise(currentIdentifiers().eventSinkIid, &EventSink::instance(), handle_, type_, &clientId);
  }
  DWORD clientId = 0;

 private:
  DWORD handle_;
  DWORD type_;
};

class UninstallCall final : public CallObject {
 public:
  HRESULT perform(ITarnComponent* c) override { return c->prepareTarnForUninstall(); }
};

DWORD enumAllImpl(EnumCallback callback) {
  traceEntry("enumAll");
  // A null callback is refused before any call object is made.
  if (callback == nullptr) return ERROR_INVALID_PARAMETER;
  RunnableRef<EnumAllCall> call = makeCall<EnumAllCall>();
  WorkerOutcome outcome = runWorkerCall(call.get());
  // Once the call has finished, a failed HRESULT gives its mapped code and no lines are read.
  const DWORD code = applicationResult(outcome, ERROR_SUCCESS);
  // After an unfinished call the text belongs to the call object until its
  // thread ends.
  if (code != ERROR_SUCCESS || call->text.get() == nullptr) return code;
  // In the tests each newline-ended line gives one callback, a record the parser does not
  // recognise arrives as null, and a last line without a newline gives no callback.
  forEachDeviceLine(call->text.get(), callback);
  return ERROR_SUCCESS;
}

DWORD enumSpecificPortImpl(const std::string& portName, EnumCallback callback) {
  traceEntry("tarnEnumSpecificPort");
  // Checked before any call, so a null callback never reaches the server.
  if (callback == nullptr) return ERROR_INVALID_PARAMETER;
  RunnableRef<EnumSpecificPortCall> call = makeCall<EnumSpecificPortCall>(portName);
  WorkerOutcome outcome = runWorkerCall(call.get());
  DWORD code = applicationResult(outcome, ERROR_SUCCESS);
  // After an unfinished call the text and `found` still belong to the call object, so the callback
  // is not run.
  if (!outcome.finished) return code;
  // A match needs both the server's `found` flag and a text; exactly one callback follows.
  if (call->found != 0 && call->text.get() != nullptr) {
    std::unique_ptr<TarnDeviceInfo> info = deviceInfoFromLine(call->text.get());
    callback(info.get());
  } else if (code == ERROR_SUCCESS) {
    // Only a successful call that found nothing becomes ERROR_UNKNOWN_PORT; a failed call keeps
    // its own code, such as RPC_S_SERVER_UNAVAILABLE.
    code = ERROR_UNKNOWN_PORT;
  }
  return code;
}

DWORD queryCacheImpl(DWORD portHandle, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded) {
  traceEntry("tarnQueryCache");
  // A null buffer sends size 0, so the server can answer with only the size it needs.
  RunnableRef<QueryCacheCall> call = makeCall<QueryCacheCall>(portHandle, buffer ? bufferSize : 0);
  WorkerOutcome outcome = runWorkerCall(call.get());
  const DWORD code = applicationResult(outcome, ERROR_SUCCESS);
  // An unfinished call leaves `*bytesNeeded` as the caller set it; the test's 77 stays 77.
  if (!outcome.finished) return code;
  // Written for any finished call, failed or not, so a caller can learn the size it needs.
  if (bytesNeeded) *bytesNeeded = call->bytesNeeded;
  // Copies the whole private buffer, which has exactly bufferSize bytes, and only on success.
  if (code == ERROR_SUCCESS && buffer) std::memcpy(buffer, call->buffer.data(), call->buffer.size());
  return code;
}

DWORD exchangeNpaImpl(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) {
  traceEntry("exchangeNPAData");
  // replySize is both input capacity and output size, so it is required even without a reply
  // buffer.
  if (replySize == nullptr) return ERROR_INVALID_PARAMETER;
  // Without a reply buffer the capacity is 0 whatever `*replySize` held.
  const DWORD capacity = reply ? *replySize : 0;
  // Only the low 16 bits of the handle reach the server.
  RunnableRef<ExchangeNpaCall> call = makeCall<ExchangeNpaCall>(portHandle & 0xFFFF, request, requestLength, capacity);
  WorkerOutcome outcome = runWorkerCall(call.get());
  const DWORD code = applicationResult(outcome, ERROR_SUCCESS);
  // An unfinished call leaves the caller's replySize and reply untouched.
  if (!outcome.finished) return code;
  *replySize = call->replySize;
  // The size is reported even on failure: capacity 1 with a 2-byte answer returns
  // ERROR_INSUFFICIENT_BUFFER and sets replySize to 2. The copy takes the smaller of capacity and
  // reported size.
  if (code == ERROR_SUCCESS && reply) std::memcpy(reply, call->reply.data(), std::min(capacity, call->replySize));
  return code;
}

DWORD getSubnetsImpl(char* buffer, DWORD bufferSize, DWORD* bytesNeeded, DWORD* entryCount) {
  traceEntry("getDiscoverySubnetIpList");
  // Both out-pointers are required, because every successful path writes them.
  if (bytesNeeded == nullptr || entryCount == nullptr) return ERROR_INVALID_PARAMETER;
  RunnableRef<GetSubnetsCall> call = makeCall<GetSubnetsCall>();
  // No status pointer is passed, so the HRESULT alone decides the code.
  const DWORD code = runForResult(call.get(), nullptr);
  // A call that failed has no list to report: an empty one would pass for
  // the truth.
  if (code != ERROR_SUCCESS) return code;
  *entryCount = call->count;
  // A count of 0 or a null text is reported as an empty list: entryCount holds the count and
  // bytesNeeded is 0.
  if (call->count == 0 || call->text.get() == nullptr) {
    *bytesNeeded = 0;
    return ERROR_SUCCESS;
  }
  const DWORD needed = static_cast<DWORD>(std::strlen(call->text.get()) + 1);
  *bytesNeeded = needed;
  // A short or missing buffer gets nothing copied, but bytesNeeded already holds the size to retry
  // with.
  if (buffer == nullptr || bufferSize < needed) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, call->text.get(), needed);
  return ERROR_SUCCESS;
}

DWORD registerImpl(DWORD* portHandle, EventCallback callback, DWORD* eventType) {
  traceEntry("registerForEvents");
  // A null callback is checked before the pointers and answers 0x80070057, an HRESULT rather than
  // a Win32 code, without calling the server.
  if (callback == nullptr) return kEInvalidArg;
  if (portHandle == nullptr || eventType == nullptr) return ERROR_INVALID_PARAMETER;
  // The sink's callback is replaced before Advise runs, and it stays replaced even if Advise
  // fails.
  EventSink::instance().setCallback(callback);
  RunnableRef<AdviseCall> call = makeCall<AdviseCall>(*portHandle, *eventType);
  WorkerOutcome outcome = runWorkerCall(call.get());
  const DWORD code = applicationResult(outcome, ERROR_SUCCESS);
  // The client id is kept only for a finished, successful Advise. unregisterForEvents sends
  // whatever was last stored here, or 0 if nothing was ever stored.
  if (outcome.finished && SUCCEEDED(outcome.result)) gClientId = call->clientId;
  return code;
}

template <typename F>
DWORD guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace
}  // namespace qul::tarn

using namespace qul;
using namespace qul::tarn;

DWORD enumAll(EnumCallback callback) {
  return guarded([&] { return enumAllImpl(callback); });
}

// The DWORD argument is not used.
DWORD tarnEnumSpecificPort(std::string portName, DWORD, EnumCallback callback) {
  return guarded([&] { return enumSpecificPortImpl(portName, callback); });
}

DWORD tarnStartDoc(DWORD portHandle, const char* documentName) {
  traceEntry("tarnStartDoc");
  // Checked before the worker call, so a null name never reaches the server.
  if (documentName == nullptr) return ERROR_INVALID_PARAMETER;
  // Application documents use the fixed printer name "FromApplication" with job id, level, spooler
  // flag and raw flag all 0. The test sees exactly {3, 0, 0, 0, 0}.
  return guarded([&] { return startDocThroughWorker(portHandle, "FromApplication", 0, 0, documentName, 0, 0); });
}

DWORD tarnWrite(DWORD portHandle, const BYTE* data, DWORD count, DWORD* bytesWritten) {
  traceEntry("tarnWrite");
  return guarded([&] { return writeThroughWorker(portHandle, data, count, bytesWritten); });
}

DWORD tarnEndDoc(DWORD portHandle) {
  traceEntry("tarnEndDoc");
  // The 0 marks a document that did not come from the spooler; the test sees {handle, 0}.
  return endDocThroughWorker(portHandle, 0);
}

DWORD captureDevice(DWORD portHandle) {
  // The lambda captures nothing, so it converts to StatusCall's plain function pointer.
  return withStatus("captureDevice", [](ITarnComponent* c, DWORD h, DWORD* rc) { return c->captureDevice(h, rc); },
                    portHandle);
}

DWORD releaseDevice(DWORD portHandle) {
  return withStatus("releaseDevice", [](ITarnComponent* c, DWORD h, DWORD* rc) { return c->releaseDevice(h, rc); },
                    portHandle);
}

DWORD tarnQueryCache(DWORD portHandle, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded) {
  return guarded([&] { return queryCacheImpl(portHandle, buffer, bufferSize, bytesNeeded); });
}

DWORD exchangeNPAData(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) {
  return guarded([&] { return exchangeNpaImpl(portHandle, request, requestLength, reply, replySize); });
}

DWORD resetFactoryDefaults(DWORD portHandle) {
  // A plain call: the result comes from the HRESULT alone, and the two unused DWORDs are ignored.
  return plain("resetFactoryDefaults",
               [](ITarnComponent* c, DWORD h, DWORD, DWORD) { return c->resetFactoryDefaults(h); }, portHandle);
}

DWORD setAdapterIpAddress(DWORD portHandle, std::string macAddress, std::string ipAddress) {
  traceEntry("setAdapterIpAddress");
  // The strings move into the call object, so a late-finishing operation reads its own copies.
  RunnableRef<SetAddressCall> call = makeCall<SetAddressCall>(portHandle, std::move(macAddress), std::move(ipAddress));
  return runForResult(call.get(), nullptr);
}

DWORD pingAdapter(DWORD portHandle) {
  return plain("pingAdapter", [](ITarnComponent* c, DWORD h, DWORD, DWORD) { return c->pingAdapter(h); },
               portHandle);
}

DWORD setJobCancelMode(DWORD portHandle, DWORD mode) {
  // A mode setter: the HRESULT is the device's Win32 code, so 50 comes back as 50.
  return modeSetter("setJobCancelMode",
               [](ITarnComponent* c, DWORD h, DWORD m, DWORD) { return c->setJobCancelMode(h, m); }, portHandle,
               mode);
}

DWORD setJobControlMode(DWORD portHandle, DWORD mode) {
  return modeSetter("setJobControlMode",
               [](ITarnComponent* c, DWORD h, DWORD m, DWORD) { return c->setJobControlMode(h, m); }, portHandle,
               mode);
}

DWORD setTrueEndOfJobMode(DWORD portHandle, DWORD interval, DWORD timeout) {
  // Interval and timeout pass as the operation's second and third numbers; the test sees {4, 1000,
  // 45000}.
  return modeSetter("setTrueEndOfJobMode",
               [](ITarnComponent* c, DWORD h, DWORD i, DWORD t) { return c->setTrueEndOfJobMode(h, i, t); },
               portHandle, interval, timeout);
}

DWORD setDiscoverySubnetIpList(const std::list<std::string>& subnets) {
  traceEntry("setDiscoverySubnetIpList");
  std::string joined;
  for (const std::string& s : subnets) joined += s + ";";
  RunnableRef<SetSubnetsCall> call = makeCall<SetSubnetsCall>(joined, static_cast<DWORD>(subnets.size()));
  return runForResult(call.get(), nullptr);
}

DWORD getDiscoverySubnetIpList(char* buffer, DWORD bufferSize, DWORD* bytesNeeded, DWORD* entryCount) {
  return guarded([&] { return getSubnetsImpl(buffer, bufferSize, bytesNeeded, entryCount); });
}

DWORD registerForEvents(DWORD* portHandle, EventCallback callback, DWORD* eventType) {
  return registerImpl(portHandle, callback, eventType);
}

DWORD unregisterForEvents(DWORD* portHandle, DWORD* eventType) {
  // Both pointers are dereferenced for the call's arguments, so null is refused first.
  if (portHandle == nullptr || eventType == nullptr) return ERROR_INVALID_PARAMETER;
  // The client id comes from the last successful registerForEvents; the test sees 4321, the id the
  // server gave.
  return plain(
      "unregisterForEvents", [](ITarnComponent* c, DWORD h, DWORD t, DWORD id) { return c->Unadvise(h, t, id); },
      *portHandle, *eventType, gClientId.load());
}

DWORD prepareTarnForUninstall() {
  traceEntry("prepareTarnForUninstall");
  RunnableRef<UninstallCall> call = makeCall<UninstallCall>();
  return runForResult(call.get(), nullptr);
}

DWORD tarnFlushMWOBuffer(DWORD portHandle) {
  return plain("tarnFlushMWOBuffer", [](ITarnComponent* c, DWORD h, DWORD, DWORD) { return c->tarnFlushMWOBuffer(h); },
               portHandle);
}

DWORD tarnAcknowledgedBytes(DWORD portHandle, DWORD* bytes) {
  traceEntry("tarnAcknowledgedBytes");
  // StatusCall is reused here, but its rc slot carries the acknowledged byte count rather than a
  // status.
  RunnableRef<StatusCall> call = makeCall<StatusCall>(
      [](ITarnComponent* c, DWORD h, DWORD* n) { return c->getAcknowledgedBytes(h, n); }, portHandle);
  // No status pointer is passed, so a nonzero count is not read as a failure.
  const DWORD rc = runForResult(call.get(), nullptr);
  // The count is copied only on success and only when the caller gave somewhere to put it.
  if (rc == ERROR_SUCCESS && bytes != nullptr) *bytes = call->status;
  return rc;
}

// These five reserved entry points make no component call. tarnUnregisterApp returns its argument
// unchanged (7 gives 7), and the others return 0.
DWORD tarnRegisterApp(DWORD, DWORD) { return 0; }
DWORD tarnUnregisterApp(DWORD value) { return value; }
DWORD tarnExchangeData(DWORD, DWORD, DWORD, DWORD, DWORD) { return 0; }
DWORD tarnSend(DWORD, DWORD, DWORD, DWORD) { return 0; }
DWORD tarnGetPayload(DWORD, DWORD, DWORD) { return 0; }
