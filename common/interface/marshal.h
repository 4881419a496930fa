// The wire marshalling helpers of the component interfaces: one proxy call
// (arguments out, HRESULT and out-values back) and the callee's view of text
// and output-buffer arguments. Shared by every proxy and stub of the
// interfaces in tarn_interfaces.h.
#pragma once

#include <string>
#include <vector>

#include "platform/com/rpc.h"

namespace qul::tarn {

// One proxy call: arguments go into args(); send() returns the transport
// failure, or S_OK with the method's HRESULT in result() and its out-values
// ready in out().
class ProxyCall {
 public:
  ProxyCall(IRpcChannel* channel, WORD method) : channel_(channel), method_(method) {}
  WireWriter& args() { return args_; }
  HRESULT send() {
    HRESULT hr = channel_->SendReceive(method_, args_.data(), &reply_);
    if (FAILED(hr)) return hr;
    out_ = WireReader(reply_);
    std::int32_t m;
    if (!out_.i32(&m)) return RPC_X_BAD_STUB_DATA;
    result_ = m;
    return S_OK;
  }
  WireReader& out() { return out_; }
  // The call's answer once the out-values were read (`readOk`).
  HRESULT finish(bool readOk) const { return readOk ? result_ : RPC_X_BAD_STUB_DATA; }
  HRESULT result() const { return result_; }

 private:
  IRpcChannel* channel_;
  WORD method_;
  WireWriter args_;
  std::vector<BYTE> reply_;
  WireReader out_{nullptr, 0};
  HRESULT result_ = S_OK;
};

// Writes an out-value where the caller gave a place for it.
inline bool readOut(WireReader& r, DWORD* target) {
  DWORD v;
  if (!r.u32(&v)) return false;
  if (target) *target = v;
  return true;
}

// A text argument as the callee sees it (null stays null).
struct TextArg {
  std::string text;
  bool isNull = true;
  bool read(WireReader& r) { return r.text(&text, &isNull); }
  const char* get() const { return isNull ? nullptr : text.c_str(); }
};

// A caller's output buffer on the callee's side.
struct OutBufferArg {
  bool present = false;
  DWORD capacity = 0;
  std::vector<BYTE> bytes;
  bool read(WireReader& r) {
    if (!r.outBuffer(&present, &capacity)) return false;
    bytes.assign(present ? capacity : 0, 0);
    return true;
  }
  BYTE* get() { return present ? bytes.data() : nullptr; }
  void write(WireWriter& w) const { w.bytes(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
};

}  // namespace qul::tarn
