// The text form of registry keys and values used by qreg's export and import.
//
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\X]        a key (created on import, also when empty)
//   @=sz:"default value"                   the key's default value
//   "name"=dword:0x00000010
//   "bytes"=binary:00ff10
//   "list"=multi_sz:"one","two"
//   "raw"=hex(1):616263                    any type and bytes the forms above do not fit
//
// Quoted texts use \\ \" \n \r \t and \xHH; other bytes stand as they are.
// In key lines, "%" and control characters of a name are written %XX. Every
// value survives export and import unchanged (type and bytes).
#pragma once

#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::regtext {

struct Value {
  std::string name;
  DWORD type = 0;
  std::string data;   // the stored bytes
};

struct Key {
  std::string path;   // root name, "\\", sub-key path
  std::vector<Value> values;
};

std::string keyLine(const std::string& path);
// A key name or path with "%" and control characters written %XX, as in key lines.
std::string escapeKeyName(const std::string& path);
std::string valueLine(const Value& value);

// Parses a whole text; false with "line N: reason" in `error`.
bool parse(const std::string& text, std::vector<Key>* keys, std::string* error);

// Helpers shared with the command line.
std::string quote(const std::string& text);
std::string hex(const std::string& bytes);
bool parseHex(const std::string& text, std::string* bytes);
// "sz" "dword" "binary" "multi_sz" (and "expand_sz"); REG_NONE for anything else.
DWORD typeFromName(const std::string& name);
std::string typeName(DWORD type);   // REG_SZ, REG_DWORD, ...
std::string multiSz(const std::vector<std::string>& strings);
// The strings of canonical multi-string data; false when the bytes are not canonical.
bool splitMultiSz(const std::string& data, std::vector<std::string>* strings);

}  // namespace qul::regtext
