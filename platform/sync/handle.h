// Kernel object handles: mutexes, events, semaphores and processes share one
// handle type, waited on with WaitForSingleObject and released with CloseHandle.
#pragma once

#include "platform/base/win32.h"

namespace qul {

class KernelObject;       // reference-counted; the last CloseHandle frees it
using HANDLE = KernelObject*;

// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner died: the caller now owns
// it), WAIT_TIMEOUT (258) or WAIT_FAILED. `timeoutMs` may be INFINITE.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
BOOL CloseHandle(HANDLE handle);
// A second handle to the same object.
HANDLE DuplicateHandle(HANDLE handle);

}  // namespace qul
