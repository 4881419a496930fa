// Steps that talk to devices, outside libraries and programs: the printer's
// Plug and Play string, the communication subsystem's removal, a network port
// through the configuration utility, and the system library check.
#include <cstring>

#include "platform/devio/devio.h"
#include "platform/files/files.h"
#include "platform/library/library.h"
#include "platform/process/process.h"
#include "setup/common/host.h"
#include "setup/drvsetup/debug_output.h"
#include "setup/drvsetup/steps.h"

namespace qul::drvsetup {

namespace {

constexpr DWORD kIoctlGetPnpString = 17;
// The configuration utility is a dialog a person answers; it gets this long.
constexpr DWORD kConfigUtilityWaitMs = 30 * 60 * 1000;

using BceRegisterAppFn = DWORD (*)(DWORD);
using BceUninstallNMSFn = DWORD (*)(DWORD, DWORD, DWORD);
using BceUnregisterAppFn = DWORD (*)(DWORD);

// One library's lowest accepted version, packed as the file's two version words so they compare as
// whole numbers.
struct RequiredVersion {
  const char* file;
  DWORD ms;   // major << 16 | minor
  DWORD ls;   // build << 16 | revision
};
constexpr RequiredVersion kRequiredVersions[] = {
    {"comctl32.dll", 4u << 16 | 72u, 3110u << 16 | 1u},
    {"advapi32.dll", 4u << 16 | 71u, 0},
};

bool isWindows95() {
  OSVERSIONINFO v;
  return GetVersionEx(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && v.dwMajorVersion == 4 &&
         v.dwMinorVersion == 0;
}

}  // namespace

// With a null buffer the control call gets an output size of 0; otherwise *size is the buffer's
// capacity on entry. *size is replaced by the byte count only when the call succeeds and returns
// at least one byte, and every failure leaves it untouched.
BOOL win9xGetPnpString(const char* deviceName, char* buffer, DWORD* size) {
  if (deviceName == nullptr || size == nullptr) return FALSE_;
  HDEVICE device = CreateFile(deviceName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  if (device == nullptr) return FALSE_;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, kIoctlGetPnpString, nullptr, 0, buffer, buffer ? *size : 0, &returned);
  CloseHandle(device);
  if (!ok || returned == 0) return FALSE_;
  *size = returned;
  return TRUE_;
}

void removeNMS(DWORD value) {
  printMessage(kLevelTrace, "INSTKIT3: fnRemoveNMS\n");
  HMODULE library = LoadLibrary("QULBCE.DLL");
  if (library == nullptr) {
    printMessage(kLevelTrace, "INSTKIT3: Load of QNTRCOMM.DLL failed\n");
    return;
  }
  printMessage(kLevelTrace, "INSTKIT3: Loaded QNTRCOMM.DLL\n");
  auto registerApp = reinterpret_cast<BceRegisterAppFn>(GetProcAddress(library, "BceRegisterApp"));
  auto uninstall = reinterpret_cast<BceUninstallNMSFn>(GetProcAddress(library, "BceUninstallNMS"));
  auto unregisterApp = reinterpret_cast<BceUnregisterAppFn>(GetProcAddress(library, "BceUnregisterApp"));
  if (registerApp == nullptr) {
    printMessage(kLevelTrace, "INSTKIT3: GetProcAddress for BceRegisterApp fail\n");
  } else if (uninstall == nullptr) {
    printMessage(kLevelTrace, "INSTKIT3: GetProcAddress for BceUninstallNMS fail\n");
  } else if (unregisterApp == nullptr) {
    printMessage(kLevelTrace, "INSTKIT3: GetProcAddress for BceUnregisterApp fail\n");
  } else {
    // A low word of 0xFFF4 means no handle was given, so neither uninstall nor unregister runs;
    // once the library has loaded, it is freed on every path.
    const DWORD handle = registerApp(0xFFFFFFFF);
    if ((handle & 0xFFFF) == 0xFFF4) {
      printMessage(kLevelTrace, "INSTKIT3: BceRegisterApp returns <NO_HANDLES_AVAILABLE>\n");
    } else {
      printMessage(kLevelTrace, "INSTKIT3: fnRemoveNMS: Calling BceUninstall\n");
      uninstall(handle, 0, value);
      unregisterApp(handle);
    }
  }
  FreeLibrary(library);
}

BOOL addTARNPort(char* portName) {
  const std::string system = GetSystemDirectory();
  const std::string answer = files::resolve(setup::joinPath(system, "QNTRcfg.ini")).string();
  const std::string utility = files::resolve(setup::joinPath(system, "QNTRcfg.exe")).string();
  // Deleting any old answer file first means the port read afterwards can only come from this run
  // of the utility.
  DeleteFile(answer);
  const std::string command = "\"" + utility + "\" /n \"" + answer + "\"";
  STARTUPINFO startup;
  PROCESS_INFORMATION child;
  if (CreateProcess(nullptr, command, 0, nullptr, &startup, &child)) {
    // When the half-hour wait runs out, the answer is read whether or not the utility has ended.
    if (WaitForSingleObject(child.hProcess, kConfigUtilityWaitMs) != WAIT_OBJECT_0) {
      printMessage(kLevelTrace, "INSTKIT3: the configuration utility has not ended; reading its answer now\n");
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    if (portName != nullptr) {
      // The read keeps at most 63 characters, so up to 64 bytes are copied with the NUL; portName
      // must hold that many.
      const std::string port = setup::profileString("PORTS", "Port0", "", 63, answer);
      std::memcpy(portName, port.c_str(), port.size() + 1);
    }
  } else {
    printMessage(kLevelTrace, "INSTKIT3: cannot start %s (error %u)\n", utility.c_str(), GetLastError());
  }
  // The answer file is deleted on every path, and the result of that deletion is the step's
  // result.
  return DeleteFile(answer);
}

// Returns 1 on any system other than Windows 95 and when each listed library is new enough;
// otherwise it starts the help viewer without waiting and returns 0.
int checkFileVersion() {
  if (!isWindows95()) return 1;
  const std::string system = GetSystemDirectory();
  for (const RequiredVersion& required : kRequiredVersions) {
    DWORD ms = 0;
    DWORD ls = 0;
    // A library without version information cannot show it is new enough.
    const bool known = GetFileVersion(setup::joinPath(system, required.file), &ms, &ls);
    // The high word decides first. A comctl32 at 4.72.3110.0 has ms equal to the required
    // 4<<16|72, but its ls of 3110<<16|0 is below 3110<<16|1, so it counts as older.
    const bool older = !known || ms < required.ms || (ms == required.ms && ls < required.ls);
    if (older) {
      printMessage(kLevelTrace, "INSTKIT3: %s is older than required\n", required.file);
      setup::WinExec("winhlp32.exe -n 982 QNTRDRV.HLP", setup::SW_SHOWNORMAL);
      return 0;
    }
  }
  return 1;
}

}  // namespace qul::drvsetup
