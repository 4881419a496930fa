// Proxies: each method writes its in-values in parameter order, sends, and
// reads the method's HRESULT and its out-values in parameter order.
#include <algorithm>
#include <cstring>

#include "common/interface/marshal.h"
#include "common/tarnps/proxies.h"

namespace qul::tarnps {

using tarn::ProxyCall;
using tarn::readOut;

namespace {

// Writes larger than this go as several calls, so no frame exceeds its bound.
constexpr DWORD kWriteChunk = 4u * 1024u * 1024u;

template <class I>
class ProxyBase : public I, public IRpcProxy {
 public:
  ProxyBase(IRpcChannel* channel, REFIID iid) : channel_(channel), iid_(iid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == iid_) {
      AddRef();
      *object = static_cast<I*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return channel_->AddRef(); }
  ULONG Release() override { return channel_->Release(); }
  IUnknown* unknown() override { return static_cast<I*>(this); }

 protected:
  IRpcChannel* channel_;
  IID iid_;
};

class ComponentProxy final : public ProxyBase<ITarnComponent> {
 public:
  ComponentProxy(IRpcChannel* channel, REFIID iid, REFIID sinkIid) : ProxyBase(channel, iid), sinkIid_(sinkIid) {}

  HRESULT openPortEx(DWORD r1, DWORD r2, DWORD r3, DWORD* portHandle, DWORD r5) override {
    // Method numbers and argument order must match ComponentStub::Invoke and its readers; a change
    // on one side needs the same change on the other.
    ProxyCall c(channel_, 1);
    c.args().u32(r1);
    c.args().u32(r2);
    c.args().u32(r3);
    // A presence flag goes before the value so the stub can hand the object null when the caller
    // passed null; in that case both words are 0.
    c.args().u32(portHandle != nullptr ? 1 : 0);
    c.args().u32(portHandle != nullptr ? *portHandle : 0);
    c.args().u32(r5);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), portHandle));
  }

  HRESULT openPort(DWORD* rc, const char* portName, DWORD* portHandle) override {
    ProxyCall c(channel_, 2);
    // Only the name is sent; rc and portHandle are out-values read back after the call.
    c.args().text(portName);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), rc) && readOut(c.out(), portHandle));
  }

  HRESULT deletePort(const char* portName) override {
    ProxyCall c(channel_, 3);
    c.args().text(portName);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }

  HRESULT closePort(DWORD r1, DWORD r2) override {
    ProxyCall c(channel_, 4);
    c.args().u32(r1);
    c.args().u32(r2);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }

  HRESULT enumTarnPorts(DWORD* rc, DWORD serverNameLength, const char* serverName, DWORD level, DWORD bufferSize,
                        BYTE* buffer, DWORD* bytesNeeded, DWORD* count) override {
    ProxyCall c(channel_, 5);
    c.args().u32(serverNameLength);
    c.args().text(serverName);
    c.args().u32(level);
    // The buffer goes as an out-buffer of bufferSize; its contents return in the reply between rc
    // and bytesNeeded, where the stub's buffer.write puts them.
    c.args().outBuffer(buffer, bufferSize);
    HRESULT hr = c.send();
    if (FAILED(hr)) return hr;
    WireReader& o = c.out();
    // The && chain stops at the first short read, and finish is told whether all four values
    // arrived.
    return c.finish(readOut(o, rc) && o.copyOut(buffer, bufferSize) && readOut(o, bytesNeeded) && readOut(o, count));
  }

  HRESULT startDocPort(DWORD* rc, DWORD portHandle, const char* printerName, DWORD jobId, DWORD level,
                       const char* documentName, DWORD fromSpooler, DWORD raw) override {
    ProxyCall c(channel_, 6);
    c.args().u32(portHandle);
    c.args().text(printerName);
    c.args().u32(jobId);
    c.args().u32(level);
    c.args().text(documentName);
    c.args().u32(fromSpooler);
    c.args().u32(raw);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), rc));
  }

  HRESULT endDocPort(DWORD* rc, DWORD portHandle, DWORD fromSpooler) override {
    ProxyCall c(channel_, 7);
    c.args().u32(portHandle);
    c.args().u32(fromSpooler);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), rc));
  }

  HRESULT writePort(DWORD* rc, DWORD portHandle, DWORD byteCount, const BYTE* data, DWORD* written) override {
    // A null data pointer is accepted only with a zero count.
    if (data == nullptr && byteCount > 0) return E_POINTER;
    DWORD total = 0;
    DWORD offset = 0;
    HRESULT hr = S_OK;
    // A do-while, so a zero-byte write still makes one call, with a chunk of 0.
    do {
      // Splits the data into kWriteChunk pieces: 10 MiB goes as calls of 4, 4 and 2 MiB.
      DWORD chunk = std::min(byteCount - offset, kWriteChunk);
      DWORD chunkRc = 0;
      DWORD chunkWritten = 0;
      hr = writeChunk(&chunkRc, portHandle, chunk, data ? data + offset : nullptr, &chunkWritten);
      // A transport failure returns at once, leaving *written unset.
      if (FAILED(hr)) return hr;
      total += chunkWritten;
      offset += chunk;
      // rc ends up holding the last chunk's code.
      if (rc) *rc = chunkRc;
      // A nonzero code or a short write ends the loop; *written then gets the bytes written so
      // far.
      if (chunkRc != 0 || chunkWritten < chunk) break;
    } while (offset < byteCount);
    if (written) *written = total;
    return hr;
  }

  HRESULT setJobCancelMode(DWORD portHandle, DWORD mode) override { return twoWords(9, portHandle, mode); }
  HRESULT setJobControlMode(DWORD portHandle, DWORD mode) override { return twoWords(10, portHandle, mode); }

  HRESULT Advise(REFIID iid, IUnknown* sink, DWORD portHandle, DWORD eventType, DWORD* clientId) override {
    DWORD ref = 0;
    // Only the event sink can be passed; anything else arrives as null and
    // the component refuses it.
    if (sink != nullptr && iid == sinkIid_ && FAILED(channel_->MarshalInterface(iid, sink, &ref))) ref = 0;
    // A failed MarshalInterface also sends ref 0, so the call still goes out, with no sink.
    ProxyCall c(channel_, 11);
    // The iid goes even when no sink does, so the component sees which interface was offered.
    c.args().guid(iid);
    c.args().u32(ref);
    c.args().u32(portHandle);
    c.args().u32(eventType);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), clientId));
  }

  HRESULT Unadvise(DWORD portHandle, DWORD eventType, DWORD clientId) override {
    return threeWords(12, portHandle, eventType, clientId);
  }

  HRESULT setTrueEndOfJobMode(DWORD portHandle, DWORD interval, DWORD timeout) override {
    return threeWords(13, portHandle, interval, timeout);
  }

  HRESULT fullRefresh(DWORD* rc, DWORD createPorts) override {
    ProxyCall c(channel_, 14);
    c.args().u32(createPorts);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), rc));
  }

  HRESULT enumAll(char** text) override {
    // Checked and cleared before sending, so every failure leaves *text null.
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    ProxyCall c(channel_, 15);
    HRESULT hr = c.send();
    // The caller owns the returned text and frees it with CoTaskMemFree, as freeText does.
    return FAILED(hr) ? hr : c.finish(c.out().taskText(text));
  }

  HRESULT tarnEnumSpecificPort(const char* portName, char** text, DWORD* found) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    ProxyCall c(channel_, 16);
    c.args().text(portName);
    HRESULT hr = c.send();
    if (FAILED(hr)) return hr;
    bool ok = c.out().taskText(text) && readOut(c.out(), found);
    // If found cannot be read after the text was, the text is freed so a failed call never hands
    // memory to the caller.
    if (!ok) freeText(text);
    return c.finish(ok);
  }

  HRESULT tarnQueryCache(DWORD portHandle, DWORD bufferSize, BYTE* buffer, DWORD* bytesNeeded) override {
    ProxyCall c(channel_, 17);
    c.args().u32(portHandle);
    c.args().outBuffer(buffer, bufferSize);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(c.out().copyOut(buffer, bufferSize) && readOut(c.out(), bytesNeeded));
  }

  HRESULT exchangeNPAData(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply,
                          DWORD* replySize) override {
    // replySize is both in and out: capacity on entry, reply size on return.
    if ((request == nullptr && requestLength > 0) || replySize == nullptr) return E_POINTER;
    // Kept before the call because readOut overwrites *replySize with the size the stub reports.
    DWORD capacity = *replySize;
    ProxyCall c(channel_, 18);
    c.args().u32(portHandle);
    c.args().bytes(request, requestLength);
    c.args().outBuffer(reply, capacity);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(c.out().copyOut(reply, capacity) && readOut(c.out(), replySize));
  }

  HRESULT resetFactoryDefaults(DWORD portHandle) override { return oneWord(19, portHandle); }

  HRESULT setAdapterIpAddress(DWORD portHandle, const char* first, const char* second) override {
    ProxyCall c(channel_, 20);
    c.args().u32(portHandle);
    c.args().text(first);
    c.args().text(second);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }

  HRESULT pingAdapter(DWORD portHandle) override { return oneWord(21, portHandle); }

  HRESULT captureDevice(DWORD portHandle, DWORD* rc) override { return wordOut(22, portHandle, rc); }
  HRESULT releaseDevice(DWORD portHandle, DWORD* rc) override { return wordOut(23, portHandle, rc); }

  HRESULT setDiscoverySubnetIpList(const char* list, DWORD ignored) override {
    ProxyCall c(channel_, 24);
    c.args().text(list);
    // The unused word is still sent, since the stub reads it.
    c.args().u32(ignored);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }

  HRESULT getDiscoverySubnetIpList(char** text, DWORD* count) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    ProxyCall c(channel_, 25);
    HRESULT hr = c.send();
    if (FAILED(hr)) return hr;
    bool ok = c.out().taskText(text) && readOut(c.out(), count);
    if (!ok) freeText(text);
    return c.finish(ok);
  }

  HRESULT prepareTarnForUninstall() override {
    ProxyCall c(channel_, 26);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }

  HRESULT tarnFlushMWOBuffer(DWORD portHandle) override { return oneWord(27, portHandle); }
  HRESULT getPortModelId(DWORD portHandle, DWORD* modelId) override { return wordOut(28, portHandle, modelId); }
  HRESULT getAcknowledgedBytes(DWORD portHandle, DWORD* bytes) override { return wordOut(29, portHandle, bytes); }

 private:
  static void freeText(char** text) {
    CoTaskMemFree(*text);
    *text = nullptr;
  }
  // Method 8, reached only through writePort, one chunk at a time.
  HRESULT writeChunk(DWORD* rc, DWORD portHandle, DWORD count, const BYTE* data, DWORD* written) {
    ProxyCall c(channel_, 8);
    c.args().u32(portHandle);
    c.args().bytes(data, count);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), rc) && readOut(c.out(), written));
  }
  // These helpers cover methods whose in-values are one to three DWORDs, with at most one DWORD
  // out; the stub's helpers of the same names read the same shapes.
  HRESULT oneWord(WORD method, DWORD a) {
    ProxyCall c(channel_, method);
    c.args().u32(a);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }
  HRESULT twoWords(WORD method, DWORD a, DWORD b) {
    ProxyCall c(channel_, method);
    c.args().u32(a);
    c.args().u32(b);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }
  HRESULT threeWords(WORD method, DWORD a, DWORD b, DWORD d) {
    ProxyCall c(channel_, method);
    c.args().u32(a);
    c.args().u32(b);
    c.args().u32(d);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }
  HRESULT wordOut(WORD method, DWORD a, DWORD* out) {
    ProxyCall c(channel_, method);
    c.args().u32(a);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.finish(readOut(c.out(), out));
  }

  // The sink id of this installation, the only id Advise will marshal.
  IID sinkIid_;
};

class EventSinkProxy final : public ProxyBase<ITarnEventSink> {
 public:
  EventSinkProxy(IRpcChannel* channel, REFIID iid) : ProxyBase(channel, iid) {}
  // Method 1 is the sink's only method; the event bytes go as a single byte block.
  HRESULT OnEvent(const BYTE* buffer, DWORD size) override {
    if (buffer == nullptr && size > 0) return E_POINTER;
    ProxyCall c(channel_, 1);
    c.args().bytes(buffer, size);
    HRESULT hr = c.send();
    return FAILED(hr) ? hr : c.result();
  }
};

}  // namespace

// Each call makes a new proxy; nothing in this file deletes it, since Release goes to the channel.
IRpcProxy* newComponentProxy(IRpcChannel* channel, REFIID iid, REFIID sinkIid) {
  return new ComponentProxy(channel, iid, sinkIid);
}

IRpcProxy* newEventSinkProxy(IRpcChannel* channel, REFIID iid) { return new EventSinkProxy(channel, iid); }

}  // namespace qul::tarnps
