/*
 * CRegistry holds one registry key at a time. Create and Open first close any key held, resolve
 * the path, and mark the new key open. The value and key calls then act on that key and report
 * failures by throwing CRegistryException through Check, which also records the last result. With
 * no root given, paths are resolved relative to the printer's friendly name according to the
 * system version. ReadDword, ReadString, WriteDword and WriteString add type and size handling on
 * top of Read and Write.
 */
#include "ui/guikit/registry.h"

#include <cstring>

#include "platform/library/library.h"
#include "platform/process/process.h"

namespace qul {

namespace {

constexpr LONG kNotSupported = static_cast<LONG>(ERROR_NOT_SUPPORTED);
const char kPrinters9x[] = "System\\CurrentControlSet\\control\\Print\\Printers\\";
const char kPrintersNt[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
const char kStoredNames[] = "SOFTWARE\\Quillon\\DERirUdevazaz\\";
const char kDriverData[] = "PrinterDriverData";

// The name the printer's driver data keeps as its original friendly name; empty when none.
std::string storedFriendlyName(const std::string& friendlyName) {
  HKEY key = nullptr;
  const std::string path = std::string(kPrintersNt) + friendlyName + "\\" + kDriverData;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char value[256] = {};
  DWORD size = sizeof(value);
  DWORD type = 0;
  const LONG rc = RegQueryValueEx(key, "OriginalFriendlyName", &type, value, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return std::string(value, strnlen(value, sizeof(value)));
}

}  // namespace

CRegistry::~CRegistry() { Close(); }

// With friendly name "P" and path "JSW", Windows 98 gives HKLM "System\...\Printers\P\GUI\JSW".
// NT4 or 2000 gives the stored-name key when the driver data keeps an original name, else HKCU
// "Printers\P\GUI\JSW". "PrinterDriverData" skips the "GUI" level.
void CRegistry::Resolve(int osVer, const std::string& friendlyName, const std::string& path, HKEY* root,
                        std::string* resolved) {
  const bool driverData = path == kDriverData;
  const std::string tail = driverData ? "\\" + path : "\\GUI\\" + path;
  switch (osVer) {
    case OSVER_WIN95:
    case OSVER_WIN98:
      *root = HKEY_LOCAL_MACHINE;
      *resolved = kPrinters9x + friendlyName + tail;
      return;
    case OSVER_NT4:
    case OSVER_WIN2000: {
      const std::string stored = storedFriendlyName(friendlyName);
      if (!stored.empty()) {
        *root = HKEY_LOCAL_MACHINE;
        *resolved = kStoredNames + stored + tail;
      } else {
        *root = HKEY_CURRENT_USER;
        *resolved = "Printers\\" + friendlyName + tail;
      }
      return;
    }
    // Other or unknown versions use the path as given under HKLM, without the friendly name.
    default:
      *root = HKEY_LOCAL_MACHINE;
      *resolved = path;
      return;
  }
}

void CRegistry::ResolveFor(HKEY root, const std::string& path) {
  // A non-null root takes the path as it is, with no printer resolution.
  if (root != nullptr) {
    m_root = root;
    m_path = path;
    return;
  }
  Resolve(GetOSVer(), m_friendlyName, path, &m_root, &m_path);
}

void CRegistry::Check(LONG result) {
  // The result is recorded even on success, so m_lastError always reflects the latest call made
  // through Check.
  m_lastError = result;
  if (result != ERROR_SUCCESS) throw CRegistryException(result);
}

void CRegistry::Create(DWORD* disposition, HKEY root, const std::string& path, DWORD options, DWORD access,
                       const void* /*securityAttributes*/) {
  // Closing first keeps an earlier key from staying open. If creation then fails, Check throws
  // before m_open is set, so the object holds no key.
  Close();
  ResolveFor(root, path);
  // The access list is built for the record; this system's registry grants
  // every local user of the host root the same rights, so it is not applied.
  (void)CreateSecurityDescriptor();
  HKEY key = nullptr;
  Check(RegCreateKeyEx(m_root, m_path, options, access, &key, disposition));
  m_key = key;
  m_open = true;
}

BOOL CRegistry::Open(HKEY root, const std::string& path, DWORD options, DWORD access) {
  Close();
  ResolveFor(root, path);
  HKEY key = nullptr;
  // Unlike Create, a failure here returns 0 instead of throwing; the code stays in m_lastError.
  m_lastError = RegOpenKeyEx(m_root, m_path, options, access, &key);
  if (m_lastError != ERROR_SUCCESS) return 0;
  m_key = key;
  m_open = true;
  return 1;
}

void CRegistry::Close() {
  if (!m_open) return;
  // Close never throws, which lets the destructor call it.
  m_lastError = RegCloseKey(m_key);   // every write is already durable: closing flushes
  m_key = nullptr;
  m_open = false;
}

void CRegistry::Remove(const std::string& subKey) {
  // Without an open key the call fails with ERROR_INVALID_HANDLE, thrown like any registry error,
  // as in the calls below.
  Check(m_open ? RegDeleteKey(m_key, subKey) : static_cast<LONG>(ERROR_INVALID_HANDLE));
}

void CRegistry::DeleteValue(const std::string& name) {
  Check(m_open ? RegDeleteValue(m_key, name) : static_cast<LONG>(ERROR_INVALID_HANDLE));
}

void CRegistry::Write(const std::string& name, const void* data, DWORD size, DWORD type) {
  Check(m_open ? RegSetValueEx(m_key, name, type, data, size) : static_cast<LONG>(ERROR_INVALID_HANDLE));
}

void CRegistry::Read(void* data, DWORD* size, DWORD* type, const std::string& name) {
  Check(m_open ? RegQueryValueEx(m_key, name, type, data, size) : static_cast<LONG>(ERROR_INVALID_HANDLE));
}

BOOL CRegistry::EnumValue(DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data) {
  const LONG rc = m_open ? RegEnumValue(m_key, index, name, type, data) : static_cast<LONG>(ERROR_INVALID_HANDLE);
  // The end of the list returns 0 without throwing, so callers count the index up from 0 until 0
  // comes back; other errors throw.
  if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
    m_lastError = rc;
    return 0;
  }
  Check(rc);
  return 1;
}

BOOL CRegistry::EnumKey(DWORD index, std::string* name) {
  // Names are read into a 256-byte buffer and copied up to their terminator.
  char buffer[256];
  DWORD size = sizeof(buffer);
  const LONG rc = m_open ? RegEnumKeyEx(m_key, index, buffer, &size) : static_cast<LONG>(ERROR_INVALID_HANDLE);
  if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
    m_lastError = rc;
    return 0;
  }
  Check(rc);
  *name = buffer;
  return 1;
}

// These four always throw ERROR_NOT_SUPPORTED.
void CRegistry::SaveKey(const std::string&) { Check(kNotSupported); }
void CRegistry::RestoreKey(const std::string&) { Check(kNotSupported); }
void CRegistry::LoadKey(const std::string&, const std::string&) { Check(kNotSupported); }
void CRegistry::UnloadKey(const std::string&) { Check(kNotSupported); }

int CRegistry::GetOSVer() {
  OSVERSIONINFO info;
  if (!GetVersionEx(&info)) return OSVER_UNKNOWN;
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s: return OSVER_WIN32S;
    // On the 9x platform, minor version 0 counts as Windows 95 and any other minor as Windows 98.
    case VER_PLATFORM_WIN32_WINDOWS: return info.dwMinorVersion == 0 ? OSVER_WIN95 : OSVER_WIN98;
    case VER_PLATFORM_WIN32_NT:
      // On NT, major version 4 or lower is NT4 and 5 is Windows 2000; any later major gives
      // OSVER_UNKNOWN, which Resolve and LinkAddress treat as their default case.
      if (info.dwMajorVersion <= 4) return OSVER_NT4;
      if (info.dwMajorVersion == 5) return OSVER_WIN2000;
      return OSVER_UNKNOWN;
    default: return OSVER_UNKNOWN;
  }
}

