// 16-byte identifiers and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win32.h"

namespace qul {

struct GUID {
  DWORD Data1 = 0;
  WORD Data2 = 0;
  WORD Data3 = 0;
  BYTE Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;

constexpr size_t kGuidTextLength = 38;
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);

// Parses the braced registry form (hex digits of either case).
// CO_E_CLASSSTRING for anything else; `*guid` is then left unchanged.
HRESULT CLSIDFromString(std::string_view text, CLSID* guid);
// The braced registry form with upper-case digits.
std::string StringFromGUID(const GUID& guid);

// The identifiers the server and the client library use until an
// installation's Runtime key names its own.
constexpr GUID kDefaultServerClsid = {0x6B1E5A40, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};
constexpr GUID kDefaultServerIid = {0x6B1E5A41, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};
constexpr GUID kDefaultEventSinkIid = {0x6B1E5A42, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};

}  // namespace qul
