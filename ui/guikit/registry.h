// The utility's registry wrapper. A key path given relative to a printer
// (root key null) is turned into the real location for the running Windows
// version; any other root key is used with the path as given.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace qul {

// A registry failure, carrying its Win32 code.
class CRegistryException {
 public:
  explicit CRegistryException(LONG error) : m_lError(error) {}
  LONG GetError() const { return m_lError; }

 private:
  LONG m_lError;
};

// Windows versions as GetOSVer reports them.
enum OSVer { OSVER_UNKNOWN = 0, OSVER_WIN32S = 1, OSVER_WIN95 = 2, OSVER_WIN98 = 3, OSVER_NT4 = 4, OSVER_WIN2000 = 5 };

// The security a created key gets: the entries of its access list, when the
// system can build one.
struct RegistrySecurity {
  bool custom = false;     // false: the key gets the default security
  struct Entry {
    const char* trustee;   // a built-in group or account
    DWORD rights;          // key rights granted
  };
  static constexpr int kEntries = 4;
  Entry entries[kEntries] = {};
};

class CRegistry {
 public:
  // Rights a key's users get: read the key, create, set and delete values and
  // subkeys; no change of permissions or owner.
  static constexpr DWORD kUserRights = 0x20019 | 0x0002 | 0x0004 | 0x10000;
  static constexpr DWORD kFullControl = 0xF003F;

  CRegistry() = default;
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  virtual void Create(DWORD* disposition, HKEY root, const std::string& path, DWORD options, DWORD access,
                      const void* securityAttributes);
  virtual BOOL Open(HKEY root, const std::string& path, DWORD options, DWORD access);
  virtual void Close();
  virtual void Remove(const std::string& subKey);
  virtual void DeleteValue(const std::string& name);
  virtual void Write(const std::string& name, const void* data, DWORD size, DWORD type);
  virtual void Read(void* data, DWORD* size, DWORD* type, const std::string& name);
  virtual LONG GetLastError() const { return m_lastError; }
  virtual BOOL EnumValue(DWORD index, std::string* name, DWORD* type, std::vector<BYTE>* data);
  virtual BOOL EnumKey(DWORD index, std::string* name);
  // Saving and loading hives is not offered by this system's registry: these
  // fail with ERROR_NOT_SUPPORTED.
  virtual void SaveKey(const std::string& file);
  virtual void RestoreKey(const std::string& file);
  virtual void LoadKey(const std::string& subKey, const std::string& file);
  virtual void UnloadKey(const std::string& subKey);

  void SetFriendlyName(const std::string& name) { m_friendlyName = name; }
  static int GetOSVer();
  // The access list for created keys; custom stays false when "SetEntriesInAclA"
  // cannot be had from "advapi32.dll".
  static RegistrySecurity CreateSecurityDescriptor();

  // Where the last Create or Open went.
  HKEY ResolvedRoot() const { return m_root; }
  const std::string& ResolvedPath() const { return m_path; }
  bool IsOpen() const { return m_open; }

  // The location of a printer-relative path for this version and printer.
  static void Resolve(int osVer, const std::string& friendlyName, const std::string& path, HKEY* root,
                      std::string* resolved);

 private:
  void ResolveFor(HKEY root, const std::string& path);
  void Check(LONG result);

  HKEY m_key = nullptr;
  bool m_open = false;
  LONG m_lastError = ERROR_SUCCESS;
  std::string m_friendlyName;
  HKEY m_root = nullptr;
  std::string m_path;
};

// Small helpers the dialogs use: read a DWORD or a string, throwing on failure.
DWORD ReadDword(CRegistry& reg, const std::string& name);
std::string ReadString(CRegistry& reg, const std::string& name, DWORD maxBytes);
void WriteDword(CRegistry& reg, const std::string& name, DWORD value);
void WriteString(CRegistry& reg, const std::string& name, const std::string& value);

}  // namespace qul
