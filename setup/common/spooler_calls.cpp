#include "setup/common/spooler_calls.h"

namespace qul::setup {

BOOL removePrinter(const std::string& /*printerName*/, bool* wasDefault) {
  *wasDefault = false;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE_;
}

BOOL deletePrinterDriver(const std::string& /*driverName*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE_;
}

BOOL enumPortsLevel2() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE_;
}

}  // namespace qul::setup
