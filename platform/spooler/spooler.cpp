// Port monitors: their registration, loading, and the port calls that go
// through them (EnumPorts, AddPort).
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/hostroot/hostroot.h"
#include "platform/library/library.h"
#include "platform/spooler/spooler_internal.h"

namespace qul {

namespace spooler {

const char* const kMonitorsKey = "System\\CurrentControlSet\\Control\\Print\\Monitors";
const char* const kPrintersKey = "System\\CurrentControlSet\\Control\\Print\\Printers";
const char* const kEnvironmentsKey = "System\\CurrentControlSet\\Control\\Print\\Environments";
const char* const kJobsKey = "System\\CurrentControlSet\\Control\\Print\\Jobs";

namespace detail {

// Rejects null, an empty name, a name longer than maxLength (259 when the caller gives none), and
// any name with a backslash: "Local\\Port" fails, so no name can reach a sub-key of another key.
bool validKeyName(const char* name, std::size_t maxLength) {
  if (name == nullptr || *name == '\0') return false;
  const std::string_view view(name);
  return view.size() <= maxLength && view.find('\\') == std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower; the text is
  // folded byte by byte.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Clears out first, so on any failure the caller sees an empty list.
DWORD subKeys(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  // A missing key is not an error: it gives ERROR_SUCCESS and an empty list, so EnumPorts on a
  // root with no monitors returns zero ports.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  rc = registry::listSubKeys(key, out);
  RegCloseKey(key);
  return static_cast<DWORD>(rc);
}

std::string stringValue(const std::string& path, const char* name, const std::string& fallback) {
  std::string value;
  // Any failure to read the value, not only a missing one, yields fallback.
  return registry::getString(HKEY_LOCAL_MACHINE, path, name, &value) == ERROR_SUCCESS ? value : fallback;
}

DWORD dwordValue(const std::string& path, const char* name, DWORD fallback) {
  DWORD value = 0;
  return registry::getDword(HKEY_LOCAL_MACHINE, path, name, &value) == ERROR_SUCCESS ? value : fallback;
}

}  // namespace detail

namespace {

using detail::fail;
using detail::isLocalMachine;

// Appends name unchecked; callers pass names that have already passed validKeyName.
std::string monitorKey(const std::string& name) { return std::string(kMonitorsKey) + "\\" + name; }

// A loaded monitor together with its library; the library is freed with the
// last reference, so a caller still using a table keeps it loaded.
struct MonitorModule : LoadedMonitor {
  HMODULE module = nullptr;
  // Runs when the last shared_ptr goes, which includes the early returns in start(), so a monitor
  // that fails to initialise does not stay loaded.
  ~MonitorModule() {
    if (module != nullptr) FreeLibrary(module);
  }
};

// The monitors this process's spooler has loaded, by host root and name.
class MonitorCache {
 public:
  DWORD load(const std::string& name, std::shared_ptr<const LoadedMonitor>* out) {
    std::lock_guard<std::mutex> hold(lock_);
    // The key joins the host root and the lower-cased name, so "LOCAL PORT" and "Local Port" share
    // one entry within a root, while different roots keep separate entries.
    const std::string key = hostroot::root().string() + "|" + detail::lower(name);
    auto found = monitors_.find(key);
    if (found != monitors_.end()) {
      *out = found->second;
      return ERROR_SUCCESS;
    }
    std::shared_ptr<const LoadedMonitor> loaded;
    // start() runs while the lock is held. Failures are not stored, so a later call tries the load
    // again.
    if (DWORD code = start(name, &loaded)) return code;
    monitors_[key] = loaded;
    *out = loaded;
    return ERROR_SUCCESS;
  }
  void forget(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    monitors_.erase(hostroot::root().string() + "|" + detail::lower(name));
  }
  void clear() {
    // Entries are moved out under the lock and destroyed when released goes out of scope after it,
    // so FreeLibrary runs without the lock held.
    std::map<std::string, std::shared_ptr<const LoadedMonitor>> released;
    {
      std::lock_guard<std::mutex> hold(lock_);
      released.swap(monitors_);
    }
  }

