/*
 * Converts registry keys and values to and from a line-based text: a key line is "[path]" with
 * control bytes and '%' written as %XX, and a value line is "name"=type:data, or @=type:data for
 * the empty name. The writers (quote, hex, escapeKeyName, keyLine, valueLine) turn stored bytes
 * into lines. valueLine falls back to hex(N) whenever a readable form could not rebuild the exact
 * bytes. parse reads a whole text into Key records, each value attached to the last key line
 * before it, and stops at the first bad line with "line N: reason". The per-field readers are
 * unescapeKeyName, readQuoted, parseDword, parseHex and validKeyPath.
 */
#include "tools/qreg/regtext.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/registry/registry.h"

namespace qul::regtext {

namespace {

// Lowercase digits, used by quote and hex. escapeKeyName uppercases them.
const char* const kHexDigits = "0123456789abcdef";

// Reverses escapeKeyName: "%" plus two hex digits becomes one byte, so "100%25" gives "100%". Any
// other byte is copied unchanged.
bool unescapeKeyName(const std::string& in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must exist: for "%4" at the end, i + 2 equals the size and the name is refused.
    if (i + 2 >= in.size()) return false;
    const int hi = ascii::hexDigitValue(in[i + 1]), lo = ascii::hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Reads a quoted text starting at `*pos` (the opening quote).
bool readQuoted(const std::string& line, std::size_t* pos, std::string* out, std::string* error) {
  // On success *pos moves just past the closing quote, so callers can read what follows (the '=',
  // a ',' or the end). Only \\, \", \n, \r, \t and \xHH are accepted as escapes.
  if (*pos >= line.size() || line[*pos] != '"') {
    *error = "expected a quoted text";
    return false;
  }
  out->clear();
  for (std::size_t i = *pos + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash as the last character leaves the loop and is reported as unterminated.
    if (++i >= line.size()) break;
    switch (line[i]) {
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'x': {
        const int hi = i + 1 < line.size() ? ascii::hexDigitValue(line[i + 1]) : -1;
        const int lo = i + 2 < line.size() ? ascii::hexDigitValue(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "bad \\x escape";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default: *error = std::string("unknown escape \\") + line[i]; return false;
    }
  }
  *error = "unterminated quoted text";
  return false;
}

// Base 0 lets strtoull take "0x10" as 16, "16" as 16 and "010" as octal 8. The leading '-' test is
// needed because strtoull accepts a minus sign and negates the result: "-4294967295" would become
// 1 and pass the range check.
bool parseDword(const std::string& text, DWORD* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *value = static_cast<DWORD>(v);
  return true;
}

// The data part of a value line ("type:..."), into type and bytes.
bool parseData(const std::string& text, Value* value, std::string* error) {
  // Splits at the first colon only. Type names hold no colon, so the data part may contain colons.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *error = "expected type:data after '='";
    return false;
  }
  const std::string type = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  if (type == "sz" || type == "expand_sz") {
    std::size_t pos = 0;
    if (!readQuoted(rest, &pos, &value->data, error)) return false;
    if (pos != rest.size()) {
      *error = "text after the closing quote";
      return false;
    }
    // The text carries no terminator, so exactly one NUL is appended. This is the one-NUL-at-end
    // shape valueLine requires for the sz form.
    value->data.push_back('\0');
    value->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    return true;
  }
  if (type == "dword") {
    DWORD v = 0;
    if (!parseDword(rest, &v)) {
      *error = "bad dword \"" + rest + "\"";
      return false;
    }
    value->type = REG_DWORD;
    // The four bytes are stored in host byte order, and valueLine reads them back with memcpy the
    // same way.
    value->data.assign(reinterpret_cast<const char*>(&v), sizeof(v));
    return true;
  }
  if (type == "binary") {
    value->type = REG_BINARY;
    if (!parseHex(rest, &value->data)) {
      *error = "bad hex bytes";
      return false;
    }
    return true;
  }
  if (type == "multi_sz") {
    std::vector<std::string> strings;
    std::size_t pos = 0;
    // An empty data part gives no strings, so "multi_sz:" yields the data "\0". Empty strings are
    // refused because the NUL after them would end the list early on reading back.
    while (pos < rest.size()) {
      std::string s;
      if (!readQuoted(rest, &pos, &s, error)) return false;
      if (s.empty() || s.find('\0') != std::string::npos) {
        *error = "multi_sz strings are neither empty nor hold NUL (use hex(7))";
        return false;
      }
      strings.push_back(s);
      if (pos < rest.size() && rest[pos++] != ',') {
        *error = "expected ',' between strings";
        return false;
      }
    }
    value->type = REG_MULTI_SZ;
    value->data = multiSz(strings);
    return true;
  }
  // size() > 5 guarantees at least one character between "hex(" and ")". The type number goes
  // through parseDword, so "hex(0x63)" and "hex(99)" are the same.
  if (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')') {
    DWORD t = 0;
    if (!parseDword(type.substr(4, type.size() - 5), &t)) {
      *error = "bad type number in " + type;
      return false;
    }
    value->type = t;
    if (!parseHex(rest, &value->data)) {
      *error = "bad hex bytes";
      return false;
    }
    return true;
  }
  *error = "unknown type \"" + type + "\"";
  return false;
}

bool parseValueLine(const std::string& line, Value* value, std::string* error) {
  std::size_t pos = 0;
  // parse never passes an empty line, so line[0] exists. '@' and a quoted "" both give the empty
  // (default) name.
  if (line[0] == '@') {
    value->name.clear();
    pos = 1;
  } else if (!readQuoted(line, &pos, &value->name, error)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') {
    *error = "expected '=' after the value name";
    return false;
  }
  return parseData(line.substr(pos + 1), value, error);
}

// The root is the text before the first backslash and must be known to registry::rootFromName.
// Each later component must be 1 to 255 bytes: "HKLM\B\\C" fails on the empty component between B
// and C. A bare root with no backslash is accepted.
bool validKeyPath(const std::string& path, std::string* error) {
  const std::size_t sep = path.find('\\');
  const std::string root = path.substr(0, sep);
  if (registry::rootFromName(root) == nullptr) {
    *error = "unknown root \"" + root + "\"";
    return false;
  }
  if (sep != std::string::npos) {
    std::size_t start = sep + 1;
    for (;;) {
      const std::size_t next = path.find('\\', start);
      const std::size_t len = (next == std::string::npos ? path.size() : next) - start;
      if (len == 0 || len > 255) {
        *error = "empty or too long key name in \"" + path + "\"";
        return false;
      }
      if (next == std::string::npos) break;
      start = next + 1;
    }
  }
  return true;
}

}  // namespace

// The escapes here are exactly those readQuoted undoes. Bytes of 0x80 and above are copied raw, so
// UTF-8 text stays readable.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Two lowercase digits per byte with no separators, e.g. bytes 00 FF 10 give "00ff10". Empty input
// gives an empty string.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

// Separators may only fall between whole bytes: "0a,FF" gives two bytes, "a,b" fails at the comma,
// and an odd digit count fails through the final high < 0 test. Empty text gives zero bytes and
// succeeds.
bool parseHex(const std::string& text, std::string* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (high >= 0) return false;   // a lone digit before a separator
      continue;
    }
    const int v = ascii::hexDigitValue(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      bytes->push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return high < 0;
}

// Only the five named types are known here, and anything else, including "hex(N)", maps to
// REG_NONE.
DWORD typeFromName(const std::string& name) {
  if (name == "sz") return REG_SZ;
  if (name == "expand_sz") return REG_EXPAND_SZ;
  if (name == "dword") return REG_DWORD;
  if (name == "binary") return REG_BINARY;
  if (name == "multi_sz") return REG_MULTI_SZ;
  return REG_NONE;
}

// Types without a name print as "type N".
std::string typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "type " + std::to_string(type);
  }
}

// Every string is followed by a NUL and the list ends with one more: {"a","b c"} gives "a\0b
// c\0\0", and an empty list gives "\0".
std::string multiSz(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Splits at NULs up to the first empty string, then succeeds only if rebuilding with multiSz
// reproduces data exactly. "a\0\0b\0\0" stops after "a", and "a\0\0" differs, so it fails. Data
// without a final NUL fails at the find, and empty data fails the comparison with "\0".
bool splitMultiSz(const std::string& data, std::vector<std::string>* strings) {
  strings->clear();
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find('\0', start);
    if (end == std::string::npos) return false;
    if (end == start) break;   // the final, empty string
    strings->push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return multiSz(*strings) == data;
}

// '%' is escaped along with control bytes and DEL so that unescapeKeyName never mistakes a literal
// '%' for an escape: BEL becomes %07 and '%' becomes %25. ']' needs no escape because parse only
// checks the line's last character.
std::string escapeKeyName(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += static_cast<char>(std::toupper(kHexDigits[c >> 4]));
      out += static_cast<char>(std::toupper(kHexDigits[c & 15]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string keyLine(const std::string& path) {
  std::string line(1, '[');
  line += escapeKeyName(path);
  line += ']';
  return line;
}

// Chooses the most readable form whose parse gives back the same type and bytes, and otherwise
// writes hex(type):bytes.
std::string valueLine(const Value& v) {
  std::string line = v.name.empty() ? std::string("@") : quote(v.name);
  line += '=';
  // True only when the one NUL is the last byte: "abc\0" qualifies, while "abc" (no NUL) or
  // "a\0b\0" go to the hex form.
  const bool oneNulAtEnd = !v.data.empty() && v.data.back() == '\0' && v.data.find('\0') == v.data.size() - 1;
  std::vector<std::string> strings;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && oneNulAtEnd) {
    line += v.type == REG_SZ ? "sz:" : "expand_sz:";
    // The terminating NUL is left out because parseData appends it again.
    line += quote(v.data.substr(0, v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == sizeof(DWORD)) {
    DWORD d = 0;
    std::memcpy(&d, v.data.data(), sizeof(d));
    char buf[16];
    // Eight lowercase digits after "0x", ten characters in all, which the 16-byte buffer holds
    // with its NUL.
    std::snprintf(buf, sizeof(buf), "0x%08x", d);
    line += "dword:";
    line += buf;
  } else if (v.type == REG_BINARY) {
    line += "binary:";
    line += hex(v.data);
  } else if (v.type == REG_MULTI_SZ && splitMultiSz(v.data, &strings)) {
    line += "multi_sz:";
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (i > 0) line += ',';
      line += quote(strings[i]);
    }
  } else {
    line += "hex(";
    line += std::to_string(v.type);
    line += "):";
    line += hex(v.data);
  }
  return line;
}

// Lines may end in "\r\n". Leading spaces and tabs are dropped, and blank lines and lines starting
// with ';' are skipped. On failure *keys keeps the keys read before the bad line, so callers must
// check the result before using them.
bool parse(const std::string& text, std::vector<Key>* keys, std::string* error) {
  keys->clear();
  std::size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For the last line start moves past the end and the loop stops, so a final '\n' adds no empty
    // line.
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';') continue;
    line = line.substr(first);
    std::string why;
    if (line[0] == '[') {
      Key key;
      // A length of at least 3 refuses "[]", so a key line names at least one character.
      if (line.back() != ']' || line.size() < 3 || !unescapeKeyName(line.substr(1, line.size() - 2), &key.path)) {
        why = "malformed key line";
      } else {
        // validKeyPath sets `why` only on failure, so an empty `why` below means the key was
        // accepted.
        validKeyPath(key.path, &why);
      }
      if (why.empty()) keys->push_back(std::move(key));
    } else if (keys->empty()) {
      why = "a value before any [key] line";
    } else {
      Value value;
      if (parseValueLine(line, &value, &why)) keys->back().values.push_back(std::move(value));
    }
    if (!why.empty()) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace qul::regtext