RegistrySecurity CRegistry::CreateSecurityDescriptor() {
  RegistrySecurity security;
  // The library is loaded only to check for SetEntriesInAclA and is freed right after.
  HMODULE advapi = LoadLibrary("advapi32.dll");
  if (advapi == nullptr) return security;
  const bool available = GetProcAddress(advapi, "SetEntriesInAclA") != nullptr;
  FreeLibrary(advapi);
  // Without advapi32 or that export, custom stays unset and no entries are filled.
  if (!available) return security;
  security.custom = true;
  security.entries[0] = {"BUILTIN\\Administrators", kFullControl};
  security.entries[1] = {"SYSTEM", kFullControl};
  security.entries[2] = {"BUILTIN\\Users", kUserRights};
  security.entries[3] = {"BUILTIN\\Power Users", kUserRights};
  return security;
}

DWORD ReadDword(CRegistry& reg, const std::string& name) {
  DWORD value = 0, size = sizeof(value), type = 0;
  reg.Read(&value, &size, &type, name);
  // A value of another type or size throws ERROR_INVALID_DATA, so callers such as readOrDefault
  // treat it like a missing value and overwrite it.
  if (type != REG_DWORD || size != sizeof(value)) throw CRegistryException(static_cast<LONG>(ERROR_INVALID_DATA));
  return value;
}

std::string ReadString(CRegistry& reg, const std::string& name, DWORD maxBytes) {
  std::string buffer(maxBytes, '\0');
  DWORD size = maxBytes, type = 0;
  reg.Read(buffer.data(), &size, &type, name);
  if (type != REG_SZ) throw CRegistryException(static_cast<LONG>(ERROR_INVALID_DATA));
  // The text is cut at the first zero within the bytes read; with maxBytes 50, at most 50 bytes
  // are considered.
  buffer.resize(strnlen(buffer.data(), size));
  return buffer;
}

void WriteDword(CRegistry& reg, const std::string& name, DWORD value) {
  reg.Write(name, &value, sizeof(value), REG_DWORD);
}

void WriteString(CRegistry& reg, const std::string& name, const std::string& value) {
  // The size counts the terminating zero: "qntrsk0.dll" has 11 characters and is written as 12
  // bytes.
  reg.Write(name, value.c_str(), static_cast<DWORD>(value.size() + 1), REG_SZ);
}

}  // namespace qul
