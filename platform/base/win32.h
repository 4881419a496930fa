// Basic Win32-style types, result codes and the per-thread last error.
// The programs built on the platform layer report failures the way the
// original Windows programs did, so callers and peers see the same numbers.
#pragma once

#include <cstdint>

namespace qul {

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;

constexpr BOOL TRUE_ = 1;
constexpr BOOL FALSE_ = 0;

// Win32 error codes used across the system.
constexpr DWORD ERROR_SUCCESS = 0;
// Also reported by the monitor's job pin, alongside ERROR_DLL_NOT_FOUND, when it cannot load the
// client library.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPEN_FAILED = 110;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_LEVEL = 124;
// The list is not in numeric order (124 comes before 123, and 1460 before 1168), so search by
// value before adding a code that may already be here.
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_BAD_FILE_TYPE = 222;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_MORE_DATA = 234;
// Shares 259 with STILL_ACTIVE below; the value alone cannot tell them apart, only the call that
// returned it.
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_PARTIAL_COPY = 299;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_UNKNOWN_PORT = 1796;
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
constexpr DWORD ERROR_PRINT_MONITOR_ALREADY_INSTALLED = 3006;
constexpr DWORD ERROR_INVALID_PRINT_MONITOR = 3007;
constexpr DWORD ERROR_PRINT_MONITOR_IN_USE = 3008;
// As an HRESULT this is HRESULT_RPC_SERVER_UNAVAILABLE: 1722 is 0x6BA, so HRESULT_FROM_WIN32 gives
// 0x800706BA, which activation takes to mean a server that is ending.
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
// WAIT_FAILED and INFINITE are both 0xFFFFFFFF, one as a wait result and the other as a timeout
// argument.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;

// HRESULTs.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// Casting these values above 0x7FFFFFFF to the signed HRESULT makes them negative, which is what
// FAILED tests.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
constexpr HRESULT HRESULT_RPC_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);

// Only the sign decides, so S_FALSE (1) counts as success; a caller that needs exactly S_OK must
// compare against it.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// A Win32 code as an HRESULT: 0x80070000 combined with its low 16 bits (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  // Example: ERROR_INVALID_PARAMETER (87, 0x57) gives 0x80070057, which equals E_INVALIDARG. A
  // code above 0xFFFF loses its high bits, so 0x10057 maps to the same value.
  return code == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

// The calling thread's last error, as GetLastError/SetLastError.
DWORD GetLastError();
// Both work on the calling thread's slot, so a code set on one thread is never seen on another.
// Read it right after the failing call, before a later call on the same thread overwrites it.
void SetLastError(DWORD code);
// Maps an errno value to the nearest Win32 code.
DWORD win32FromErrno(int err);

}  // namespace qul
