// The print spooler: its tables and the calls programs make on it.
//
// Everything the spooler knows lives in the registry of the host root, under
// HKEY_LOCAL_MACHINE, so every process of that root sees the same spooler:
//
//   System\CurrentControlSet\Control\Print\Monitors\<monitor>
//       "Driver" (the monitor library's file name), "Environment" (optional)
//   System\CurrentControlSet\Control\Print\Printers\<printer>
//       "Name", "Port", "Printer Driver", "Datatype", "Comment", "Location",
//       "Attributes" (REG_DWORD; PRINTER_ATTRIBUTE_DEFAULT marks the default)
//   System\CurrentControlSet\Control\Print\Environments\<environment>\Drivers\<driver>
//       "Driver", "Data File", "Configuration File", "Help File",
//       "Dependent Files" (REG_MULTI_SZ), "Monitor", "Datatype"
//   System\CurrentControlSet\Control\Print\Jobs
//       "NextJobId" (REG_DWORD), and one key per job, named by its decimal id:
//       "Printer", "Document", "Datatype", "Machine", "User",
//       "Status" (JOB_STATUS_* bits), "Size" and "Bytes Printed" (REG_DWORD),
//       "Process" (the id and start time of the process that started the job),
//       "Failure" (why a job ended in error, when the spooler knows)
//
// The calls follow the Win32 spooler calls: BOOL results with the reason in the
// calling thread's last error, buffers filled the Win32 way (the fixed-size
// records from the start of the buffer, their strings packed behind them) and
// ERROR_INSUFFICIENT_BUFFER with the size needed when a buffer is too small.
// Names (printers, drivers, monitors) compare without regard to ASCII case.
// Only the local machine's spooler exists: a server name other than null or ""
// fails with ERROR_INVALID_NAME.
//
// Port monitors are libraries exporting InitializeMonitorEx. The spooler loads a
// monitor on first use in a process (LoadLibrary of its "Driver" value), lets it
// fill its MONITOR table and keeps it loaded until unloadMonitors() or the end
// of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win32.h"
#include "platform/sync/handle.h"

