// Printers and printer drivers, and the printer handles of OpenPrinter.
#include <memory>
#include <string>

#include "platform/process/process.h"
#include "platform/spooler/spooler_internal.h"
#include "platform/sync/kernel_object.h"

namespace qul {

namespace spooler {

using detail::dwordValue;
using detail::stringValue;

// Drivers given no environment are filed under this name, and AddPrinter looks for a printer's
// driver only here.
std::string localEnvironment() { return isWindows9x() ? "Windows 4.0" : "Windows NT x86"; }

namespace {

// Printer names become key names directly under kPrintersKey, so the same name reaches the same
// key in getPrinter, printerOf, AddPrinter and DeletePrinter.
std::string printerKey(const std::string& name) { return std::string(kPrintersKey) + "\\" + name; }

std::string driverKey(const std::string& environment, const std::string& name) {
  return std::string(kEnvironmentsKey) + "\\" + environment + "\\Drivers\\" + name;
}

// Only these four environment names are accepted. The comparison goes through detail::sameName, as
// every name comparison in this file does.
bool knownEnvironment(const std::string& name) {
  for (const char* known : {"Windows 4.0", "Windows NT x86", "Windows x64", "Windows IA64"}) {
    if (detail::sameName(name, known)) return true;
  }
  return false;
}

}  // namespace

// An invalid name and a missing key both give ERROR_INVALID_PRINTER_NAME, so callers cannot tell
// them apart. Values are read from the registry afresh on each call.
DWORD getPrinter(const std::string& name, Printer* out) {
  if (!detail::validKeyName(name.c_str(), detail::kMaxPrinterName)) return ERROR_INVALID_PRINTER_NAME;
  const std::string key = printerKey(name);
  if (!registry::keyExists(HKEY_LOCAL_MACHINE, key)) return ERROR_INVALID_PRINTER_NAME;
  out->name = stringValue(key, "Name", name);
  out->port = stringValue(key, "Port");
  out->driver = stringValue(key, "Printer Driver");
  out->datatype = stringValue(key, "Datatype");
  out->comment = stringValue(key, "Comment");
  out->location = stringValue(key, "Location");
  out->attributes = dwordValue(key, "Attributes");
  return ERROR_SUCCESS;
}

// The output is cleared first. A subkey that getPrinter rejects is skipped, so one bad entry does
// not fail the whole list.
DWORD listPrinters(std::vector<Printer>* out) {
  out->clear();
  std::vector<std::string> names;
  if (DWORD code = detail::subKeys(kPrintersKey, &names)) return code;
  for (const std::string& name : names) {
    Printer printer;
    if (getPrinter(name, &printer) == ERROR_SUCCESS) out->push_back(std::move(printer));
  }
  return ERROR_SUCCESS;
}

namespace {

// What a printer handle refers to.
class PrinterObject : public Waitable {
 public:
  static constexpr std::uint32_t kTypeTag = 0x50524e54;   // "PRNT"
  PrinterObject(std::string name, DWORD access) : name_(std::move(name)), access_(access) {}
  DWORD wait(DWORD /*timeoutMs*/) override {
    SetLastError(ERROR_INVALID_HANDLE);   // a printer is not a waitable object
    return WAIT_FAILED;
  }
  std::uint32_t typeTag() const override { return kTypeTag; }
  const std::string& name() const { return name_; }
  // True when any of the requested bits was granted. DeletePrinter asks for ADMINISTER or DELETE,
  // and either one is enough.
  bool allows(DWORD rights) const { return (access_ & rights) != 0; }

