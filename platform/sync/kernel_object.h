// What a HANDLE points to: a handle record that shares one waitable object with
// its duplicates. Each CreateX/OpenX/DuplicateHandle makes a new record, so
// closing one handle leaves the others working; the object goes with the last.
// Other services (processes) make their own waitable kinds through makeHandle.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/handle.h"

namespace qul {

// A shared library may carry its own copy of the platform code, and a handle
// may travel between the copies of one process; each object kind therefore
// names itself with a fixed tag (kTypeTag) instead of relying on RTTI, whose
// identity differs between copies.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (last error set).
  virtual DWORD wait(DWORD timeoutMs) = 0;
  virtual std::uint32_t typeTag() const = 0;
};

// A new handle to `object`.
HANDLE makeHandle(std::shared_ptr<Waitable> object);
// The object behind a handle; null (and ERROR_INVALID_HANDLE) for a bad handle.
std::shared_ptr<Waitable> objectOf(HANDLE handle);

// The object behind a handle as kind T; null when it is of another kind.
template <typename T>
std::shared_ptr<T> objectAs(HANDLE handle) {
  std::shared_ptr<Waitable> object = objectOf(handle);
  if (!object || object->typeTag() != T::kTypeTag) return nullptr;
  return std::static_pointer_cast<T>(object);
}

}  // namespace qul
