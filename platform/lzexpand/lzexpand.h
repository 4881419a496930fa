// The LZ expansion service: opening files that may be SZDD-compressed and
// copying them out expanded, as LZOpenFile / LZCopy / LZClose.
//
// A file opened for reading is compressed when it begins with the SZDD magic
// (see szdd.h); its header is checked at open. LZCopy expands a compressed
// source, or copies a plain one byte for byte, into a file opened for creating.
//
// Writing never leaves a half-written file behind: a file opened for creating
// is written under a temporary name in the target's folder and takes the
// target's name only when a copy into it has succeeded completely (the
// expanded data has exactly the length the header declares, and was flushed to
// disk). Until then an existing file of that name is left as it was, and a
// target closed without such a copy leaves nothing behind.
//
// The copy gets the source's permission bits; data that starts as a program
// (an ELF image or a "#!" script) is also made executable wherever it is
// readable, so that a program shipped compressed can be run once expanded.
//
// Handles are small non-negative numbers shared by the threads of the process.
// Names are host paths; a Windows path ("C:\\WINDOWS\\...") is mapped into the
// host root.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul {

using INT = int;

// Open styles (the subset the service supports).
constexpr WORD OF_READ = 0x0000;
constexpr WORD OF_CREATE = 0x1000;

// Results of the LZ functions (negative; a handle or a length otherwise).
constexpr INT LZERROR_BADINHANDLE = -1;
constexpr INT LZERROR_BADOUTHANDLE = -2;
constexpr INT LZERROR_READ = -3;
constexpr INT LZERROR_WRITE = -4;
constexpr INT LZERROR_GLOBALLOC = -5;
constexpr INT LZERROR_BADVALUE = -7;
constexpr INT LZERROR_UNKNOWNALG = -8;

// What LZOpenFile reports beside its result.
struct OFSTRUCT {
  DWORD nErrCode = 0;          // Win32 code of the failure, 0 on success
  std::string szPathName;      // the host path that was opened
};

// Opens `fileName` for reading (OF_READ) or for creating (OF_CREATE). Returns
// a handle, or a negative LZERROR value with the Win32 code in
// `reOpenBuff->nErrCode` (when given) and in the last error:
//   LZERROR_BADINHANDLE  cannot open (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...)
//   LZERROR_READ         a compressed file whose header is cut short (ERROR_BAD_FORMAT)
//   LZERROR_UNKNOWNALG   a compressed file of another compression mode (ERROR_BAD_FORMAT)
//   LZERROR_BADVALUE     a style other than OF_READ or OF_CREATE (ERROR_INVALID_PARAMETER)
INT LZOpenFile(const std::string& fileName, OFSTRUCT* reOpenBuff, WORD style);

// Copies the source (opened for reading) into the target (opened for
// creating), expanding compressed data, and puts the target in place. Returns
// the number of bytes written, or:
//   LZERROR_BADINHANDLE / LZERROR_BADOUTHANDLE  not such an open handle
//   LZERROR_READ    the source cannot be read, or its compressed data is cut
//                   short, longer than declared or otherwise does not expand
//                   to the declared length (nothing reaches the target)
//   LZERROR_WRITE   the target cannot be written or put in place (disk full, ...)
// The last error is set on failure. Each handle serves one copy: a second copy
// from the same source or into the same target fails with LZERROR_BADINHANDLE
// or LZERROR_BADOUTHANDLE.
LONG LZCopy(INT source, INT target);

// Closes a handle (a target without a complete copy leaves no file behind).
// Unknown handles are ignored.
void LZClose(INT handle);

}  // namespace qul