 private:
  const std::string name_;
  const DWORD access_;
};

// The printer behind a handle; null with ERROR_INVALID_HANDLE for another
// handle or a printer that has been deleted since.
std::shared_ptr<PrinterObject> printerOf(HANDLE handle) {
  // The key is checked on every use, so a handle whose printer was deleted fails with
  // ERROR_INVALID_HANDLE instead of reading an empty record.
  std::shared_ptr<PrinterObject> printer = objectAs<PrinterObject>(handle);
  if (!printer || !registry::keyExists(HKEY_LOCAL_MACHINE, printerKey(printer->name()))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return printer;
}

// Takes the default mark from every printer but `keep`.
DWORD clearOtherDefaults(const std::string& keep) {
  std::vector<Printer> printers;
  if (DWORD code = listPrinters(&printers)) return code;
  for (const Printer& printer : printers) {
    if (printer.isDefault() && !detail::sameName(printer.name, keep)) {
      if (LONG rc = registry::setDword(HKEY_LOCAL_MACHINE, printerKey(printer.name), "Attributes",
                                       printer.attributes & ~PRINTER_ATTRIBUTE_DEFAULT))
        return static_cast<DWORD>(rc);
    }
  }
  return ERROR_SUCCESS;
}

std::string textOr(const char* text, const std::string& fallback = "") { return text ? text : fallback; }

// AddPrinter checks the name, port and driver before calling this. Each string is stored with its
// NUL counted. A missing datatype is stored as RAW, a missing comment or location as empty, and
// PRINTER_ATTRIBUTE_LOCAL is always added to the attributes.
DWORD writePrinter(HKEY key, const PRINTER_INFO_2& info) {
  const std::pair<const char*, std::string> strings[] = {
      {"Name", info.pPrinterName},         {"Port", info.pPortName},
      {"Printer Driver", info.pDriverName}, {"Datatype", textOr(info.pDatatype, "RAW")},
      {"Comment", textOr(info.pComment)},  {"Location", textOr(info.pLocation)},
  };
  for (const auto& [name, value] : strings) {
    if (LONG rc = RegSetValueEx(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)))
      return static_cast<DWORD>(rc);
  }
  const DWORD attributes = info.Attributes | PRINTER_ATTRIBUTE_LOCAL;
  return static_cast<DWORD>(RegSetValueEx(key, "Attributes", REG_DWORD, &attributes, sizeof(attributes)));
}

}  // namespace
}  // namespace spooler

using spooler::detail::fail;
using spooler::detail::isLocalMachine;

// ---- drivers ----------------------------------------------------------------

BOOL AddPrinterDriver(const char* pName, DWORD Level, const BYTE* pDriverInfo) {
  if (!isLocalMachine(pName)) return fail(ERROR_INVALID_NAME);
  if (Level != 2 && Level != 3) return fail(ERROR_INVALID_LEVEL);
  if (pDriverInfo == nullptr) return fail(ERROR_INVALID_PARAMETER);
  DRIVER_INFO_3 info{};
  // Level 2 copies the record only up to pHelpFile, leaving that field and the ones after it null.
  // Such a driver gets empty help file, monitor and datatype values and an empty dependent-file
  // list.
  std::memcpy(&info, pDriverInfo, Level == 3 ? sizeof(DRIVER_INFO_3) : offsetof(DRIVER_INFO_3, pHelpFile));
  if (!spooler::detail::validKeyName(info.pName)) return fail(ERROR_INVALID_PARAMETER);
  // A null or empty environment means the local one.
  const std::string environment =
      info.pEnvironment && *info.pEnvironment ? info.pEnvironment : spooler::localEnvironment();
  if (!spooler::knownEnvironment(environment)) return fail(ERROR_INVALID_ENVIRONMENT);
  const std::string key = spooler::driverKey(environment, info.pName);
  // Deleting first means that re-adding a driver replaces all its values, and nothing of an older
  // record survives.
  registry::deleteTree(HKEY_LOCAL_MACHINE, key);   // replaced whole
  HKEY driver = nullptr;
  if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &driver, nullptr))
    return fail(static_cast<DWORD>(rc));
  const std::pair<const char*, const char*> strings[] = {
      {"Driver", info.pDriverPath},     {"Data File", info.pDataFile},    {"Configuration File", info.pConfigFile},
      {"Help File", info.pHelpFile},    {"Monitor", info.pMonitorName},  {"Datatype", info.pDefaultDataType},
  };
  // After the first failed write, rc stays non-zero and the remaining writes are skipped.
  LONG rc = ERROR_SUCCESS;
  for (const auto& [name, value] : strings) {
    const std::string text = value ? value : "";
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueEx(driver, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  if (rc == ERROR_SUCCESS) {
    // The list of names keeps its NULs and ends with an empty name.
    std::string list;
    // Walks a list of NUL-terminated names that ends with an empty one. "a.dll\0b.dll\0\0" is
    // stored as those same bytes, and a null list as a single NUL.
    for (const char* p = info.pDependentFiles; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
      list.append(p);
      list.push_back('\0');
    }
    list.push_back('\0');
    rc = RegSetValueEx(driver, "Dependent Files", REG_MULTI_SZ, list.data(), static_cast<DWORD>(list.size()));
  }
  if (rc == ERROR_SUCCESS) rc = RegSetValueEx(driver, "Version", REG_DWORD, &info.cVersion, sizeof(DWORD));
  RegCloseKey(driver);
  // Any failure removes the partly written key, so no half-recorded driver is left.
  if (rc != ERROR_SUCCESS) {
    registry::deleteTree(HKEY_LOCAL_MACHINE, key);
    return fail(static_cast<DWORD>(rc));
  }
  return TRUE_;
}

BOOL DeletePrinterDriver(const char* pName, const char* pEnvironment, const char* pDriverName) {
  if (!isLocalMachine(pName)) return fail(ERROR_INVALID_NAME);
  // An unusable name is reported as an unknown driver, the same as a missing one.
  if (!spooler::detail::validKeyName(pDriverName)) return fail(ERROR_UNKNOWN_PRINTER_DRIVER);
  const std::string environment = pEnvironment && *pEnvironment ? pEnvironment : spooler::localEnvironment();
  if (!spooler::knownEnvironment(environment)) return fail(ERROR_INVALID_ENVIRONMENT);
  const std::string key = spooler::driverKey(environment, pDriverName);
  if (!registry::keyExists(HKEY_LOCAL_MACHINE, key)) return fail(ERROR_UNKNOWN_PRINTER_DRIVER);
  // Only drivers of the local environment are checked for use, because AddPrinter accepts only a
  // driver recorded under the local environment.
  if (spooler::detail::sameName(environment, spooler::localEnvironment())) {
    std::vector<spooler::Printer> printers;
    if (DWORD code = spooler::listPrinters(&printers)) return fail(code);
    for (const spooler::Printer& printer : printers) {
      if (spooler::detail::sameName(printer.driver, pDriverName)) return fail(ERROR_PRINTER_DRIVER_IN_USE);
    }
  }
  if (LONG rc = registry::deleteTree(HKEY_LOCAL_MACHINE, key)) return fail(static_cast<DWORD>(rc));
  return TRUE_;
}

// ---- printers ---------------------------------------------------------------

HANDLE AddPrinter(const char* pName, DWORD Level, const BYTE* pPrinter) {
  // AddPrinter returns a handle, so its failures set the last error and give nullptr instead of
  // FALSE_.
  auto failed = [](DWORD code) -> HANDLE {
    SetLastError(code);
    return nullptr;
  };
  if (!isLocalMachine(pName)) return failed(ERROR_INVALID_NAME);
  if (Level != 2) return failed(ERROR_INVALID_LEVEL);
  if (pPrinter == nullptr) return failed(ERROR_INVALID_PARAMETER);
  const auto& info = *reinterpret_cast<const PRINTER_INFO_2*>(pPrinter);
  // A comma is refused because GetPrinter level 1 joins name, driver and location with commas into
  // one description.
  if (!spooler::detail::validKeyName(info.pPrinterName, spooler::detail::kMaxPrinterName) ||
      std::string_view(info.pPrinterName).find(',') != std::string_view::npos)
    return failed(ERROR_INVALID_PRINTER_NAME);
  if (info.pPortName == nullptr || *info.pPortName == '\0') return failed(ERROR_UNKNOWN_PORT);
  if (!spooler::detail::validKeyName(info.pDriverName) ||
      !registry::keyExists(HKEY_LOCAL_MACHINE, spooler::driverKey(spooler::localEnvironment(), info.pDriverName)))
    return failed(ERROR_UNKNOWN_PRINTER_DRIVER);
  const std::string key = spooler::printerKey(info.pPrinterName);
  HKEY printer = nullptr;
  DWORD disposition = 0;
  if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &printer,
                               &disposition))
    return failed(static_cast<DWORD>(rc));
  // The create call's disposition reveals an existing printer, so an existing record is never
  // overwritten.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(printer);
    return failed(ERROR_PRINTER_ALREADY_EXISTS);
  }
  DWORD code = spooler::writePrinter(printer, info);
  RegCloseKey(printer);
  // The default mark is cleared from the other printers only after this printer is fully written.
  if (code == ERROR_SUCCESS && (info.Attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0)
    code = spooler::clearOtherDefaults(info.pPrinterName);
  if (code != ERROR_SUCCESS) {
    // This also covers a failed clearOtherDefaults, where this printer had already been written
    // with the default mark.
    registry::deleteTree(HKEY_LOCAL_MACHINE, key);   // no half-recorded printer
    return failed(code);
  }
  // The creator's handle gets PRINTER_ALL_ACCESS, unlike OpenPrinter's default of
  // PRINTER_ACCESS_USE.
  return makeHandle(std::make_shared<spooler::PrinterObject>(info.pPrinterName, PRINTER_ALL_ACCESS));
}

