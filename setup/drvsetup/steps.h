// The installation and removal steps of the driver setup library. Each step
// stands alone: it does its work, goes on past missing keys and files, and
// reports at most through its result and the debug output.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/win32.h"

namespace qul::drvsetup {

// Values the installation supplies, under HKEY_LOCAL_MACHINE
// "Software\\Quillon\\REDavidiv\\Setup": "UsbVendorId" ("VID_xxxx", the vendor
// part of the printer's USB hardware id), "UsbProductId" ("PID_xxxx") and
// "ShellExtensionClsid" (the class id of the shell extension library, in braces).
struct SetupSettings {
  std::string usbVendorId;
  std::string usbProductId;
  std::string shellExtensionClsid;
  // "VID_xxxx&PID_xxxx", or empty when either part is not set.
  std::string hardwareId() const;
};
SetupSettings readSetupSettings();
constexpr const char* kSettingsKey = "Software\\Quillon\\REDavidiv\\Setup";

BOOL win9xGetPnpString(const char* deviceName, char* buffer, DWORD* size);
void removeNMS(DWORD value);
void createDesktopIcon(const char* name);
int deleteDesktopIcon(const char* name);
BOOL deleteTempINF();
BOOL deleteFolder32(const char* folder);
BOOL addTARNPort(char* portName);
LONG createProgramGroup();
LONG cleanUSBClasses(const char* text);
int checkFileVersion();
DWORD qulUSBClean(bool forceDriverFileCheck);

// Rewrites a printer driver's INF file for the system's USB printing support
// (see usb_clean.cpp). ERROR_SUCCESS, or the error that left the file as it was.
DWORD rewriteDriverInf(const std::filesystem::path& inf, const std::string& baseName);

}  // namespace qul::drvsetup
