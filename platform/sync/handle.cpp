/*
 * Each HANDLE is a heap-allocated KernelObject record holding a shared_ptr to its waitable object.
 * makeHandle and DuplicateHandle each allocate a new record, and CloseHandle deletes only the
 * record it is given, so the object lives until its last record is deleted. The magic field marks
 * a live record and is cleared by the destructor.
 */
#include <cstdint>

#include "platform/sync/kernel_object.h"

namespace qul {

class KernelObject {
 public:
  explicit KernelObject(std::shared_ptr<Waitable> object) : object_(std::move(object)) {}
  ~KernelObject() { magic_ = 0; }
  bool valid() const { return magic_ == kMagic; }
  const std::shared_ptr<Waitable>& object() const { return object_; }

 private:
  static constexpr std::uint32_t kMagic = 0x48414E44;   // "HAND"
  std::uint32_t magic_ = kMagic;
  std::shared_ptr<Waitable> object_;
};

HANDLE makeHandle(std::shared_ptr<Waitable> object) {
  // A null object gives a null handle, without setting a last error.
  if (!object) return nullptr;
  return new KernelObject(std::move(object));
}

std::shared_ptr<Waitable> objectOf(HANDLE handle) {
  // Checks for the magic value as well as for null; both failures set ERROR_INVALID_HANDLE.
  if (handle == nullptr || !handle->valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return handle->object();
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  std::shared_ptr<Waitable> object = objectOf(handle);
  if (!object) return WAIT_FAILED;
  return object->wait(timeoutMs);
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || !handle->valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  delete handle;
  return TRUE_;
}

HANDLE DuplicateHandle(HANDLE handle) {
  std::shared_ptr<Waitable> object = objectOf(handle);
  // A bad handle yields nullptr, with ERROR_INVALID_HANDLE already set by objectOf.
  return object ? makeHandle(std::move(object)) : nullptr;
}

}  // namespace qul
