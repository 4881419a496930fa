// Resources carried inside a library: data tables a module ships with itself
// and finds again at run time, as FindResource / LoadResource / LockResource /
// SizeofResource do on Windows.
//
// A module declares its resources once with QUL_RESOURCE_DIRECTORY: a table of
// entries, each a type name, a resource name and a block of read-only bytes.
// The table is exported under one well-known symbol; the look-up finds it
// through the system loader for exactly the module named by the handle (a
// directory exported by some other loaded module never answers for it).
//
// A module is named by its base address, the address at which the system
// loader mapped it (what HMODULE is on Windows). moduleBaseOf() gives the base
// of the module that contains a given code or data address, so a library
// reaches its own resources with moduleBaseOf(&someFunctionOfItsOwn).
#pragma once

#include "platform/base/win32.h"

namespace qul {

struct ResourceEntry {
  const char* type;   // e.g. "KCMTABLE"; compared without regard to ASCII case
  const char* name;   // e.g. "KcmArrays"; compared without regard to ASCII case
  const void* data;
  DWORD size;
};

struct ResourceDirectory {
  DWORD count;
  const ResourceEntry* entries;
};

using ModuleBase = const void*;          // base address of a loaded module
using HRSRC = const ResourceEntry*;      // a found resource
using HRESDATA = const void*;            // a loaded resource (its bytes)

// Failure codes of the look-up (the Win32 numbers).
namespace res {
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;  // the module carries no resources
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
}  // namespace res

// The module containing address; null with ERROR_MOD_NOT_FOUND when the
// address belongs to no loaded module.
ModuleBase moduleBaseOf(const void* address);

// The resource of that name and type; null with the last error set
// (ERROR_INVALID_HANDLE for an unknown module, or one of the codes above).
HRSRC FindResource(ModuleBase module, const char* name, const char* type);
// The resource's bytes; null with ERROR_INVALID_HANDLE when the resource does
// not belong to the module.
HRESDATA LoadResource(ModuleBase module, HRSRC resource);
// A pointer to the loaded bytes (they stay valid while the module is loaded).
const void* LockResource(HRESDATA loaded);
// The resource's size in bytes; 0 with ERROR_INVALID_HANDLE for a foreign resource.
DWORD SizeofResource(ModuleBase module, HRSRC resource);

}  // namespace qul

#define QUL_RESOURCE_DIRECTORY_SYMBOL "qulResourceDirectory"

// Declares the module's resources; use once per module, at namespace scope:
//   const qul::ResourceEntry kEntries[] = {{"KCMTABLE", "KcmArrays", data, size}};
//   QUL_RESOURCE_DIRECTORY(kEntries);
#define QUL_RESOURCE_DIRECTORY(entries)                                              \
  extern "C" __attribute__((visibility("default"), used))                           \
  const qul::ResourceDirectory qulResourceDirectory = {                             \
      static_cast<qul::DWORD>(sizeof(entries) / sizeof((entries)[0])), (entries)}