 private:
  // Loads the library and lets the monitor fill its table (under the lock, so
  // one monitor is started once even when several threads ask at once).
  static DWORD start(const std::string& name, std::shared_ptr<const LoadedMonitor>* out) {
    std::string dll;
    LONG rc = registry::getString(HKEY_LOCAL_MACHINE, monitorKey(name), "Driver", &dll);
    // ERROR_FILE_NOT_FOUND covers both a missing monitor key and a missing "Driver" value; either
    // one means the monitor is not recorded.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_UNKNOWN_PRINT_MONITOR;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    auto monitor = std::make_shared<MonitorModule>();
    monitor->name = name;
    monitor->module = LoadLibrary(dll);
    if (monitor->module == nullptr) return GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND;
    monitor->libraryPath = moduleFileName(monitor->module);
    auto init = reinterpret_cast<PFN_InitializeMonitorEx>(GetProcAddress(monitor->module, "InitializeMonitorEx"));
    if (init == nullptr) return ERROR_PROC_NOT_FOUND;
    std::string root = monitorKey(name);
    // Clearing the last error first means a FALSE from InitializeMonitorEx that sets no error
    // becomes ERROR_GEN_FAILURE rather than a stale code.
    SetLastError(ERROR_SUCCESS);
    // root is a mutable copy because the entry takes char*. The table is filled in place inside
    // the shared object.
    if (!init(root.data(), &monitor->table)) {
      const DWORD code = GetLastError();
      return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
    }
    *out = monitor;
    return ERROR_SUCCESS;
  }

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<const LoadedMonitor>> monitors_;
};

MonitorCache& monitorCache() {
  static MonitorCache* cache = new MonitorCache();   // used until exit
  return *cache;
}

// A null field from a monitor becomes an empty string.
std::string copyOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Asks one monitor for its ports, growing the buffer as long as it asks for more.
DWORD portsOf(const LoadedMonitor& monitor, DWORD level, std::vector<Port>* out) {
  std::vector<BYTE> buffer(4096);
  // For example, a monitor that answers 10000 needed for the first 4096 bytes is called again with
  // 10000 bytes. After five refusals the result is ERROR_INSUFFICIENT_BUFFER.
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD needed = 0;
    DWORD count = 0;
    SetLastError(ERROR_SUCCESS);
    if (monitor.table.pfnEnumPorts(nullptr, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                                   &count)) {
      for (DWORD i = 0; i < count; ++i) {
        Port entry;
        // Any level other than 1 is read as PORT_INFO_2 records.
        if (level == 1) {
          entry.name = copyOf(reinterpret_cast<const PORT_INFO_1*>(buffer.data())[i].pName);
        } else {
          const PORT_INFO_2& info = reinterpret_cast<const PORT_INFO_2*>(buffer.data())[i];
          entry.name = copyOf(info.pPortName);
          entry.monitor = copyOf(info.pMonitorName);
          entry.description = copyOf(info.pDescription);
          entry.type = info.fPortType;
        }
        // Appends without clearing out, so EnumPorts can collect the ports of all monitors in one
        // vector.
        out->push_back(std::move(entry));
      }
      return ERROR_SUCCESS;
    }
    const DWORD code = GetLastError();
    // A retry happens only when the monitor reports ERROR_INSUFFICIENT_BUFFER and asks for more
    // than the current size. Any other failure returns its code, or ERROR_GEN_FAILURE when no code
    // was set.
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return code ? code : ERROR_GEN_FAILURE;
    buffer.assign(needed, 0);
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

DWORD loadMonitor(const std::string& name, std::shared_ptr<const LoadedMonitor>* out) {
  // The name is checked before the cache is used, so an invalid name never creates a cache entry
  // or a registry path.
  if (!detail::validKeyName(name.c_str())) return ERROR_INVALID_PARAMETER;
  return monitorCache().load(name, out);
}

DWORD listMonitors(std::vector<std::string>* out) { return detail::subKeys(kMonitorsKey, out); }

void unloadMonitors() { monitorCache().clear(); }

DWORD portsOfMonitor(const std::string& monitor, DWORD level, std::vector<Port>* out) {
  std::shared_ptr<const LoadedMonitor> loaded;
  if (DWORD code = loadMonitor(monitor, &loaded)) return code;
  // A monitor with no EnumPorts entry succeeds with no ports.
  if (loaded->table.pfnEnumPorts == nullptr) return ERROR_SUCCESS;
  return portsOf(*loaded, level, out);
}

BOOL packPorts(DWORD level, const std::vector<Port>& ports, BYTE* buffer, DWORD size, DWORD* pcbNeeded,
               DWORD* pcReturned) {
  using detail::BufferPacker;
  if (level != 1 && level != 2) return fail(ERROR_INVALID_LEVEL);
  *pcReturned = 0;
  DWORD needed = 0;
  for (const Port& port : ports) {
    // Each record counts its fixed size plus each string and its NUL. At level 1 with an 8-byte
    // pointer, "LPT1:" and "COM1:" need 14 bytes each, 28 in total.
    needed += level == 1 ? BufferPacker::needed(sizeof(PORT_INFO_1), {&port.name})
                         : BufferPacker::needed(sizeof(PORT_INFO_2), {&port.name, &port.monitor, &port.description});
  }
  // fits() stores needed in *pcbNeeded whether or not the buffer is large enough, so the caller
  // learns the size even on success.
  if (!detail::fits(needed, buffer, size, pcbNeeded)) return FALSE_;
  BufferPacker packer(buffer, size);
  // All records first, then the strings, so that the records stay one array.
  if (level == 1) {
    std::vector<PORT_INFO_1*> records;
    for (std::size_t i = 0; i < ports.size(); ++i) records.push_back(packer.record<PORT_INFO_1>());
    // Strings are packed down from the end of the buffer. Because needed covered every record and
    // string, the two areas meet at most and never overlap.
    for (std::size_t i = 0; i < ports.size(); ++i) records[i]->pName = packer.string(ports[i].name);
  } else {
    std::vector<PORT_INFO_2*> records;
    for (std::size_t i = 0; i < ports.size(); ++i) records.push_back(packer.record<PORT_INFO_2>());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      records[i]->pPortName = packer.string(ports[i].name);
      records[i]->pMonitorName = packer.string(ports[i].monitor);
      records[i]->pDescription = packer.string(ports[i].description);
      records[i]->fPortType = ports[i].type;
    }
  }
  *pcReturned = static_cast<DWORD>(ports.size());
  return TRUE_;
}

}  // namespace spooler

using spooler::detail::fail;
using spooler::detail::isLocalMachine;

BOOL AddMonitor(const char* serverName, DWORD level, const MONITOR_INFO_2* info) {
  if (!isLocalMachine(serverName)) return fail(ERROR_INVALID_NAME);   // only this machine's spooler exists
  if (level != 2) return fail(ERROR_INVALID_LEVEL);
  if (info == nullptr || !spooler::detail::validKeyName(info->pName) || info->pDLLName == nullptr ||
      *info->pDLLName == '\0')
    return fail(ERROR_INVALID_PARAMETER);
  HKEY monitors = nullptr;
  // Creates the Monitors key if it is absent, so the first monitor can be recorded on an empty
  // root.
  if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, spooler::kMonitorsKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               &monitors, nullptr))
    return fail(static_cast<DWORD>(rc));
  HKEY monitor = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(monitors, info->pName, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &monitor, &disposition);
  RegCloseKey(monitors);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  // The disposition tells a newly created key from an existing one, so a second AddMonitor with
  // the same name fails without touching the existing record.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(monitor);
    return fail(ERROR_PRINT_MONITOR_ALREADY_INSTALLED);
  }
  const std::string driver = info->pDLLName;
  // The size includes the terminating NUL.
  rc = RegSetValueEx(monitor, "Driver", REG_SZ, driver.c_str(), static_cast<DWORD>(driver.size() + 1));
  if (rc == ERROR_SUCCESS && info->pEnvironment != nullptr) {
    const std::string environment = info->pEnvironment;
    rc = RegSetValueEx(monitor, "Environment", REG_SZ, environment.c_str(),
                       static_cast<DWORD>(environment.size() + 1));
  }
  RegCloseKey(monitor);
  if (rc != ERROR_SUCCESS) {
    // Leave no half-recorded monitor behind.
    registry::deleteTree(HKEY_LOCAL_MACHINE, spooler::monitorKey(info->pName));
    return fail(static_cast<DWORD>(rc));
  }
  return TRUE_;
}

