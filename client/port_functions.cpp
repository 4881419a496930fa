// The port functions: the semantics of a print-spooler port monitor, TRUE or
// FALSE with the reason in the thread's last error.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/tarnclient.h"
#include "client/worker_call.h"

namespace qul::tarn {

namespace {

// TRUE for code 0; the code becomes the last error either way.
BOOL portResult(DWORD code) {
  // The code is stored even on success, so callers see 0 as the last error after TRUE.
  SetLastError(code);
  return code == ERROR_SUCCESS ? TRUE_ : FALSE_;
}

// A null pointer becomes an empty string, so every call object always has text to pass by c_str().
std::string textOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

// ---- enumPorts ---------------------------------------------------------------

class EnumTarnPortsCall final : public CallObject {
 public:
  // The vector is one byte longer than the caller's size and zero filled, so a reply that fills
  // all bufferSize bytes still ends in a NUL that readPackedPorts can find.
  EnumTarnPortsCall(const char* name, DWORD level, DWORD bufferSize)
      : buffer(static_cast<std::size_t>(bufferSize) + 1, 0),
        hasName_(name != nullptr),
        name_(textOrEmpty(name)),
        level_(level),
        bufferSize_(bufferSize) {}

  HRESULT perform(ITarnComponent* c) override {
    // The length counts the NUL. A null name is sent as length 0 with a null pointer, which
    // differs from an empty name sent as length 1.
    const DWORD nameLength = hasName_ ? static_cast<DWORD>(name_.size() + 1) : 0;
    return c->enumTarnPorts(&status, nameLength, hasName_ ? name_.c_str() : nullptr, level_, bufferSize_,
                            buffer.data(), &bytesNeeded, &count);
  }

  // The server's own result code, kept apart from the HRESULT of the call itself.
  DWORD status = 0;
  DWORD bytesNeeded = 0;
  DWORD count = 0;
  std::vector<BYTE> buffer;   // the packed reply (one spare zero byte at the end)

