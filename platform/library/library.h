// Loading shared libraries by name, as LoadLibrary / GetProcAddress / FreeLibrary.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul {

struct Module;             // a loaded library (opaque)
using HMODULE = Module*;

// A name ending in ".dll" is mapped to ".so"; a file name without an extension
// gets ".so" (a trailing "." keeps it without one). A name without a directory is
// looked for, without regard to case, in the host root's system directory, then
// beside the calling program, then by the system loader's own rules. A path
// with a directory is used as it is (Windows paths are mapped into the root).
// Null with the last error ERROR_MOD_NOT_FOUND (or ERROR_BAD_EXE_FORMAT).
HMODULE LoadLibrary(const std::string& name);
void* GetProcAddress(HMODULE module, const char* procName);   // null: ERROR_PROC_NOT_FOUND
BOOL FreeLibrary(HMODULE module);
// The path the module was loaded from.
std::string moduleFileName(HMODULE module);
// Why the calling thread's last LoadLibrary or FreeLibrary failed (the loader's
// message), for the text a person sees; empty after a success.
std::string lastLoadError();
// Maps "x.dll" to "x.so" and "x.exe" to "x"; other names are returned unchanged.
std::string hostFileName(const std::string& windowsName);

}  // namespace qul
