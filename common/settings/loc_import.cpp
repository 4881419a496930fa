// Import of the localisation file: lines "keypath:valuename=type:data" that an
// installation ships and the server writes into HKEY_LOCAL_MACHINE when it is
// registered.
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"

namespace qul::settings {

namespace {

struct LocLine {
  std::string keyPath;
  std::string valueName;
  std::string type;
  std::string data;
};

std::string_view trimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Splits at the first "=", then each side at its first ":".
bool splitLine(std::string_view line, LocLine* out) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view left = line.substr(0, eq);
  const std::string_view right = line.substr(eq + 1);
  const size_t leftColon = left.find(':');
  const size_t rightColon = right.find(':');
  if (leftColon == std::string_view::npos || rightColon == std::string_view::npos) return false;
  out->keyPath = left.substr(0, leftColon);
  out->valueName = left.substr(leftColon + 1);
  out->type = right.substr(0, rightColon);
  out->data = right.substr(rightColon + 1);
  return !out->keyPath.empty();
}

bool writeValue(RegistryKey& key, const LocLine& line) {
  if (line.type == "string") {
    if (key.writeString(line.valueName, line.data)) return true;
  } else if (line.type == "dword") {
    if (key.writeDword(line.valueName, parseDword(line.data))) return true;
  } else {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  SetLastError(static_cast<DWORD>(key.lastError()));
  return false;
}

// One non-blank line; false with the last error set.
bool importLine(std::string_view text, bool applySecurity) {
  LocLine line;
  if (!splitLine(text, &line)) {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  RegistryKey key;
  if (!key.open(line.keyPath, true)) {
    SetLastError(static_cast<DWORD>(key.lastError()));
    return false;
  }
  if (!writeValue(key, line)) return false;
  if (applySecurity && !key.applyOpenSecurity()) {
    SetLastError(static_cast<DWORD>(key.lastError()));
    return false;
  }
  return true;
}

}  // namespace

DWORD parseDword(const std::string& text) {
  // Automatic base as strtoul on a 32-bit machine: "0x" hexadecimal, a leading
  // "0" octal, else decimal; stops at the first character that does not fit;
  // too large saturates; a minus sign negates modulo 2^32.
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
  if (*p == '-' || *p == '+') return 0;                     // a second sign is no number
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const DWORD value = static_cast<DWORD>(magnitude);
  return negative ? static_cast<DWORD>(0u - value) : value;
}

bool importRegistryFile(const std::string& path, bool applySecurity, std::size_t* failedLine) {
  if (failedLine != nullptr) *failedLine = 0;
  std::ifstream file(hostroot::fromWindowsPath(path));
  if (!file) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string raw;
  std::size_t number = 0;
  while (std::getline(file, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();   // a file written with CR LF
    const std::string_view text = trimBlanks(raw);
    if (text.empty()) continue;
    if (!importLine(text, applySecurity)) {
      if (failedLine != nullptr) *failedLine = number;
      return false;
    }
  }
  if (file.bad()) {
    SetLastError(ERROR_READ_FAULT);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace qul::settings
