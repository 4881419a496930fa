// Thread message queues, as PostThreadMessage / GetMessage / DispatchMessage.
//
// A thread gets a queue the first time it calls PeekMessage or GetMessage
// (as on Windows, where a thread's queue appears with its first call into the
// window manager); a thread that wants messages posted to it before it starts
// waiting calls PeekMessage once. PostThreadMessage to a thread without a queue
// fails with ERROR_INVALID_THREAD_ID. The queue goes away when its thread ends.
// There are no windows: DispatchMessage hands a message to nothing and only
// exists so that message loops read as they always have.
#pragma once

#include <cstdint>

#include "platform/base/win32.h"

namespace qul {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using HWND = void*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;   // tick count when posted
};

// Queues a message for the thread `threadId` (an id from GetCurrentThreadId).
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with `exitCode` as wParam to the calling thread.
void PostQuitMessage(int exitCode);
// Waits for the next message whose number lies in [filterMin, filterMax]
// (0, 0: any message). Returns 0 for WM_QUIT, -1 when `msg` is null (with the
// last error ERROR_INVALID_PARAMETER), otherwise a positive value. `window`
// must be null: only thread messages exist.
BOOL GetMessage(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// The same with a bound: WAIT_TIMEOUT when nothing arrived within `timeoutMs`,
// WAIT_OBJECT_0 with `*msg` filled otherwise.
DWORD GetMessageTimeout(MSG* msg, DWORD timeoutMs);
// Looks at the queue without waiting: TRUE and the message (removed with
// PM_REMOVE) when one is there. Creates the calling thread's queue.
BOOL PeekMessage(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// No windows to call: always 0.
LPARAM DispatchMessage(const MSG* msg);
// No keyboard translation without windows: always FALSE.
BOOL TranslateMessage(const MSG* msg);

}  // namespace qul
