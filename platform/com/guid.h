// Globally unique identifiers and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braced, 38 characters).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "platform/base/win32.h"

namespace qul {

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

constexpr GUID GUID_NULL{};

constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);

// Text of a GUID in registry form; the length of the text is 38.
constexpr DWORD kGuidStringLength = 38;

// Parses the registry form (hex digits in either case). A null text gives
// GUID_NULL and S_OK. A text that does not begin with "{" is looked up as a
// ProgID (HKEY_CLASSES_ROOT\<text>\CLSID); CO_E_CLASSSTRING when it is
// neither (an empty text too). On failure *clsid is left as it was.
HRESULT CLSIDFromString(const char* text, CLSID* clsid);
inline HRESULT CLSIDFromString(const std::string& text, CLSID* clsid) { return CLSIDFromString(text.c_str(), clsid); }
// Only the braced 38-character form; no ProgID lookup. False for anything else.
bool guidFromString(const std::string& text, GUID* guid);
// Writes the registry form (upper-case hex) and its NUL. Returns the number of
// characters written including the NUL (39), or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, char* buffer, int cchMax);
std::string guidToString(REFGUID guid);

}  // namespace qul

template <>
struct std::hash<qul::GUID> {
  std::size_t operator()(const qul::GUID& g) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<std::uint64_t>()(a * 31 + b);
  }
};