BOOL OpenPrinter(const char* pPrinterName, HANDLE* phPrinter, const PRINTER_DEFAULTS* pDefault) {
  if (phPrinter == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *phPrinter = nullptr;
  // *phPrinter is already null at this point, so every failure leaves the caller a null handle.
  if (pPrinterName == nullptr) return fail(ERROR_INVALID_PRINTER_NAME);
  spooler::Printer printer;
  if (DWORD code = spooler::getPrinter(pPrinterName, &printer)) return fail(code);
  // Access falls back to PRINTER_ACCESS_USE when no defaults are given or DesiredAccess is 0. The
  // handle keeps the name read from the printer's "Name" value.
  const DWORD access = pDefault != nullptr && pDefault->DesiredAccess != 0 ? pDefault->DesiredAccess
                                                                           : PRINTER_ACCESS_USE;
  *phPrinter = makeHandle(std::make_shared<spooler::PrinterObject>(printer.name, access));
  return *phPrinter != nullptr ? TRUE_ : FALSE_;
}

BOOL ClosePrinter(HANDLE hPrinter) {
  // Only printer handles are closed here; any other handle fails with ERROR_INVALID_HANDLE and
  // stays open.
  if (!objectAs<spooler::PrinterObject>(hPrinter)) return fail(ERROR_INVALID_HANDLE);
  return CloseHandle(hPrinter);
}

BOOL GetPrinter(HANDLE hPrinter, DWORD Level, BYTE* pPrinter, DWORD cbBuf, DWORD* pcbNeeded) {
  // The handle is checked before the level, so a stale handle reports ERROR_INVALID_HANDLE
  // whatever the level.
  std::shared_ptr<spooler::PrinterObject> object = spooler::printerOf(hPrinter);
  if (!object) return FALSE_;
  if (Level != 1 && Level != 2) return fail(ERROR_INVALID_LEVEL);
  if (pcbNeeded == nullptr) return fail(ERROR_INVALID_PARAMETER);
  spooler::Printer printer;
  if (DWORD code = spooler::getPrinter(object->name(), &printer)) return fail(code);
  using spooler::detail::BufferPacker;
  if (Level == 1) {
    // For "Office" with driver "Generic Raw" and no location, this gives "Office,Generic Raw,".
    const std::string description = printer.name + "," + printer.driver + "," + printer.location;
    // The size is computed first, and fits() decides before anything is packed into the caller's
    // buffer.
    const DWORD needed =
        BufferPacker::needed(sizeof(PRINTER_INFO_1), {&description, &printer.name, &printer.comment});
    if (!spooler::detail::fits(needed, pPrinter, cbBuf, pcbNeeded)) return FALSE_;
    BufferPacker packer(pPrinter, cbBuf);
    auto* info = packer.record<PRINTER_INFO_1>();
    info->Flags = PRINTER_ENUM_LOCAL;
    info->pDescription = packer.string(description);
    info->pName = packer.string(printer.name);
    info->pComment = packer.string(printer.comment);
    return TRUE_;
  }
  // The print processor is always reported as WinPrint and both priorities as 1; none of these is
  // stored with the printer.
  const std::string printProcessor = "WinPrint";
  const DWORD needed = BufferPacker::needed(
      sizeof(PRINTER_INFO_2), {&printer.name, &printer.port, &printer.driver, &printer.comment, &printer.location,
                               &printProcessor, &printer.datatype});
  if (!spooler::detail::fits(needed, pPrinter, cbBuf, pcbNeeded)) return FALSE_;
  BufferPacker packer(pPrinter, cbBuf);
  auto* info = packer.record<PRINTER_INFO_2>();
  info->pPrinterName = packer.string(printer.name);
  info->pPortName = packer.string(printer.port);
  info->pDriverName = packer.string(printer.driver);
  info->pComment = packer.string(printer.comment);
  info->pLocation = packer.string(printer.location);
  info->pPrintProcessor = packer.string(printProcessor);
  info->pDatatype = packer.string(printer.datatype);
  info->Attributes = printer.attributes;
  info->Priority = 1;
  info->DefaultPriority = 1;
  // cJobs is counted from the job table at the time of the call.
  info->cJobs = spooler::detail::countJobsOf(printer.name);
  return TRUE_;
}

BOOL DeletePrinter(HANDLE hPrinter) {
  std::shared_ptr<spooler::PrinterObject> object = spooler::printerOf(hPrinter);
  if (!object) return FALSE_;
  if (!object->allows(PRINTER_ACCESS_ADMINISTER | PRINTER_DELETE)) return fail(ERROR_ACCESS_DENIED);
  // Jobs are deleted first; if that fails, the printer is kept.
  if (DWORD code = spooler::detail::deleteJobsOf(object->name())) return fail(code);
  LONG rc = registry::deleteTree(HKEY_LOCAL_MACHINE, spooler::printerKey(object->name()));
  // This is reported the same way printerOf reports a printer that is gone.
  if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_INVALID_HANDLE);   // deleted meanwhile
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  return TRUE_;
}

