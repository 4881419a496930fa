// The library's one event receiver: the server calls OnEvent with each
// serialised event; the sink hands it to the application's callback as a
// TarnEvent.
#pragma once

#include <atomic>

#include "client/binding.h"
#include "client/tarnclient.h"

namespace qul::tarn {

class EventSink final : public ITarnEventSink {
 public:
  // The process's sink (its count starts at 1: the library's own reference).
  static EventSink& instance();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
  // The sink lives as long as the process; the count is only kept.
  ULONG Release() override { return --refs_; }
  HRESULT OnEvent(const BYTE* buffer, DWORD size) override;

  // Replaces the callback (null: events are dropped).
  void setCallback(EventCallback callback) { callback_.store(callback); }
  ULONG references() const { return refs_.load(); }

 private:
  EventSink() = default;
  std::atomic<ULONG> refs_{1};
  std::atomic<EventCallback> callback_{nullptr};
};

}  // namespace qul::tarn