 private:
  bool hasName_;
  std::string name_;
  DWORD level_;
  // The server is told the caller's size, not the vector's, so the spare byte is never offered to
  // it.
  DWORD bufferSize_;
};

// One port as the server packs it: NUL-terminated strings and, at level 2, type and reserved as
// single signed bytes.
struct PackedPort {
  std::string name;
  std::string monitor;
  std::string description;
  DWORD type = 0;
  DWORD reserved = 0;
};

// Reads `count` entries of the packed form. False when the reply runs past
// its buffer.
bool readPackedPorts(const std::vector<BYTE>& buffer, DWORD level, DWORD count, std::vector<PackedPort>* ports) {
  std::size_t pos = 0;
  // Reads the NUL-terminated string at pos and moves past its NUL. It fails when no NUL remains
  // before the end of the buffer.
  auto text = [&](std::string* out) {
    const void* nul = pos < buffer.size() ? std::memchr(buffer.data() + pos, 0, buffer.size() - pos) : nullptr;
    if (nul == nullptr) return false;
    const std::size_t end = static_cast<const BYTE*>(nul) - buffer.data();
    out->assign(reinterpret_cast<const char*>(buffer.data() + pos), end - pos);
    pos = end + 1;
    return true;
  };
  // One byte widened to 32 bits with its sign.
  auto signedByte = [&](DWORD* out) {
    if (pos >= buffer.size()) return false;
    *out = static_cast<DWORD>(static_cast<std::int32_t>(static_cast<std::int8_t>(buffer[pos++])));
    return true;
  };
  // A level 1 entry is only a name. A level 2 entry adds monitor, description, type and reserved
  // in that order. Ports read before a failure stay in ports.
  for (DWORD i = 0; i < count; ++i) {
    PackedPort p;
    if (!text(&p.name)) return false;
    if (level == 2 && !(text(&p.monitor) && text(&p.description) && signedByte(&p.type) && signedByte(&p.reserved))) {
      return false;
    }
    ports->push_back(std::move(p));
  }
  return true;
}

// The bytes the caller's buffer needs for these ports: the structures plus
// every string with its NUL.
std::size_t unpackedSize(DWORD level, const std::vector<PackedPort>& ports) {
  std::size_t size = 0;
  for (const PackedPort& p : ports) {
    // For example, a level 1 port named "LPT1" adds sizeof(PORT_INFO_1) plus 5. The 3 at level 2
    // counts three NULs.
    size += level == 1 ? sizeof(PORT_INFO_1) + p.name.size() + 1
                       : sizeof(PORT_INFO_2) + p.name.size() + p.monitor.size() + p.description.size() + 3;
  }
  return size;
}

// Structures from the start of the buffer, strings from its end downward
// (the first string ends at the buffer's last byte).
void unpackPorts(DWORD level, const std::vector<PackedPort>& ports, BYTE* buffer, DWORD bufferSize) {
  // The caller must ensure bufferSize is at least unpackedSize, because place moves top downward
  // with no bound. Zeroing first leaves any gap between the structures and the strings as zeros.
  std::memset(buffer, 0, bufferSize);
  char* top = reinterpret_cast<char*>(buffer) + bufferSize;
  auto place = [&](const std::string& s) {
    top -= s.size() + 1;
    std::memcpy(top, s.c_str(), s.size() + 1);
    return top;
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PackedPort& p = ports[i];
    if (level == 1) {
      // Every structure points into the same buffer, so its strings stay valid for as long as the
      // caller keeps that buffer.
      PORT_INFO_1 info{place(p.name)};
      std::memcpy(buffer + i * sizeof info, &info, sizeof info);
    } else {
      PORT_INFO_2 info{};
      info.pPortName = place(p.name);
      info.pMonitorName = place(p.monitor);
      info.pDescription = place(p.description);
      info.fPortType = p.type;
      info.Reserved = p.reserved;
      std::memcpy(buffer + i * sizeof info, &info, sizeof info);
    }
  }
}

// One round with the server. The packed ports on success; otherwise the
// last error to report (170 for a call that failed or did not finish).
struct EnumRound {
  DWORD error = ERROR_SUCCESS;
  DWORD serverBytesNeeded = 0;
  std::vector<PackedPort> ports;
};

EnumRound enumRound(const char* name, DWORD level, DWORD bufferSize) {
  EnumRound round;
  RunnableRef<EnumTarnPortsCall> call = makeCall<EnumTarnPortsCall>(name, level, bufferSize);
  WorkerOutcome outcome = runWorkerCall(call.get());
  // A call that did not finish, or whose HRESULT failed, is reported as ERROR_BUSY whatever the
  // HRESULT was.
  if (!outcome.finished || FAILED(outcome.result)) {
    round.error = ERROR_BUSY;
  } else if (call->status != ERROR_SUCCESS) {
    round.error = call->status;
    // Only a server refusal carries bytesNeeded; every other outcome leaves it 0.
    round.serverBytesNeeded = call->bytesNeeded;
  } else if (!readPackedPorts(call->buffer, level, call->count, &round.ports)) {
    // The reply is malformed when an entry overruns its buffer. The partly read ports are kept in
    // round but are not used.
    round.error = ERROR_INVALID_DATA;
  }
  return round;
}

BOOL enumPortsImpl(const char* name, DWORD level, BYTE* ports, DWORD bufferSize, DWORD* bytesNeeded,
                   DWORD* countReturned) {
  // Bad levels are refused before any server call. A null ports buffer is allowed only with size
  // 0, which is how a caller asks for the size.
  if (level != 1 && level != 2) return portResult(ERROR_INVALID_LEVEL);
  if ((ports == nullptr && bufferSize != 0) || bytesNeeded == nullptr || countReturned == nullptr) {
    return portResult(ERROR_INVALID_PARAMETER);
  }
  *countReturned = 0;
  EnumRound round = enumRound(name, level, bufferSize);
  // The server sizes the reply for 32-bit structures; this platform's are
  // larger. A refusal is answered with the size the caller really needs,
  // learnt from a second round with a buffer the server accepts.
  if (round.error == ERROR_INSUFFICIENT_BUFFER) {
    const DWORD serverNeeded = round.serverBytesNeeded;
    // For example, the server asks for 200 bytes measured with 32-bit structures. This round
    // fetches the ports with 200 bytes so the real size can be computed from them.
    round = enumRound(name, level, serverNeeded);
    if (round.error != ERROR_SUCCESS) {
      *bytesNeeded = round.error == ERROR_INSUFFICIENT_BUFFER ? round.serverBytesNeeded : serverNeeded;
      return portResult(round.error == ERROR_SUCCESS ? ERROR_INSUFFICIENT_BUFFER : round.error);
    }
    *bytesNeeded = static_cast<DWORD>(unpackedSize(level, round.ports));
    // Even when the second round succeeds, nothing is copied. The caller gets the real size with
    // ERROR_INSUFFICIENT_BUFFER and must call again.
    return portResult(ERROR_INSUFFICIENT_BUFFER);
  }
  if (round.error != ERROR_SUCCESS) return portResult(round.error);
  // A first-round success can still be too small here, since the server measured with its own
  // structure sizes.
  const std::size_t needed = unpackedSize(level, round.ports);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (needed > bufferSize) return portResult(ERROR_INSUFFICIENT_BUFFER);
  // With no ports, needed is 0, so a zero-size buffer passes, nothing is written, and the count
  // becomes 0.
  if (bufferSize != 0) unpackPorts(level, round.ports, ports, bufferSize);
  *countReturned = static_cast<DWORD>(round.ports.size());
  return portResult(ERROR_SUCCESS);
}

// ---- openPort ----------------------------------------------------------------

class OpenPortCall final : public CallObject {
 public:
  // The server fills status and handle. The handle is passed on only when the combined result is
  // success.
  explicit OpenPortCall(const char* name) : name_(textOrEmpty(name)) {}
  HRESULT perform(ITarnComponent* c) override { return c->openPort(&status, name_.c_str(), &handle); }
  DWORD status = 0;
  DWORD handle = 0;

