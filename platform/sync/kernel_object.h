// What a HANDLE points to: a handle record that shares one waitable object with
// its duplicates. Each CreateX/OpenX/DuplicateHandle makes a new record, so
// closing one handle leaves the others working; the object goes with the last.
// Other services (processes) make their own waitable kinds through makeHandle.
#pragma once

#include <memory>

#include "platform/sync/handle.h"

namespace qul {

class Waitable {
 public:
  virtual ~Waitable() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error set).
  virtual DWORD wait(DWORD timeoutMs) = 0;
};

// A new handle to `object`.
HANDLE makeHandle(std::shared_ptr<Waitable> object);
// The object behind a handle; null (and ERROR_INVALID_HANDLE) for a bad handle.
std::shared_ptr<Waitable> objectOf(HANDLE handle);

template <typename T>
std::shared_ptr<T> objectAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(objectOf(handle));
}

}  // namespace qul
