#include "client/event_sink.h"

#include <cstring>
#include <vector>

#include "common/log/logger.h"

namespace qul::tarn {

namespace {

constexpr DWORD kHeaderBytes = 12;   // port handle, type, state code or length

DWORD word(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

}  // namespace

EventSink& EventSink::instance() {
  static EventSink* sink = new EventSink();   // never destroyed: the server may call it until the end
  return *sink;
}

HRESULT EventSink::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == currentIdentifiers().eventSinkIid) {
    *object = static_cast<ITarnEventSink*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT EventSink::OnEvent(const BYTE* buffer, DWORD size) {
  // The block comes from another process: its length word is checked against
  // what arrived before any payload byte is read.
  if (buffer == nullptr || size < kHeaderBytes) {
    Logger::log(kLogComponent, LOG_INFO, "EventSink::OnEvent(): short event block of %u bytes dropped", size);
    return S_OK;
  }
  TarnEvent event{};
  event.portHandle = word(buffer);
  event.type = word(buffer + 4);
  std::vector<BYTE> payload;
  if (event.type == kEventNotification) {
    event.value = word(buffer + 8);
  } else {
    event.length = word(buffer + 8);
    if (event.length > size - kHeaderBytes) {
      Logger::log(kLogComponent, LOG_INFO,
                  "EventSink::OnEvent(): event of type %u claims %u payload bytes, block has %u; dropped", event.type,
                  event.length, size - kHeaderBytes);
      return S_OK;
    }
    // A zero-length payload still gets its own (empty) copy.
    payload.assign(buffer + kHeaderBytes, buffer + kHeaderBytes + event.length);
    payload.reserve(1);
    event.payload = payload.data();
  }
  if (EventCallback callback = callback_.load()) callback(&event);
  return S_OK;
}

}  // namespace qul::tarn
