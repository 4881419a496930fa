// The server's component interface and event-sink interface as the library
// uses them (ITarnComponent, ITarnEventSink and the built-in identifiers).
#pragma once

#include "common/interface/tarn_interfaces.h"