BOOL DeleteMonitor(const char* serverName, const char* /*environment*/, const char* monitorName) {
  if (!isLocalMachine(serverName)) return fail(ERROR_INVALID_NAME);
  if (!spooler::detail::validKeyName(monitorName)) return fail(ERROR_INVALID_PARAMETER);
  LONG rc = registry::deleteTree(HKEY_LOCAL_MACHINE, spooler::monitorKey(monitorName));
  if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_UNKNOWN_PRINT_MONITOR);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  // Only the cache entry for the current host root is dropped. A caller still holding the monitor
  // keeps its library loaded, and the next load reads the registry again.
  spooler::monitorCache().forget(monitorName);
  return TRUE_;
}

BOOL EnumPorts(const char* pName, DWORD Level, BYTE* pPorts, DWORD cbBuf, DWORD* pcbNeeded, DWORD* pcReturned) {
  if (!isLocalMachine(pName)) return fail(ERROR_INVALID_NAME);
  if (Level != 1 && Level != 2) return fail(ERROR_INVALID_LEVEL);
  if (pcbNeeded == nullptr || pcReturned == nullptr) return fail(ERROR_INVALID_PARAMETER);
  *pcReturned = 0;
  std::vector<std::string> names;
  // Only failing to list the monitors fails the whole call.
  if (DWORD code = spooler::listMonitors(&names)) return fail(code);
  std::vector<spooler::Port> ports;
  for (const std::string& name : names) {
    spooler::portsOfMonitor(name, Level, &ports);   // a monitor that fails lists nothing
  }
  // Ports appear in the order listMonitors returns the monitors, and within each monitor in its
  // own order.
  return spooler::packPorts(Level, ports, pPorts, cbBuf, pcbNeeded, pcReturned);
}

BOOL AddPort(const char* pName, HWND hWnd, const char* pMonitorName) {
  if (!isLocalMachine(pName)) return fail(ERROR_INVALID_NAME);
  if (!spooler::detail::validKeyName(pMonitorName)) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<const spooler::LoadedMonitor> monitor;
  if (DWORD code = spooler::loadMonitor(pMonitorName, &monitor)) return fail(code);
  if (monitor->table.pfnAddPort == nullptr) return fail(ERROR_NOT_SUPPORTED);
  // The server and monitor names are copied into mutable strings because the monitor's entry takes
  // char*. A null pName stays null, and "" is passed as "".
  std::string serverName = pName != nullptr ? pName : "";
  std::string monitorName = pMonitorName;
  return monitor->table.pfnAddPort(pName != nullptr ? serverName.data() : nullptr, hWnd, monitorName.data());
}

}  // namespace qul
