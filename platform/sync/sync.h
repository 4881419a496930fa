// Named and unnamed kernel objects: mutexes, events and semaphores.
//
// A name maps to one object per host root, shared by every process of that root
// (the objects live under run/). Create* on an existing name opens it and sets
// the last error to ERROR_ALREADY_EXISTS; Open* on a missing name returns null
// with ERROR_FILE_NOT_FOUND. Functions returning BOOL set the last error on failure.
//
// Mutexes are owned by a thread and may be taken again by their owner (counted).
// A mutex whose owning process dies is handed to the next waiter, whose wait
// returns WAIT_ABANDONED.
#pragma once

#include <string>

#include "platform/sync/handle.h"

namespace qul {

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x1F0003;

// `name` null or empty: an unnamed object private to the process.
HANDLE CreateMutex(bool initialOwner, const char* name);
HANDLE OpenMutex(DWORD access, bool inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);   // ERROR_NOT_OWNER when the caller does not own it

HANDLE CreateEvent(bool manualReset, bool initialState, const char* name);
HANDLE OpenEvent(DWORD access, bool inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the waiters present at the call (all of them for a manual-reset
// event, one for an auto-reset event) and leaves the event reset.
BOOL PulseEvent(HANDLE event);

HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, const char* name);
HANDLE OpenSemaphore(DWORD access, bool inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

}  // namespace qul
