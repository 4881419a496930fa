#include "platform/base/win32.h"

#include <cerrno>

// The calling thread's last error lives in one place per process, even when
// several shared libraries carry their own copy of this code: the programs
// export qul_last_error_slot (see CMakeLists.txt), and the dynamic linker binds
// every library's calls to that one definition, as a Windows thread has one
// last error however many DLLs set it.
extern "C" __attribute__((visibility("default"), noinline)) qul::DWORD* qul_last_error_slot() {
  thread_local qul::DWORD slot = qul::ERROR_SUCCESS;
  return &slot;
}

namespace qul {

DWORD GetLastError() { return *qul_last_error_slot(); }
void SetLastError(DWORD code) { *qul_last_error_slot() = code; }

DWORD win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EBUSY: return ERROR_BUSY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOSPC: return ERROR_WRITE_FAULT;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace qul
