// What qtarn shows: result codes in words, exit codes, the status payload
// decoded, adapters as a table or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/ink_record.h"
#include "platform/base/win32.h"

namespace qul::qtarn {

// Exit codes (documented in --help).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;        // the operation failed
constexpr int kExitUsage = 2;         // bad command line
constexpr int kExitNoServer = 3;      // the print server cannot be reached or started
constexpr int kExitUnknownPort = 4;   // no adapter with that port name
constexpr int kExitBusy = 5;          // the server did not answer in time
constexpr int kExitInterrupted = 130; // print stopped by Ctrl-C

// "the adapter is not ready (21)" and the like.
std::string describeCode(DWORD code);
// The exit code a result code of the library leads to.
int exitCodeFor(DWORD code);

// The name of a notification's state code ("NOTPRINTING_AND_OKAY").
std::string stateName(DWORD code);

// One adapter as listed.
struct Adapter {
  std::int32_t handle = 0;
  std::string port;
  std::string ip;
  std::string mac;
  std::int32_t model = 0;
  std::string modelName;
};
std::string adaptersTable(const std::vector<Adapter>& adapters);
std::string adaptersJson(const std::vector<Adapter>& adapters);
std::string jsonString(const std::string& text);

// The status payload: a key-length-data triplet block (common/protocol).
struct StatusEntry {
  unsigned key = 0;
  std::vector<BYTE> data;
};
struct StatusPayload {
  bool valid = false;            // the header is one of the two known ones and every entry is whole
  std::string problem;           // why not, when not valid
  std::vector<StatusEntry> entries;   // the whole ones
  bool hasModel = false;
  DWORD model = 0;               // the printer model id (vid-pid)
  std::optional<protocol::INKINFO> ink;   // the printer's ink record, when the payload carries one
};
StatusPayload decodeStatusPayload(const std::vector<BYTE>& bytes);
std::string statusText(const std::string& port, const StatusPayload& status, const std::vector<BYTE>& raw,
                       const std::string& modelName);
std::string statusJson(const std::string& port, const StatusPayload& status, const std::vector<BYTE>& raw,
                       const std::string& modelName);
std::string hexBytes(const BYTE* data, std::size_t size, const char* separator = " ");

// True for a dotted IPv4 address such as 127.1.0.5.
bool isIpv4Address(const std::string& text);

}  // namespace qul::qtarn
