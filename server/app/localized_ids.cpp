/*
 * Reads the three identifiers from the installation's Runtime key and keeps the process-wide copy
 * behind a mutex; localizedIds returns a copy, so callers never hold the lock.
 */
#include "server/app/localized_ids.h"

#include <mutex>
#include <string>

#include "platform/registry/registry.h"

namespace qul::app {

namespace {

std::mutex gIdsLock;   // guards gIds; written once at start-up
LocalizedIds gIds;

LONG readGuid(HKEY key, const char* name, GUID* guid) {
  char text[kGuidStringLength + 1] = {};
  DWORD size = sizeof text;
  DWORD type = 0;
  LONG rc = RegQueryValueEx(key, name, &type, text, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  // The forced terminator at index 38 ends the text even when the stored value fills the buffer
  // without one.
  text[kGuidStringLength] = '\0';
  return CLSIDFromString(text, guid);
}

}  // namespace

LONG readLocalizedIds(RuntimeContext& context, LocalizedIds* ids) {
  LONG rc = ERROR_SUCCESS;
  // Only the error matters here: an unreadable model id stops the read before the Runtime key is
  // opened.
  context.defaultModelId(&rc);
  if (rc != ERROR_SUCCESS) return rc;
  HKEY key = nullptr;
  rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, context.runtimeKeyPath(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  LocalizedIds read;
  rc = readGuid(key, "ServerCLSID", &read.serverClsid);
  if (rc == ERROR_SUCCESS) rc = readGuid(key, "ServerIID", &read.serverIid);
  if (rc == ERROR_SUCCESS) rc = readGuid(key, "EventSinkIID", &read.eventSinkIid);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS) *ids = read;
  return rc;
}

LocalizedIds localizedIds() {
  std::lock_guard<std::mutex> guard(gIdsLock);
  return gIds;
}

void setLocalizedIds(const LocalizedIds& ids) {
  std::lock_guard<std::mutex> guard(gIdsLock);
  gIds = ids;
}

}  // namespace qul::app
