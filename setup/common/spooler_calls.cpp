#include "setup/common/spooler_calls.h"

#include <vector>

#include "platform/spooler/spooler.h"

namespace qul::setup {

namespace {

// The size of the level-2 printer record the first read offers.
constexpr DWORD kFirstPrinterInfoSize = 84;
// The size of the first port enumeration buffer.
constexpr DWORD kFirstPortsSize = 20;

}  // namespace

BOOL removePrinter(const std::string& printerName, bool* wasDefault) {
  *wasDefault = false;
  HANDLE printer = nullptr;
  PRINTER_DEFAULTS defaults;
  defaults.DesiredAccess = PRINTER_ALL_ACCESS;
  if (!OpenPrinter(printerName.c_str(), &printer, &defaults)) return FALSE_;
  std::vector<BYTE> info(kFirstPrinterInfoSize);
  DWORD needed = 0;
  BOOL read = GetPrinter(printer, 2, info.data(), static_cast<DWORD>(info.size()), &needed);
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
    info.assign(needed, 0);
    read = GetPrinter(printer, 2, info.data(), static_cast<DWORD>(info.size()), &needed);
  }
  // A printer whose record cannot be read is taken for the default one, so
  // the installation that replaces it does not lose the mark.
  *wasDefault = !read || (reinterpret_cast<const PRINTER_INFO_2*>(info.data())->Attributes &
                          PRINTER_ATTRIBUTE_DEFAULT) != 0;
  const BOOL deleted = DeletePrinter(printer);
  const DWORD error = GetLastError();
  ClosePrinter(printer);
  SetLastError(error);
  return deleted;
}

BOOL deletePrinterDriver(const std::string& driverName) {
  return DeletePrinterDriver(nullptr, nullptr, driverName.c_str());
}

BOOL enumPortsLevel2() {
  std::vector<BYTE> ports(kFirstPortsSize);
  DWORD needed = 0;
  DWORD count = 0;
  BOOL ok = EnumPorts(nullptr, 2, ports.data(), static_cast<DWORD>(ports.size()), &needed, &count);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
    ports.assign(needed, 0);
    ok = EnumPorts(nullptr, 2, ports.data(), static_cast<DWORD>(ports.size()), &needed, &count);
  }
  return ok;
}

}  // namespace qul::setup