namespace qul {

using HWND = void*;
// A monitor's handle for one open port; the spooler passes it back unchanged.
using HPORT = void*;

constexpr DWORD ERROR_UNKNOWN_PRINT_MONITOR = 3000;
constexpr DWORD ERROR_PRINTER_DRIVER_IN_USE = 3001;
constexpr DWORD ERROR_UNKNOWN_PRINTER_DRIVER = 1797;
constexpr DWORD ERROR_INVALID_PRINTER_COMMAND = 1803;
constexpr DWORD ERROR_PRINTER_ALREADY_EXISTS = 1802;
constexpr DWORD ERROR_INVALID_ENVIRONMENT = 1805;
constexpr DWORD ERROR_DLL_NOT_FOUND = 1157;

// Access rights of OpenPrinter.
constexpr DWORD PRINTER_ACCESS_ADMINISTER = 0x00000004;
constexpr DWORD PRINTER_ACCESS_USE = 0x00000008;
constexpr DWORD PRINTER_DELETE = 0x00010000;   // the standard DELETE right
constexpr DWORD PRINTER_ALL_ACCESS = 0x000F000C;

// Printer attributes.
constexpr DWORD PRINTER_ATTRIBUTE_QUEUED = 0x00000001;
constexpr DWORD PRINTER_ATTRIBUTE_DIRECT = 0x00000002;
constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x00000008;
constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x00000010;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
// PRINTER_INFO_1 flags.
constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;

// SetJob commands.
constexpr DWORD JOB_CONTROL_PAUSE = 1;
constexpr DWORD JOB_CONTROL_RESUME = 2;
constexpr DWORD JOB_CONTROL_CANCEL = 3;
constexpr DWORD JOB_CONTROL_RESTART = 4;
constexpr DWORD JOB_CONTROL_DELETE = 5;
constexpr DWORD JOB_CONTROL_SENT_TO_PRINTER = 6;
constexpr DWORD JOB_CONTROL_LAST_PAGE_EJECTED = 7;

// Job status bits.
constexpr DWORD JOB_STATUS_PAUSED = 0x00000001;
constexpr DWORD JOB_STATUS_ERROR = 0x00000002;
constexpr DWORD JOB_STATUS_DELETING = 0x00000004;
constexpr DWORD JOB_STATUS_SPOOLING = 0x00000008;
constexpr DWORD JOB_STATUS_PRINTING = 0x00000010;
constexpr DWORD JOB_STATUS_OFFLINE = 0x00000020;
constexpr DWORD JOB_STATUS_PAPEROUT = 0x00000040;
constexpr DWORD JOB_STATUS_PRINTED = 0x00000080;
constexpr DWORD JOB_STATUS_DELETED = 0x00000100;
constexpr DWORD JOB_STATUS_RESTART = 0x00000800;
constexpr DWORD JOB_STATUS_COMPLETE = 0x00001000;   // sent to the printer

// Port types (PORT_INFO_2).
constexpr DWORD PORT_TYPE_WRITE = 0x0001;
constexpr DWORD PORT_TYPE_READ = 0x0002;
constexpr DWORD PORT_TYPE_REDIRECTED = 0x0004;
constexpr DWORD PORT_TYPE_NET_ATTACHED = 0x0008;

// The document mode of DOC_INFO_2 that marks a raw job.
constexpr DWORD DI_CHANNEL = 1;
constexpr DWORD DI_READ_SPOOL_JOB = 3;
constexpr DWORD DI_MODE_RAW = 2;

struct MONITOR_INFO_2 {
  const char* pName = nullptr;
  const char* pEnvironment = nullptr;
  const char* pDLLName = nullptr;
};

struct PRINTER_DEFAULTS {
  char* pDatatype = nullptr;
  void* pDevMode = nullptr;
  DWORD DesiredAccess = 0;
};

struct PRINTER_INFO_1 {
  DWORD Flags;
  char* pDescription;
  char* pName;
  char* pComment;
};

struct PRINTER_INFO_2 {
  char* pServerName;
  char* pPrinterName;
  char* pShareName;
  char* pPortName;
  char* pDriverName;
  char* pComment;
  char* pLocation;
  void* pDevMode;
  char* pSepFile;
  char* pPrintProcessor;
  char* pDatatype;
  char* pParameters;
  void* pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

struct DRIVER_INFO_3 {
  DWORD cVersion;
  char* pName;
  char* pEnvironment;
  char* pDriverPath;
  char* pDataFile;
  char* pConfigFile;
  char* pHelpFile;
  char* pDependentFiles;   // names, each ending in a NUL, the list ending in an empty name
  char* pMonitorName;
  char* pDefaultDataType;
};

struct PORT_INFO_1 {
  char* pName;
};

struct PORT_INFO_2 {
  char* pPortName;
  char* pMonitorName;
  char* pDescription;
  DWORD fPortType;
  DWORD Reserved;
};

struct DOC_INFO_1 {
  char* pDocName;
  char* pOutputFile;
  char* pDatatype;
};

struct DOC_INFO_2 {
  char* pDocName;
  char* pOutputFile;
  char* pDatatype;
  DWORD dwMode;
  DWORD JobId;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct JOB_INFO_1 {
  DWORD JobId;
  char* pPrinterName;
  char* pMachineName;
  char* pUserName;
  char* pDocument;
  char* pDatatype;
  char* pStatus;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD TotalPages;
  DWORD PagesPrinted;
  SYSTEMTIME Submitted;
};

// The port functions a monitor hands the spooler (the Windows 9x MONITOR
// structure, entries in its order). Entries a monitor does not offer are null.
struct MONITOR {
  BOOL (*pfnEnumPorts)(char* pName, DWORD Level, BYTE* pPorts, DWORD cbBuf, DWORD* pcbNeeded, DWORD* pcReturned);
  BOOL (*pfnOpenPort)(char* pName, HPORT* pHandle);
  BOOL (*pfnOpenPortEx)(char* pPortName, char* pPrinterName, HPORT* pHandle, MONITOR* pMonitor);
  BOOL (*pfnStartDocPort)(HPORT hPort, char* pPrinterName, DWORD JobId, DWORD Level, BYTE* pDocInfo);
  BOOL (*pfnWritePort)(HPORT hPort, BYTE* pBuffer, DWORD cbBuf, DWORD* pcbWritten);
  BOOL (*pfnReadPort)(HPORT hPort, BYTE* pBuffer, DWORD cbBuffer, DWORD* pcbRead);
  BOOL (*pfnEndDocPort)(HPORT hPort);
  BOOL (*pfnClosePort)(HPORT hPort);
  BOOL (*pfnAddPort)(char* pName, HWND hWnd, char* pMonitorName);
  BOOL (*pfnConfigurePort)(char* pName, HWND hWnd, char* pPortName);
  BOOL (*pfnDeletePort)(char* pName, HWND hWnd, char* pPortName);
  BOOL (*pfnGetPrinterDataFromPort)(HPORT hPort, DWORD ControlID, char* pValueName, char* lpInBuffer,
                                    DWORD cbInBuffer, char* lpOutBuffer, DWORD cbOutBuffer, DWORD* lpcbReturned);
  BOOL (*pfnSetPortTimeOuts)(HPORT hPort, void* lpCTO, DWORD reserved);
};

// The value a monitor answers through pfnGetPrinterDataFromPort (control id 0)
// with the bytes of the port's job the printer acknowledged, as a DWORD.
constexpr const char* kAcknowledgedBytesValue = "AcknowledgedBytes";

// The monitor library's one export: `pRegisterRoot` is the monitor's registry
// key below HKEY_LOCAL_MACHINE; the monitor fills `pMonitor`.
using PFN_InitializeMonitorEx = BOOL (*)(char* pRegisterRoot, MONITOR* pMonitor);

// ---- monitors -------------------------------------------------------------

// `serverName` null is the local machine; level must be 2. A monitor already
// recorded fails with ERROR_PRINT_MONITOR_ALREADY_INSTALLED.
BOOL AddMonitor(const char* serverName, DWORD level, const MONITOR_INFO_2* info);
// ERROR_UNKNOWN_PRINT_MONITOR (3000) when no such monitor is recorded.
BOOL DeleteMonitor(const char* serverName, const char* environment, const char* monitorName);

// ---- ports ----------------------------------------------------------------

// The ports of every recorded monitor, asked from each monitor's EnumPorts
// entry; level 1 (PORT_INFO_1) or 2 (PORT_INFO_2). A monitor that cannot be
// loaded or initialised contributes no ports. cbBuf too small (0 included):
// FALSE, ERROR_INSUFFICIENT_BUFFER, *pcbNeeded the size needed.
BOOL EnumPorts(const char* pName, DWORD Level, BYTE* pPorts, DWORD cbBuf, DWORD* pcbNeeded, DWORD* pcReturned);
// Calls the named monitor's AddPort entry with (pName, hWnd, pMonitorName) and
// returns its result. ERROR_UNKNOWN_PRINT_MONITOR for a monitor not recorded,
// ERROR_NOT_SUPPORTED when it has no AddPort entry, the monitor's load
// failure (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, or the last error its
// InitializeMonitorEx left) when it cannot be started.
BOOL AddPort(const char* pName, HWND hWnd, const char* pMonitorName);

// ---- printer drivers ------------------------------------------------------

// Records a driver; level 2 or 3 (DRIVER_INFO_3; level 2 reads only the fields
// up to pConfigFile). pEnvironment null or "" is the local environment
// ("Windows 4.0" on the Windows 9x line, "Windows NT x86" otherwise). An
// existing record is replaced.
BOOL AddPrinterDriver(const char* pName, DWORD Level, const BYTE* pDriverInfo);
// ERROR_UNKNOWN_PRINTER_DRIVER when not recorded, ERROR_PRINTER_DRIVER_IN_USE
// while a printer uses it, ERROR_INVALID_ENVIRONMENT for an unknown environment.
BOOL DeletePrinterDriver(const char* pName, const char* pEnvironment, const char* pDriverName);

// ---- printers -------------------------------------------------------------

// Records a printer from PRINTER_INFO_2 (level 2; pPrinterName, pPortName and
// pDriverName required, the driver recorded for the local environment) and
// opens it with PRINTER_ALL_ACCESS. Attributes with PRINTER_ATTRIBUTE_DEFAULT
// make it the default printer (taking the mark from any other). Null on
// failure: ERROR_PRINTER_ALREADY_EXISTS, ERROR_UNKNOWN_PRINTER_DRIVER,
// ERROR_INVALID_PRINTER_NAME (empty, longer than 220 characters, or with a
// backslash or comma).
HANDLE AddPrinter(const char* pName, DWORD Level, const BYTE* pPrinter);
// Opens a recorded printer. pDefault null asks for PRINTER_ACCESS_USE.
// ERROR_INVALID_PRINTER_NAME for a name that is null or not recorded.
BOOL OpenPrinter(const char* pPrinterName, HANDLE* phPrinter, const PRINTER_DEFAULTS* pDefault);
BOOL ClosePrinter(HANDLE hPrinter);   // ERROR_INVALID_HANDLE for anything else
// Level 1 (PRINTER_INFO_1) or 2 (PRINTER_INFO_2: name, port, driver,
// data type, comment, location, attributes, the number of jobs in the table).
BOOL GetPrinter(HANDLE hPrinter, DWORD Level, BYTE* pPrinter, DWORD cbBuf, DWORD* pcbNeeded);
// Removes the printer's record and its jobs. Needs a handle opened with
// PRINTER_ACCESS_ADMINISTER or PRINTER_DELETE (PRINTER_ALL_ACCESS has both):
// ERROR_ACCESS_DENIED otherwise. The handle stays to be closed.
BOOL DeletePrinter(HANDLE hPrinter);
// Marks `pszPrinter` as the default printer (null or "": leaves it unchanged
// when one is marked). ERROR_INVALID_PRINTER_NAME when it is not recorded.
BOOL SetDefaultPrinter(const char* pszPrinter);
// The default printer's name into a buffer of *pcchBuffer characters; too small:
// FALSE, ERROR_INSUFFICIENT_BUFFER and *pcchBuffer the size needed. No default:
// ERROR_FILE_NOT_FOUND.
BOOL GetDefaultPrinter(char* pszBuffer, DWORD* pcchBuffer);

// ---- jobs -----------------------------------------------------------------

// Starts a job on the printer (DOC_INFO_1, level 1): records it with
// JOB_STATUS_SPOOLING and returns its id, unique across the processes of the
// host root (0 on failure). The data type defaults to the printer's, else "RAW".
DWORD StartDocPrinter(HANDLE hPrinter, DWORD Level, const BYTE* pDocInfo);
// Controls a job of this printer (level 0 with a JOB_CONTROL_* command):
// PAUSE / RESUME set and clear JOB_STATUS_PAUSED; RESTART sets
// JOB_STATUS_RESTART; SENT_TO_PRINTER clears SPOOLING and PRINTING and sets
// JOB_STATUS_COMPLETE; LAST_PAGE_EJECTED sets JOB_STATUS_PRINTED; CANCEL and
// DELETE remove the job. An unknown job, or one of another printer:
// ERROR_INVALID_PARAMETER. Other levels: ERROR_INVALID_LEVEL; command 0 or
// unknown: ERROR_INVALID_PRINTER_COMMAND.
BOOL SetJob(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD Command);
// JOB_INFO_1 of one job of this printer (level 1 only).
BOOL GetJob(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD cbBuf, DWORD* pcbNeeded);
// JOB_INFO_1 of the printer's jobs in id order, from position FirstJob, at most NoJobs.
BOOL EnumJobs(HANDLE hPrinter, DWORD FirstJob, DWORD NoJobs, DWORD Level, BYTE* pJob, DWORD cbBuf,
              DWORD* pcbNeeded, DWORD* pcReturned);

// ---- the same tables for tools and tests, without handles ----------------

namespace spooler {

// The registry keys above (below HKEY_LOCAL_MACHINE).
extern const char* const kMonitorsKey;
extern const char* const kPrintersKey;
extern const char* const kEnvironmentsKey;
extern const char* const kJobsKey;

// "Windows 4.0" on the Windows 9x line, "Windows NT x86" otherwise.
std::string localEnvironment();

struct Printer {
  std::string name;
  std::string port;
  std::string driver;
  std::string datatype;
  std::string comment;
  std::string location;
  DWORD attributes = 0;
  bool isDefault() const { return (attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0; }
};

struct Job {
  DWORD id = 0;
  std::string printer;
  std::string document;
  std::string datatype;
  std::string machine;
  std::string user;
  DWORD status = 0;
  DWORD size = 0;
  DWORD bytesPrinted = 0;
  std::string failure;   // why it ended in error, when known
};

// ERROR_SUCCESS, or the registry's / ERROR_INVALID_PRINTER_NAME for a name not recorded.
DWORD getPrinter(const std::string& name, Printer* out);
DWORD listPrinters(std::vector<Printer>* out);
// Job ids in increasing order; a job still being recorded by another process
// (no printer yet) is left out. Reading a job that is still spooling or
// printing although the process that started it (on this machine) has ended
// marks it JOB_STATUS_ERROR, with the bytes last recorded as printed and the
// failure "its spooler process ended during the job"; getJob, GetJob and
// EnumJobs do the same.
DWORD listJobs(std::vector<Job>* out);
// ERROR_INVALID_PARAMETER when there is no such job.
DWORD getJob(DWORD id, Job* out);
// Records the job's size and the bytes the port has accepted so far.
DWORD setJobProgress(DWORD id, DWORD size, DWORD bytesPrinted);
// Sets, then clears, status bits of a job (ERROR_INVALID_PARAMETER when it is gone).
DWORD updateJobStatus(DWORD id, DWORD set, DWORD clear);
// A job's status bits as words ("spooling, sent to printer"), for people.
std::string jobStatusText(DWORD status);

// A monitor library loaded and initialised by this process's spooler.
struct LoadedMonitor {
  std::string name;
  std::string libraryPath;
  MONITOR table{};
};

// One port as a monitor lists it.
struct Port {
  std::string name;
  std::string monitor;       // as the monitor reports it (level 2)
  std::string description;   // level 2
  DWORD type = 0;            // PORT_TYPE_* (level 2)
};

// Fills a caller's buffer with PORT_INFO_1 or PORT_INFO_2 records of `ports`
// (records from the start, strings packed down from the end), as EnumPorts
// does. Too small: FALSE, ERROR_INSUFFICIENT_BUFFER and *pcbNeeded.
BOOL packPorts(DWORD level, const std::vector<Port>& ports, BYTE* buffer, DWORD size, DWORD* pcbNeeded,
               DWORD* pcReturned);
// The ports of one recorded monitor, asked from its EnumPorts entry.
DWORD portsOfMonitor(const std::string& monitor, DWORD level, std::vector<Port>* out);

// The monitor recorded under `name`, loaded and initialised on first use (see
// AddPort for the failures); the pointer stays valid until unloadMonitors().
DWORD loadMonitor(const std::string& name, std::shared_ptr<const LoadedMonitor>* out);
// Names of the recorded monitors.
DWORD listMonitors(std::vector<std::string>* out);
// Frees every monitor this process loaded (the next use loads them again).
void unloadMonitors();

}  // namespace spooler
}  // namespace qul