BOOL SetDefaultPrinter(const char* pszPrinter) {
  if (pszPrinter == nullptr || *pszPrinter == '\0') {
    // Without a name the mark stays where it is; with none set the first printer gets it.
    std::vector<spooler::Printer> printers;
    if (DWORD code = spooler::listPrinters(&printers)) return fail(code);
    for (const spooler::Printer& printer : printers) {
      if (printer.isDefault()) return TRUE_;
    }
    if (printers.empty()) return fail(ERROR_INVALID_PRINTER_NAME);
    // The first printer in listPrinters' order gets the mark, through a call to this function with
    // its name.
    return SetDefaultPrinter(printers.front().name.c_str());
  }
  spooler::Printer printer;
  if (DWORD code = spooler::getPrinter(pszPrinter, &printer)) return fail(code);
  // The new default is marked before the others are cleared, so even if clearing fails, this
  // printer holds the mark.
  if (LONG rc = registry::setDword(HKEY_LOCAL_MACHINE, spooler::printerKey(printer.name), "Attributes",
                                   printer.attributes | PRINTER_ATTRIBUTE_DEFAULT))
    return fail(static_cast<DWORD>(rc));
  if (DWORD code = spooler::clearOtherDefaults(printer.name)) return fail(code);
  return TRUE_;
}

