// Stand-in for the tick count while the process library is not yet part of
// the build. Used only when no qul_process library exists.
#include <chrono>

#include "platform/process/process.h"

namespace qul {

DWORD GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<DWORD>(ms.count());
}

}  // namespace qul
