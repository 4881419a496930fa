// The spooler calls the installation helpers make, in the order and with the
// buffer sizes they make them.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul::setup {

// Opens the printer, reads its level-2 record (first into an 84-byte buffer,
// then into the size the spooler asks for), deletes it and closes it.
// `wasDefault` tells whether it carried the default attribute (also true when
// the second read failed). The result of DeletePrinter; FALSE with the last
// error when the printer could not be opened.
BOOL removePrinter(const std::string& printerName, bool* wasDefault);
// DeletePrinterDriver on the local machine and the current environment.
BOOL deletePrinterDriver(const std::string& driverName);
// Enumerates the ports at level 2 (first with a 20-byte buffer, then with
// the size asked for), which makes the spooler load its port monitors.
BOOL enumPortsLevel2();

}  // namespace qul::setup
