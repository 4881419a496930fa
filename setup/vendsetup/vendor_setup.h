// The vendor setup hooks the system's printer installation calls when the
// printer's INF file names them: VendorSetup hands a printer that Windows
// installed on its own over to the printer software's full installation,
// AddUSBMON has the spooler load its port monitors and clears USB printer
// devices of unknown class.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul::vendsetup {

// The language folder name for a language id ("French", "CHI_TRAD", ...).
std::string languageFolder(WORD langId);

// The installer as found, and the customization file named with it.
struct Installer {
  std::string path;                 // empty when not found
  std::string customizationFile;    // empty when none
};
Installer findInstaller(const std::string& language);

// Splits a "PATH" value of the printer's INF file: the program's directory
// + "QNTRdel.exe", and the file named by a "/i" or "/I" option.
void parseSetupPath(const std::string& value, std::string* installer, std::string* customization);

DWORD vendorSetup(const char* printerName);
void addUSBMON(const char* driverName);

}  // namespace qul::vendsetup
