// Inspection of kernel objects for tests and diagnostics.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync/handle.h"

namespace qul::sync {

// Threads of any process now waiting on an event or semaphore (waiters that
// died while waiting are still counted).
std::uint64_t waiterCount(HANDLE handle);

// The file that holds the named object `name` under run/.
std::string objectPath(const std::string& name);

}  // namespace qul::sync