BOOL GetDefaultPrinter(char* pszBuffer, DWORD* pcchBuffer) {
  if (pcchBuffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::vector<spooler::Printer> printers;
  if (DWORD code = spooler::listPrinters(&printers)) return fail(code);
  // The first printer carrying the mark, in list order, is the one reported.
  for (const spooler::Printer& printer : printers) {
    if (!printer.isDefault()) continue;
    // needed counts the terminating NUL, so "Office" needs 7.
    const DWORD needed = static_cast<DWORD>(printer.name.size() + 1);
    // A null buffer works as a size query: *pcchBuffer gets the size and the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    if (pszBuffer == nullptr || *pcchBuffer < needed) {
      *pcchBuffer = needed;
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(pszBuffer, printer.name.c_str(), needed);
    *pcchBuffer = needed;
    return TRUE_;
  }
  // When no printer carries the default mark, the call fails with ERROR_FILE_NOT_FOUND.
  return fail(ERROR_FILE_NOT_FOUND);
}

// ---- jobs through a printer handle ------------------------------------------

namespace spooler::detail {
// The printer name behind a handle, for the job calls.
bool printerNameOf(HANDLE hPrinter, std::string* name) {
  // On failure, the last error is the ERROR_INVALID_HANDLE that printerOf set.
  std::shared_ptr<PrinterObject> object = printerOf(hPrinter);
  if (!object) return false;
  *name = object->name();
  return true;
}
}  // namespace spooler::detail

}  // namespace qul
