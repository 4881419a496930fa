// The three identifiers an installation names in its Runtime key: the
// component's class id, its interface id and the event sink's interface id.
// They are process-wide: read once at start-up, then only read.
#pragma once

#include "common/interface/tarn_interfaces.h"
#include "server/app/runtime_context.h"

namespace qul::app {

struct LocalizedIds {
  CLSID serverClsid = tarn::kDefaultServerClsid;
  IID serverIid = tarn::kDefaultServerIid;
  IID eventSinkIid = tarn::kDefaultEventSinkIid;
};

// Reads the default model id, then "ServerCLSID", "ServerIID" and
// "EventSinkIID" (each at most 38 characters). Returns 0, the registry error
// or the conversion's HRESULT; on failure `*ids` is unchanged.
LONG readLocalizedIds(RuntimeContext& context, LocalizedIds* ids);

// The identifiers the whole server uses.
LocalizedIds localizedIds();
void setLocalizedIds(const LocalizedIds& ids);

}  // namespace qul::app