 private:
  std::string name_;
};

// ---- startDocPort --------------------------------------------------------------

class StartDocPortCall final : public CallObject {
 public:
  StartDocPortCall(DWORD handle, std::string printerName, DWORD jobId, DWORD level, std::string documentName,
                   DWORD fromSpooler, DWORD raw)
      : handle_(handle),
        printerName_(std::move(printerName)),
        jobId_(jobId),
        level_(level),
        documentName_(std::move(documentName)),
        fromSpooler_(fromSpooler),
        raw_(raw) {}
  HRESULT perform(ITarnComponent* c) override {
    return c->startDocPort(&status, handle_, printerName_.c_str(), jobId_, level_, documentName_.c_str(),
                           fromSpooler_, raw_);
  }
  DWORD status = 0;

 private:
  DWORD handle_;
  std::string printerName_;
  DWORD jobId_;
  DWORD level_;
  std::string documentName_;
  DWORD fromSpooler_;
  DWORD raw_;
};

// ---- writePort / endDocPort -------------------------------------------------------

class WritePortCall final : public CallObject {
 public:
  // A null data pointer is sent as zero bytes, whatever count says.
  WritePortCall(DWORD handle, const BYTE* data, DWORD count)
      : handle_(handle), data_(data, data + (data ? count : 0)), count_(data ? count : 0) {}
  HRESULT perform(ITarnComponent* c) override {
    return c->writePort(&status, handle_, count_, data_.data(), &written);
  }
  DWORD status = 0;
  DWORD written = 0;

 private:
  DWORD handle_;
  std::vector<BYTE> data_;   // a copy: the caller may reuse its buffer once the export returned
  DWORD count_;
};

class EndDocPortCall final : public CallObject {
 public:
  EndDocPortCall(DWORD handle, DWORD fromSpooler) : handle_(handle), fromSpooler_(fromSpooler) {}
  HRESULT perform(ITarnComponent* c) override { return c->endDocPort(&status, handle_, fromSpooler_); }
  DWORD status = 0;

 private:
  DWORD handle_;
  DWORD fromSpooler_;
};

class DeletePortCall final : public CallObject {
 public:
  explicit DeletePortCall(const char* name) : name_(textOrEmpty(name)) {}
  // The server's deletePort returns no status word, so the call's HRESULT is the only sign that it
  // arrived.
  HRESULT perform(ITarnComponent* c) override { return c->deletePort(name_.c_str()); }

 private:
  std::string name_;
};

class FullRefreshCall final : public CallObject {
 public:
  explicit FullRefreshCall(DWORD createPorts) : createPorts_(createPorts) {}
  HRESULT perform(ITarnComponent* c) override { return c->fullRefresh(&result, createPorts_); }
  DWORD result = 0;

