// Stubs: each method reads its in-values in parameter order (any shortfall is
// RPC_X_BAD_STUB_DATA and the object is not called), calls the object, and
// writes the method's HRESULT and its out-values in parameter order.
#include "common/interface/marshal.h"
#include "common/tarnps/proxies.h"

namespace qul::tarnps {

using tarn::TextArg;
using tarn::OutBufferArg;

namespace {

// Holds a counted reference to the object, taken on construction and dropped on destruction;
// sinkIid_ is the id that sinks are unmarshaled under.
class ComponentStub final : public IRpcStub {
 public:
  ComponentStub(ITarnComponent* object, REFIID sinkIid) : o_(object), sinkIid_(sinkIid) { o_->AddRef(); }
  ~ComponentStub() override { o_->Release(); }

  // The returned HRESULT is the transport result; the object's own HRESULT is the first value
  // written to out. Numbers outside 1 to 29 give RPC_S_PROCNUM_OUT_OF_RANGE.
  HRESULT Invoke(WORD method, WireReader& in, WireWriter& out, IRpcChannel* channel) override {
    switch (method) {
      case 1: return openPortEx(in, out);
      case 2: return openPort(in, out);
      case 3: return deletePort(in, out);
      case 4: return closePort(in, out);
      case 5: return enumTarnPorts(in, out);
      case 6: return startDocPort(in, out);
      case 7: return endDocPort(in, out);
      case 8: return writePort(in, out);
      // Methods with only DWORD arguments share helpers, which read the words and call the member
      // pointer given here.
      case 9: return twoWords(in, out, &ITarnComponent::setJobCancelMode);
      case 10: return twoWords(in, out, &ITarnComponent::setJobControlMode);
      case 11: return advise(in, out, channel);
      case 12: return threeWords(in, out, &ITarnComponent::Unadvise);
      case 13: return threeWords(in, out, &ITarnComponent::setTrueEndOfJobMode);
      case 14: return fullRefresh(in, out);
      case 15: return enumAll(in, out);
      case 16: return enumSpecificPort(in, out);
      case 17: return queryCache(in, out);
      case 18: return exchangeNpaData(in, out);
      case 19: return oneWord(in, out, &ITarnComponent::resetFactoryDefaults);
      case 20: return setAdapterIpAddress(in, out);
      case 21: return oneWord(in, out, &ITarnComponent::pingAdapter);
      case 22: return wordOut(in, out, &ITarnComponent::captureDevice);
      case 23: return wordOut(in, out, &ITarnComponent::releaseDevice);
      case 24: return setSubnetList(in, out);
      case 25: return getSubnetList(in, out);
      case 26: return noArgs(in, out);
      case 27: return oneWord(in, out, &ITarnComponent::tarnFlushMWOBuffer);
      case 28: return wordOut(in, out, &ITarnComponent::getPortModelId);
      case 29: return wordOut(in, out, &ITarnComponent::getAcknowledgedBytes);
      default: return RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  // Returned before the object is called, with nothing written to out.
  static HRESULT bad() { return RPC_X_BAD_STUB_DATA; }

  HRESULT openPortEx(WireReader& in, WireWriter& out) {
    DWORD r1, r2, r3, present, handle, r5;
    if (!in.u32(&r1) || !in.u32(&r2) || !in.u32(&r3) || !in.u32(&present) || !in.u32(&handle) || !in.u32(&r5)) {
      return bad();
    }
    // present decides whether the object gets a pointer or null, reproducing the caller's null.
    out.i32(o_->openPortEx(r1, r2, r3, present ? &handle : nullptr, r5));
    // handle is written even when present was 0, keeping the reply's shape fixed; the value is
    // then the one received.
    out.u32(handle);
    return S_OK;
  }

  HRESULT openPort(WireReader& in, WireWriter& out) {
    TextArg name;
    if (!name.read(in)) return bad();
    // Outs start at 0, so anything the object leaves unset returns as 0.
    DWORD rc = 0, handle = 0;
    out.i32(o_->openPort(&rc, name.get(), &handle));
    out.u32(rc);
    out.u32(handle);
    return S_OK;
  }

  HRESULT deletePort(WireReader& in, WireWriter& out) {
    TextArg name;
    if (!name.read(in)) return bad();
    out.i32(o_->deletePort(name.get()));
    return S_OK;
  }

  HRESULT closePort(WireReader& in, WireWriter& out) { return twoWords(in, out, &ITarnComponent::closePort); }

  HRESULT enumTarnPorts(WireReader& in, WireWriter& out) {
    DWORD nameLength, level;
    TextArg server;
    OutBufferArg buffer;
    // Read in the proxy's write order; a short read of any of them stops here.
    if (!in.u32(&nameLength) || !server.read(in) || !in.u32(&level) || !buffer.read(in)) return bad();
    DWORD rc = 0, needed = 0, count = 0;
    // buffer.get() gives the object a buffer of the caller's capacity; buffer.write then sends its
    // contents back between rc and needed.
    out.i32(o_->enumTarnPorts(&rc, nameLength, server.get(), level, buffer.capacity, buffer.get(), &needed, &count));
    out.u32(rc);
    buffer.write(out);
    out.u32(needed);
    out.u32(count);
    return S_OK;
  }

  HRESULT startDocPort(WireReader& in, WireWriter& out) {
    DWORD handle, jobId, level, fromSpooler, raw;
    TextArg printer, document;
    if (!in.u32(&handle) || !printer.read(in) || !in.u32(&jobId) || !in.u32(&level) || !document.read(in) ||
        !in.u32(&fromSpooler) || !in.u32(&raw)) {
      return bad();
    }
    DWORD rc = 0;
    out.i32(o_->startDocPort(&rc, handle, printer.get(), jobId, level, document.get(), fromSpooler, raw));
    out.u32(rc);
    return S_OK;
  }

  HRESULT endDocPort(WireReader& in, WireWriter& out) {
    DWORD handle, fromSpooler;
    if (!in.u32(&handle) || !in.u32(&fromSpooler)) return bad();
    DWORD rc = 0;
    out.i32(o_->endDocPort(&rc, handle, fromSpooler));
    out.u32(rc);
    return S_OK;
  }

  HRESULT writePort(WireReader& in, WireWriter& out) {
    DWORD handle;
    const BYTE* data;
    std::uint32_t size;
    // The byte count comes from the block itself, so the object gets exactly the bytes that
    // arrived.
    if (!in.u32(&handle) || !in.bytes(&data, &size)) return bad();
    DWORD rc = 0, written = 0;
    out.i32(o_->writePort(&rc, handle, size, data, &written));
    out.u32(rc);
    out.u32(written);
    return S_OK;
  }

  HRESULT advise(WireReader& in, WireWriter& out, IRpcChannel* channel) {
    IID iid;
    DWORD ref, handle, type;
    if (!in.guid(&iid) || !in.u32(&ref) || !in.u32(&handle) || !in.u32(&type)) return bad();
    IUnknown* sink = nullptr;
    if (ref != 0) {
      // Unmarshaled under the stub's sink id, not the received iid, matching the proxy, which
      // marshals only under that id. A failure here is returned as the transport result, and the
      // object is not called.
      HRESULT hr = channel->UnmarshalInterface(sinkIid_, ref, reinterpret_cast<void**>(&sink));
      if (FAILED(hr)) return hr;
    }
    DWORD clientId = 0;
    out.i32(o_->Advise(iid, sink, handle, type, &clientId));
    out.u32(clientId);
    // Drops the reference from UnmarshalInterface after the call; an object that keeps the sink
    // must hold its own.
    if (sink) sink->Release();
    return S_OK;
  }

  HRESULT fullRefresh(WireReader& in, WireWriter& out) {
    DWORD createPorts;
    if (!in.u32(&createPorts)) return bad();
    DWORD rc = 0;
    out.i32(o_->fullRefresh(&rc, createPorts));
    out.u32(rc);
    return S_OK;
  }

  HRESULT enumAll(WireReader&, WireWriter& out) {
    char* text = nullptr;
    out.i32(o_->enumAll(&text));
    out.text(text);
    // Freed after it is written, whatever the object returned.
    CoTaskMemFree(text);
    return S_OK;
  }

  HRESULT enumSpecificPort(WireReader& in, WireWriter& out) {
    TextArg name;
    if (!name.read(in)) return bad();
    char* text = nullptr;
    DWORD found = 0;
    // text and found go back whatever the result, and the text is freed afterwards.
    out.i32(o_->tarnEnumSpecificPort(name.get(), &text, &found));
    out.text(text);
    out.u32(found);
    CoTaskMemFree(text);
    return S_OK;
  }

  HRESULT queryCache(WireReader& in, WireWriter& out) {
    DWORD handle;
    OutBufferArg buffer;
    if (!in.u32(&handle) || !buffer.read(in)) return bad();
    DWORD needed = 0;
    out.i32(o_->tarnQueryCache(handle, buffer.capacity, buffer.get(), &needed));
    buffer.write(out);
    out.u32(needed);
    return S_OK;
  }

  HRESULT exchangeNpaData(WireReader& in, WireWriter& out) {
    DWORD handle;
    const BYTE* request;
    std::uint32_t requestLength;
    OutBufferArg reply;
    if (!in.u32(&handle) || !in.bytes(&request, &requestLength) || !reply.read(in)) return bad();
    // Starts at the capacity, as the proxy's in/out replySize does; its value after the call
    // follows the reply bytes.
    DWORD size = reply.capacity;
    out.i32(o_->exchangeNPAData(handle, request, requestLength, reply.get(), &size));
    reply.write(out);
    out.u32(size);
    return S_OK;
  }

  HRESULT setAdapterIpAddress(WireReader& in, WireWriter& out) {
    DWORD handle;
    TextArg first, second;
    if (!in.u32(&handle) || !first.read(in) || !second.read(in)) return bad();
    out.i32(o_->setAdapterIpAddress(handle, first.get(), second.get()));
    return S_OK;
  }

  HRESULT setSubnetList(WireReader& in, WireWriter& out) {
    TextArg list;
    DWORD ignored;
    // The unused word is still read, so a short frame is refused.
    if (!list.read(in) || !in.u32(&ignored)) return bad();
    out.i32(o_->setDiscoverySubnetIpList(list.get(), ignored));
    return S_OK;
  }

  HRESULT getSubnetList(WireReader&, WireWriter& out) {
    char* text = nullptr;
    DWORD count = 0;
    out.i32(o_->getDiscoverySubnetIpList(&text, &count));
    out.text(text);
    out.u32(count);
    CoTaskMemFree(text);
    return S_OK;
  }

  // Method 26 has no in-values.
  HRESULT noArgs(WireReader&, WireWriter& out) {
    out.i32(o_->prepareTarnForUninstall());
    return S_OK;
  }

  // Each shared reader takes its words in order and writes only the object's HRESULT, plus value
  // for wordOut.
  HRESULT oneWord(WireReader& in, WireWriter& out, HRESULT (ITarnComponent::*m)(DWORD)) {
    DWORD a;
    if (!in.u32(&a)) return bad();
    out.i32((o_->*m)(a));
    return S_OK;
  }
  HRESULT twoWords(WireReader& in, WireWriter& out, HRESULT (ITarnComponent::*m)(DWORD, DWORD)) {
    DWORD a, b;
    if (!in.u32(&a) || !in.u32(&b)) return bad();
    out.i32((o_->*m)(a, b));
    return S_OK;
  }
  HRESULT threeWords(WireReader& in, WireWriter& out, HRESULT (ITarnComponent::*m)(DWORD, DWORD, DWORD)) {
    DWORD a, b, c;
    if (!in.u32(&a) || !in.u32(&b) || !in.u32(&c)) return bad();
    out.i32((o_->*m)(a, b, c));
    return S_OK;
  }
  HRESULT wordOut(WireReader& in, WireWriter& out, HRESULT (ITarnComponent::*m)(DWORD, DWORD*)) {
    // value starts at 0, so an unset out returns 0.
    DWORD a, value = 0;
    if (!in.u32(&a)) return bad();
    out.i32((o_->*m)(a, &value));
    out.u32(value);
    return S_OK;
  }

  ITarnComponent* o_;
  IID sinkIid_;
};

// Serves one method, number 1; any other number gives RPC_S_PROCNUM_OUT_OF_RANGE. It holds a
// counted reference to the object, as ComponentStub does.
class EventSinkStub final : public IRpcStub {
 public:
  explicit EventSinkStub(ITarnEventSink* object) : o_(object) { o_->AddRef(); }
  ~EventSinkStub() override { o_->Release(); }
  HRESULT Invoke(WORD method, WireReader& in, WireWriter& out, IRpcChannel*) override {
    if (method != 1) return RPC_S_PROCNUM_OUT_OF_RANGE;
    const BYTE* data;
    std::uint32_t size;
    if (!in.bytes(&data, &size)) return RPC_X_BAD_STUB_DATA;
    out.i32(o_->OnEvent(data, size));
    return S_OK;
  }

 private:
  ITarnEventSink* o_;
};

}  // namespace

// Each stub adds a reference to object in its constructor and drops it when destroyed.
IRpcStub* newComponentStub(ITarnComponent* object, REFIID sinkIid) { return new ComponentStub(object, sinkIid); }
IRpcStub* newEventSinkStub(ITarnEventSink* object) { return new EventSinkStub(object); }

}  // namespace qul::tarnps
