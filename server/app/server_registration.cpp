/*
 * Writes and removes the server's COM registration under HKEY_CLASSES_ROOT. buildProgIds derives
 * both ProgIDs from the installation prefix. registerServer writes the class key and both ProgID
 * keys, logging failures without stopping. unregisterServer deletes those three trees through
 * deleteKeyRecursive.
 */
#include "server/app/server_registration.h"

#include "common/log/logger.h"

namespace qul::app {

namespace {

constexpr const char* kComponent = "TarnSupportModule";
constexpr DWORD kSubkeyNameSize = 256;

LONG setText(HKEY key, const std::string& name, const std::string& text) {
  // The size counts the terminating NUL, as REG_SZ data expects.
  return RegSetValueEx(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Writes the default value of parent\subKey (created when missing).
void setKeyDefault(HKEY parent, const std::string& subKey, const std::string& text) {
  HKEY key = nullptr;
  // A key that cannot be created is skipped without a report.
  if (RegCreateKeyEx(parent, subKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) return;
  setText(key, "", text);
  RegCloseKey(key);
}

}  // namespace

ProgIds buildProgIds(const std::string& installationPrefix) {
  ProgIds ids;
  // With prefix "ab" this gives "Tarn.abtarnsrv.TarnComponent" and, below,
  // "Tarn.abtarnsrv.TarnComponent.1".
  ids.versionIndependentProgId = "Tarn." + installationPrefix + "tarnsrv.TarnComponent";
  ids.progId = ids.versionIndependentProgId + ".1";
  return ids;
}

void registerServer(const CLSID& clsid, const std::string& modulePath, const ProgIds& ids) {
  const std::string clsidText = guidToString(clsid);
  const std::string classKey = "CLSID\\" + clsidText;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_CLASSES_ROOT, classKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    Logger::log(kComponent, LOG_TRACE, "Error Creating CLSID Key, Value: %d", static_cast<int>(rc));
  } else {
    rc = setText(key, "AppId", clsidText);
    if (rc != ERROR_SUCCESS) Logger::log(kComponent, LOG_TRACE, "Error Setting AppID, Value: %d", static_cast<int>(rc));
    rc = setText(key, "", kFriendlyName);
    if (rc != ERROR_SUCCESS) {
      Logger::log(kComponent, LOG_TRACE, "Error Setting Friendly Name, Value: %d", static_cast<int>(rc));
    }
    setKeyDefault(key, "LocalServer32", modulePath);
    setKeyDefault(key, "ProgID", ids.progId);
    setKeyDefault(key, "VersionIndependentProgID", ids.versionIndependentProgId);
    RegCloseKey(key);
  }
  // The ProgID keys are written even when the class key could not be created.
  setKeyDefault(HKEY_CLASSES_ROOT, ids.versionIndependentProgId, kFriendlyName);
  setKeyDefault(HKEY_CLASSES_ROOT, ids.versionIndependentProgId + "\\CLSID", clsidText);
  setKeyDefault(HKEY_CLASSES_ROOT, ids.versionIndependentProgId + "\\CurVer", ids.progId);
  setKeyDefault(HKEY_CLASSES_ROOT, ids.progId, kFriendlyName);
  setKeyDefault(HKEY_CLASSES_ROOT, ids.progId + "\\CLSID", clsidText);
}

void unregisterServer(const CLSID& clsid, const ProgIds& ids) {
  deleteKeyRecursive(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(clsid));
  deleteKeyRecursive(HKEY_CLASSES_ROOT, ids.progId);
  deleteKeyRecursive(HKEY_CLASSES_ROOT, ids.versionIndependentProgId);
}

LONG deleteKeyRecursive(HKEY parent, const std::string& subKey) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(parent, subKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[kSubkeyNameSize];
    DWORD size = kSubkeyNameSize;
    // Index 0 every time: each deleted sub-key shifts the rest down, so the first one is always
    // the next to go.
    rc = RegEnumKeyEx(key, 0, name, &size);
    if (rc != ERROR_SUCCESS) break;
    rc = deleteKeyRecursive(key, name);
    if (rc != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  // ERROR_NO_MORE_ITEMS is the only way out that goes on to delete the key itself; any other code,
  // from the enumeration or from a child's deletion, is returned with the key left in place.
  if (rc != ERROR_NO_MORE_ITEMS) return rc;
  return RegDeleteKey(parent, subKey);
}

}  // namespace qul::app