 private:
  DWORD createPorts_;
};

// Logs an entering line for the named export. The FunctionTrace exists only for this statement.
void traceEntry(const char* function) { FunctionTrace(kLogComponent, function).trace("entering"); }

}  // namespace

// Used by the application functions as well.
DWORD writeThroughWorker(DWORD portHandle, const BYTE* data, DWORD count, DWORD* bytesWritten) {
  // Cleared first and filled from the server only when the call finished, so an unfinished write
  // reports 0 bytes written.
  if (bytesWritten) *bytesWritten = 0;
  RunnableRef<WritePortCall> call = makeCall<WritePortCall>(portHandle, data, count);
  WorkerOutcome outcome = runWorkerCall(call.get());
  DWORD code = applicationResult(outcome, call->status);
  if (outcome.finished && bytesWritten) *bytesWritten = call->written;
  return code;
}

DWORD startDocThroughWorker(DWORD portHandle, const std::string& printerName, DWORD jobId, DWORD level,
                            const std::string& documentName, DWORD fromSpooler, DWORD raw) {
  RunnableRef<StartDocPortCall> call =
      makeCall<StartDocPortCall>(portHandle, printerName, jobId, level, documentName, fromSpooler, raw);
  WorkerOutcome outcome = runWorkerCall(call.get());
  return applicationResult(outcome, call->status);
}

DWORD endDocThroughWorker(DWORD portHandle, DWORD fromSpooler) {
  RunnableRef<EndDocPortCall> call = makeCall<EndDocPortCall>(portHandle, fromSpooler);
  return runForResult(call.get(), &call->status);
}

}  // namespace qul::tarn

using namespace qul;
using namespace qul::tarn;

BOOL enumPorts(const char* name, DWORD level, BYTE* ports, DWORD bufferSize, DWORD* bytesNeeded,
               DWORD* countReturned) {
  // Only allocation failure is caught, as ERROR_NOT_ENOUGH_MEMORY; the strings and vectors built
  // for the reply are what allocate.
  try {
    return enumPortsImpl(name, level, ports, bufferSize, bytesNeeded, countReturned);
  } catch (const std::bad_alloc&) {
    return portResult(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL openPort(const char* portName, DWORD* portHandle) {
  traceEntry("openPort[W]");
  RunnableRef<OpenPortCall> call = makeCall<OpenPortCall>(portName);
  WorkerOutcome outcome = runWorkerCall(call.get());
  const DWORD code = applicationResult(outcome, call->status);
  // With a null portHandle the server call still runs; the handle is simply not returned.
  if (code == ERROR_SUCCESS && portHandle != nullptr) *portHandle = call->handle;
  return portResult(code);
}

BOOL startDocPort(DWORD portHandle, const char* printerName, DWORD jobId, DWORD level, const BYTE* docInfo) {
  traceEntry("startDocPort[W]");
  // Both document records begin with the same three pointers.
  const auto* info = reinterpret_cast<const DOC_INFO_2*>(docInfo);
  // A missing record or document name is sent as "test". Raw mode is read only from a level 2
  // record, because dwMode exists only there.
  const std::string documentName = info && info->pDocName ? std::string(info->pDocName) : std::string("test");
  const DWORD raw = info && level == 2 && info->dwMode == DI_MODE_RAW ? 1 : 0;
  // This export always passes fromSpooler as 1.
  return portResult(startDocThroughWorker(portHandle, textOrEmpty(printerName), jobId, level, documentName, 1, raw));
}

BOOL writePort(DWORD portHandle, const BYTE* data, DWORD count, DWORD* bytesWritten) {
  traceEntry("writePort");
  try {
    // Copying the caller's data into the call object can throw bad_alloc, which is caught here.
    return portResult(writeThroughWorker(portHandle, data, count, bytesWritten));
  } catch (const std::bad_alloc&) {
    return portResult(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL endDocPort(DWORD portHandle) {
  traceEntry("endDocPort");
  return portResult(endDocThroughWorker(portHandle, 1));
}

// Closing makes no server call, so any handle, even one never opened, gives TRUE.
BOOL closePort(DWORD) { return TRUE_; }

BOOL deletePort(const char* portName) {
  RunnableRef<DeletePortCall> call = makeCall<DeletePortCall>(portName);
  WorkerOutcome outcome = runWorkerCall(call.get());
  // The server's deletePort always succeeds; a failed call means the server
  // never got it (it is unreachable), which is no success.
  if (outcome.finished && FAILED(outcome.result)) return portResult(static_cast<DWORD>(outcome.result) & 0xFFFF);
  // A call that did not finish reports ERROR_BUSY, the same code the enumeration uses.
  return portResult(outcome.finished ? ERROR_SUCCESS : ERROR_BUSY);
}

BOOL fullRefresh(DWORD createPorts) {
  traceEntry("fullRefresh");
  RunnableRef<FullRefreshCall> call = makeCall<FullRefreshCall>(createPorts);
  return portResult(runForResult(call.get(), &call->result));
}
