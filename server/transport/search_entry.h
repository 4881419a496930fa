// One subnet to search for adapters (all addresses in host order).
#pragma once

#include "platform/base/win32.h"

namespace qul::transport {

struct SearchEntry {
  DWORD network = 0;
  DWORD broadcast = 0;
  DWORD mask = 0;
};

}  // namespace qul::transport
