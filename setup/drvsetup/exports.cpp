// The library's exports, bound by name by the printer software's installer
// and uninstaller.
#include "setup/drvsetup/steps.h"

// C linkage keeps each name unmangled and default visibility keeps it exported, so callers can
// bind by the names written here.
#define DRVSETUP_EXPORT extern "C" __attribute__((visibility("default")))

using qul::BOOL;
using qul::DWORD;
using qul::LONG;

DRVSETUP_EXPORT BOOL fnWin9xGetPnpString(const char* deviceName, char* buffer, DWORD* size) {
  return qul::drvsetup::win9xGetPnpString(deviceName, buffer, size);
}

DRVSETUP_EXPORT void fnRemoveNMS(DWORD value) { qul::drvsetup::removeNMS(value); }

DRVSETUP_EXPORT void fnCreateDesktopIcon(const char* name) { qul::drvsetup::createDesktopIcon(name); }

DRVSETUP_EXPORT int fnDeleteDesktopIcon(const char* name) { return qul::drvsetup::deleteDesktopIcon(name); }

// The argument is taken to match the caller's signature and is not used.
DRVSETUP_EXPORT BOOL fnDeleteTempINF(DWORD /*ignored*/) { return qul::drvsetup::deleteTempINF(); }

DRVSETUP_EXPORT BOOL fnDeleteFolder32(const char* folder) { return qul::drvsetup::deleteFolder32(folder); }

DRVSETUP_EXPORT BOOL fnAddTARNPort(char* portName) { return qul::drvsetup::addTARNPort(portName); }

// The four arguments are not used; the result is that of createProgramGroup, which ends with the
// shell extension's registration.
DRVSETUP_EXPORT LONG createProgramGroup(DWORD, DWORD, DWORD, DWORD) { return qul::drvsetup::createProgramGroup(); }

DRVSETUP_EXPORT LONG cleanUSBClasses(const char* text) { return qul::drvsetup::cleanUSBClasses(text); }

DRVSETUP_EXPORT int fnCheckFileVersion() { return qul::drvsetup::checkFileVersion(); }

// The two USB clean exports call the same step and differ only in the flag they pass.
DRVSETUP_EXPORT DWORD fnQulUSBClean() { return qul::drvsetup::qulUSBClean(false); }

DRVSETUP_EXPORT DWORD QulUSBClean(DWORD, DWORD, DWORD, DWORD) { return qul::drvsetup::qulUSBClean(true); }
