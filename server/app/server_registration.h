// The COM class and ProgID keys of the server under HKEY_CLASSES_ROOT.
#pragma once

#include <string>

#include "platform/registry/registry.h"
#include "platform/com/guid.h"

namespace qul::app {

constexpr const char* kFriendlyName = "Tarn, Tarn Support Module";

struct ProgIds {
  std::string progId;                    // "Tarn.<prefix>tarnsrv.TarnComponent.1"
  std::string versionIndependentProgId;  // the same without ".1"
};

ProgIds buildProgIds(const std::string& installationPrefix);

// Writes the class key (AppId, friendly name, LocalServer32, ProgID,
// VersionIndependentProgID) and both ProgID keys.
void registerServer(const CLSID& clsid, const std::string& modulePath, const ProgIds& ids);
// Deletes the class key, the ProgID key and the VersionIndependentProgID key
// with everything below them.
void unregisterServer(const CLSID& clsid, const ProgIds& ids);

// Deletes `subKey` of `parent` and all its sub-keys; the first failure ends it.
LONG deleteKeyRecursive(HKEY parent, const std::string& subKey);

}  // namespace qul::app
