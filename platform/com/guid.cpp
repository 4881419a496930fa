/*
 * Converts GUIDs between the braced text form and the struct, checking each separator and hex
 * digit by position; CLSIDFromString adds the null, empty and ProgID cases on top of that parser.
 */
#include "platform/com/guid.h"

#include <cstdio>

#include "platform/base/ascii.h"
#include "platform/com/lookup.h"

namespace qul {

namespace {

// Reads `digits` hex digits from text[pos...].
bool readHex(const std::string& text, size_t pos, int digits, std::uint64_t* out) {
  // Digits accumulate most significant first: "9ABC" gives 0x9ABC. The caller has checked the
  // length, so pos + digits stays inside text.
  std::uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = ascii::hexDigitValue(text[pos + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint64_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace

bool guidFromString(const std::string& text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  // 0        9    14   19   24           37
  if (text.size() != kGuidStringLength) return false;
  if (text[0] != '{' || text[37] != '}') return false;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  // Parsed into a local and copied out only after every digit passed, so a failure leaves *guid as
  // it was.
  GUID g;
  std::uint64_t v = 0;
  if (!readHex(text, 1, 8, &v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!readHex(text, 10, 4, &v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!readHex(text, 15, 4, &v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Data4's first two bytes sit before the last dash and the other six after it, hence the jump
  // from 22 to 25.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(text, kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  *guid = g;
  return true;
}

HRESULT CLSIDFromString(const char* text, CLSID* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  // An embedded NUL ends the string here, so such text comes out too short and fails the length
  // check.
  std::string s(text);
  if (s.empty()) return CO_E_CLASSSTRING;
  if (s[0] == '{') return guidFromString(s, clsid) ? S_OK : CO_E_CLASSSTRING;
  CLSID found;
  if (com::lookupProgId(s, &found)) {
    *clsid = found;
    return S_OK;
  }
  return CO_E_CLASSSTRING;
}

int StringFromGUID2(REFGUID g, char* buffer, int cchMax) {
  if (buffer == nullptr || cchMax < static_cast<int>(kGuidStringLength) + 1) return 0;
  std::snprintf(buffer, static_cast<size_t>(cchMax),
                "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  // The count is the 39 characters of the fixed format, NUL included; the check above guarantees
  // room for all of them.
  return static_cast<int>(kGuidStringLength) + 1;
}

std::string guidToString(REFGUID guid) {
  char buf[kGuidStringLength + 1];
  StringFromGUID2(guid, buf, sizeof buf);
  return buf;
}

}  // namespace qul
