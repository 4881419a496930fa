/*
 * Converts a GUID to and from its braced hexadecimal text. CLSIDFromString checks the length, the
 * braces and the four dash positions before any digit is read. It fills a local GUID and writes
 * *guid only when every field parses. StringFromGUID prints the same layout in uppercase.
 */
#include "server/app/guid.h"

#include <cstdio>

namespace qul {

namespace {

// Accepts both letter cases; -1 marks any character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos`; false on any other character.
bool readHex(std::string_view text, size_t pos, size_t digits, std::uint64_t* value) {
  *value = 0;
  // Digits build the value most significant first, so "1A" gives 0x1A. The caller must make sure
  // pos + digits lies within the text, which the length check ensures.
  for (size_t i = 0; i < digits; ++i) {
    const int v = hexValue(text[pos + i]);
    if (v < 0) return false;
    *value = (*value << 4) | static_cast<std::uint64_t>(v);
  }
  return true;
}

}  // namespace

HRESULT CLSIDFromString(std::string_view text, CLSID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return CO_E_CLASSSTRING;
  }
  GUID parsed;
  std::uint64_t v = 0;
  if (!readHex(text, 1, 8, &v)) return CO_E_CLASSSTRING;
  parsed.Data1 = static_cast<DWORD>(v);
  if (!readHex(text, 10, 4, &v)) return CO_E_CLASSSTRING;
  parsed.Data2 = static_cast<WORD>(v);
  if (!readHex(text, 15, 4, &v)) return CO_E_CLASSSTRING;
  parsed.Data3 = static_cast<WORD>(v);
  // The first two Data4 bytes come before the dash at index 24, and the other six are read from 25
  // in steps of two.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!readHex(text, kBytePos[i], 2, &v)) return CO_E_CLASSSTRING;
    parsed.Data4[i] = static_cast<BYTE>(v);
  }
  *guid = parsed;
  return S_OK;
}

std::string StringFromGUID(const GUID& g) {
  char text[kGuidTextLength + 1];
  // The buffer has one extra byte for the terminator. %X prints uppercase, so lowercase input
  // comes back uppercase.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace qul
