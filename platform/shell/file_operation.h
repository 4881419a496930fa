// The shell's file operation, for deleting: a folder pattern such as
// "C:\\Program Files\\Quillon\\*.*" deletes every matching entry of that
// folder, folders with everything below them. Entries that cannot be
// deleted (a file in use, see platform/files) are left where they are and
// the operation goes on; the result then is the last such error and
// fAnyOperationsAborted stays false, as the system reports a partial delete.
// Symbolic links are deleted, never followed.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul {

constexpr DWORD FO_MOVE = 1;
constexpr DWORD FO_COPY = 2;
constexpr DWORD FO_DELETE = 3;
constexpr DWORD FO_RENAME = 4;

constexpr DWORD FOF_SILENT = 0x0004;
constexpr DWORD FOF_NOCONFIRMATION = 0x0010;
constexpr DWORD FOF_ALLOWUNDO = 0x0040;
constexpr DWORD FOF_NOERRORUI = 0x0400;

struct SHFILEOPSTRUCT {
  void* hwnd = nullptr;
  DWORD wFunc = 0;
  std::string pFrom;      // one path or pattern ("*" and "?" in the last component)
  std::string pTo;
  DWORD fFlags = 0;
  BOOL fAnyOperationsAborted = FALSE_;
};

// Only FO_DELETE is offered (others: ERROR_NOT_SUPPORTED). Without
// FOF_NOCONFIRMATION the operation asks through a message box first; an
// answer other than Yes cancels it (ERROR_CANCELLED, aborted set).
// 0 on success, otherwise a Win32 code.
int SHFileOperation(SHFILEOPSTRUCT* operation);

}  // namespace qul
