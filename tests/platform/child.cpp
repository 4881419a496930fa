// A child program for the cross-process tests of the platform layer. It uses
// the named objects of the host root it inherits through QUL_ROOT.
//
//   qul_platform_child hold-mutex MUTEX READY   take MUTEX, set event READY, wait to be killed (60 s at most)
//   qul_platform_child set-event NAME           open event NAME and set it
//   qul_platform_child wait-event NAME MS       exit 0 when NAME is set within MS, 1 on time-out
//   qul_platform_child count MUTEX KEY N        N times: take MUTEX, increment the registry dword KEY, release
// Exit code 2: bad arguments, 3: the object could not be opened.
#include <cstdlib>
#include <string>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"

using namespace qul;

namespace {

int holdMutex(const char* mutexName, const char* readyName) {
  HANDLE m = CreateMutex(false, mutexName);
  HANDLE ready = OpenEvent(EVENT_ALL_ACCESS, false, readyName);
  if (!m || !ready) return 3;   // (handles are left to the process end here: it is killed anyway)
  const DWORD got = WaitForSingleObject(m, 20000);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return 1;
  SetEvent(ready);
  Sleep(60000);   // the test kills us long before
  return 0;
}

int count(const char* mutexName, const char* valueName, int times) {
  HANDLE m = CreateMutex(false, mutexName);
  if (!m) return 3;
  for (int i = 0; i < times; ++i) {
    const DWORD got = WaitForSingleObject(m, 20000);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return 1;
    DWORD v = 0;
    registry::getDword(HKEY_LOCAL_MACHINE, "Count", valueName, &v);
    // A read-modify-write that only the mutex keeps whole.
    if (registry::setDword(HKEY_LOCAL_MACHINE, "Count", valueName, v + 1) != ERROR_SUCCESS) return 1;
    ReleaseMutex(m);
  }
  CloseHandle(m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold-mutex" && argc == 4) return holdMutex(argv[2], argv[3]);
  if (command == "set-event" && argc == 3) {
    HANDLE e = OpenEvent(EVENT_ALL_ACCESS, false, argv[2]);
    if (!e) return 3;
    const int rc = SetEvent(e) ? 0 : 1;
    CloseHandle(e);
    return rc;
  }
  if (command == "wait-event" && argc == 4) {
    HANDLE e = OpenEvent(SYNCHRONIZE, false, argv[2]);
    if (!e) return 3;
    const int rc = WaitForSingleObject(e, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10))) == WAIT_OBJECT_0 ? 0 : 1;
    CloseHandle(e);
    return rc;
  }
  if (command == "count" && argc == 5) return count(argv[2], argv[3], std::atoi(argv[4]));
  return 2;
}
