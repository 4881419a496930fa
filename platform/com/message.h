// Thread message queues for the server's message loop: a thread posts to
// another thread by id (the kernel thread id, as the process layer reports
// it); GetMessage waits for the next message of the calling thread.
#pragma once

#include <cstdint>

#include "platform/base/win32.h"

namespace qul {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

struct MSG {
  void* hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
};

// Queues a message for thread `threadId` (its queue is made when first
// needed, so a message posted before the thread first waits is kept).
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the exit code to the calling thread.
void PostQuitMessage(int exitCode);
// Waits for the calling thread's next message; 0 for WM_QUIT, else non-zero.
// `hwnd`, `filterMin` and `filterMax` are accepted and ignored (no windows).
BOOL GetMessage(MSG* msg, void* hwnd, UINT filterMin, UINT filterMax);
// Like GetMessage with a limit: WAIT_TIMEOUT when nothing came in time.
DWORD GetMessageTimeout(MSG* msg, DWORD timeoutMs);
BOOL TranslateMessage(const MSG* msg);
LPARAM DispatchMessage(const MSG* msg);
// The calling thread's id, the one PostThreadMessage takes.
DWORD messageThreadId();

}  // namespace qul
