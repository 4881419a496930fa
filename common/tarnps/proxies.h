// The proxy and stub classes behind the factory.
#pragma once

#include "platform/com/rpc.h"
#include "common/interface/tarn_interfaces.h"

namespace qul::tarnps {

IRpcProxy* newComponentProxy(IRpcChannel* channel, REFIID iid, REFIID sinkIid);
IRpcProxy* newEventSinkProxy(IRpcChannel* channel, REFIID iid);
IRpcStub* newComponentStub(ITarnComponent* object, REFIID sinkIid);
IRpcStub* newEventSinkStub(ITarnEventSink* object);

}  // namespace qul::tarnps
