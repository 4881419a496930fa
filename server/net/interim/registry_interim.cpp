// Stand-in for the registry while it is not yet part of the build: every key
// is missing. Used only when no qul_registry library exists.
#include "platform/registry/registry.h"

namespace qul {

const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(0x80000000u);
const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(0x80000001u);
const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(0x80000002u);

LONG RegOpenKeyEx(HKEY, std::string_view, DWORD, DWORD, HKEY*) { return ERROR_FILE_NOT_FOUND; }
LONG RegCloseKey(HKEY) { return ERROR_SUCCESS; }
LONG RegQueryValueEx(HKEY, std::string_view, DWORD*, void*, DWORD*) { return ERROR_FILE_NOT_FOUND; }
LONG RegEnumKeyEx(HKEY, DWORD, char*, DWORD*) { return ERROR_NO_MORE_ITEMS; }

}  // namespace qul
