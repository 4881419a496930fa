// Helpers shared by the spooler's parts: failures, names, registry access and
// the Win32 way of filling a caller's buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/spooler/spooler.h"

namespace qul::spooler::detail {

inline BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE_;
}

inline bool isLocalMachine(const char* serverName) { return serverName == nullptr || *serverName == '\0'; }

// Longest printer name, as on Windows (it must also fit a registry key name).
constexpr std::size_t kMaxPrinterName = 220;

// A name that is usable as one registry key: not empty, no backslash (which
// would reach into another key), at most `maxLength` characters.
bool validKeyName(const char* name, std::size_t maxLength = 259);

std::string lower(std::string_view text);
bool sameName(std::string_view a, std::string_view b);

// The names of the sub-keys of HKEY_LOCAL_MACHINE\`path`, in creation order;
// ERROR_SUCCESS with none when the key does not exist.
DWORD subKeys(const std::string& path, std::vector<std::string>* out);
// A string or number value, `fallback` when missing.
std::string stringValue(const std::string& path, const char* name, const std::string& fallback = "");
DWORD dwordValue(const std::string& path, const char* name, DWORD fallback = 0);

// Fills a caller's buffer: fixed-size records from its start, their strings
// packed downwards from its end. Measure first (needed()), then fill.
class BufferPacker {
 public:
  BufferPacker(BYTE* buffer, DWORD size) : buffer_(buffer), stringsStart_(size) {}
  // Bytes a record of `recordSize` with these strings takes.
  static DWORD needed(DWORD recordSize, std::initializer_list<const std::string*> strings) {
    DWORD total = recordSize;
    for (const std::string* s : strings) {
      if (s != nullptr) total += static_cast<DWORD>(s->size() + 1);
    }
    return total;
  }
  // The next record's place.
  template <typename Record>
  Record* record() {
    auto* r = reinterpret_cast<Record*>(buffer_ + recordsEnd_);
    std::memset(static_cast<void*>(r), 0, sizeof(Record));
    recordsEnd_ += sizeof(Record);
    return r;
  }
  // A copy of `text` in the string area.
  char* string(const std::string& text) {
    stringsStart_ -= static_cast<DWORD>(text.size() + 1);
    char* place = reinterpret_cast<char*>(buffer_ + stringsStart_);
    std::memcpy(place, text.c_str(), text.size() + 1);
    return place;
  }

 private:
  BYTE* buffer_;
  DWORD recordsEnd_ = 0;
  DWORD stringsStart_;
};

// The common checks of a buffer-filling call: FALSE with
// ERROR_INSUFFICIENT_BUFFER and *pcbNeeded set when `needed` does not fit.
inline bool fits(DWORD needed, BYTE* buffer, DWORD cbBuf, DWORD* pcbNeeded) {
  *pcbNeeded = needed;
  if (cbBuf < needed || (needed > 0 && buffer == nullptr)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

// The printer name behind a printer handle; false with ERROR_INVALID_HANDLE.
bool printerNameOf(HANDLE hPrinter, std::string* name);

// The job table's record of one job (spooler::Job) and its updates.
DWORD deleteJob(DWORD id);
DWORD deleteJobsOf(const std::string& printer);
DWORD countJobsOf(const std::string& printer);
// Records a new job and returns its id.
DWORD addJob(const Job& job, DWORD* id);

}  // namespace qul::spooler::detail
