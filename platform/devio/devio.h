// Devices and their I/O control calls, on device stand-ins. A device of this
// host is a folder under the host root's dev/ named by the device name in
// lower case ("\\\\.\\QulPrn0" and "QULPRN0" are both dev/qulprn0). Each
// control code the device answers is a file "ioctl.<code in decimal>" in it,
// whose bytes are the output of that code.
//
// Opening follows the sharing rules of the system: an open with share mode
// 0 is exclusive and fails with ERROR_SHARING_VIOLATION (32) while any other
// handle is open, and the other way round.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win32.h"

namespace qul {

struct DeviceHandle;              // an open device (opaque)
using HDEVICE = DeviceHandle*;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;

// Null with the last error set: ERROR_FILE_NOT_FOUND for a device that does
// not exist, ERROR_INVALID_NAME for a name that cannot name one,
// ERROR_SHARING_VIOLATION as above. Only OPEN_EXISTING is accepted.
HDEVICE CreateFile(std::string_view deviceName, DWORD access, DWORD shareMode, DWORD creation);
// Copies the answer to `code` into `out`; `returned` is the number of bytes.
// ERROR_INVALID_FUNCTION for a code the device does not answer,
// ERROR_INSUFFICIENT_BUFFER (nothing copied) when the answer does not fit.
BOOL DeviceIoControl(HDEVICE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned);
BOOL CloseHandle(HDEVICE device);

namespace devio {
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
// Makes (or updates) a stand-in device that answers `code` with `answer`;
// for tests and for a person setting up a host. ERROR_SUCCESS or the error.
DWORD setAnswer(std::string_view deviceName, DWORD code, std::string_view answer);
}  // namespace devio

}  // namespace qul
