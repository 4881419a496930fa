// The decisions of the quillon CUPS backend that need no server: the device
// URI, the discovery listing, printer-state reasons and exit codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::cupsbackend {

// Exit codes of a CUPS backend (backend(7)).
constexpr int CUPS_BACKEND_OK = 0;
constexpr int CUPS_BACKEND_FAILED = 1;
constexpr int CUPS_BACKEND_AUTH_REQUIRED = 2;
constexpr int CUPS_BACKEND_HOLD = 3;
constexpr int CUPS_BACKEND_STOP = 4;
constexpr int CUPS_BACKEND_CANCEL = 5;
constexpr int CUPS_BACKEND_RETRY = 6;
constexpr int CUPS_BACKEND_RETRY_CURRENT = 7;

constexpr const char* kScheme = "quillon";

// quillon://<adapter>[/<port name>]: the adapter by its hardware address
// (12 hex digits, optionally separated by ':' or '-') or its IPv4 address.
struct QuillonUri {
  std::string mac;   // 12 upper-case hex digits, or empty
  std::string ip;    // dotted quad, or empty
  std::string port;  // the server's port name, or empty for any port of the adapter
};
// Parses a device URI; on failure, error names what is wrong.
std::optional<QuillonUri> parseQuillonUri(const std::string& uri, std::string& error);

// One adapter as the server lists it.
struct ListedAdapter {
  DWORD handle = 0;
  std::string port;
  std::string ip;
  std::string mac;
  std::string modelName;
};

// Whether the listed adapter is the one the URI names.
bool matches(const QuillonUri& uri, const ListedAdapter& adapter);

// The URI a listed adapter gets: quillon://<MAC>/<port name>.
std::string uriFor(const ListedAdapter& adapter);

// The discovery line for lpinfo: network URI "make and model" "info" "device id".
std::string discoveryLine(const ListedAdapter& adapter);

// The printer-state reason an event of the server maps to, with its
// direction: "+media-empty" sets it, "-other" clears it; empty when the
// event changes no reason.
struct StateChange {
  std::vector<std::string> lines;   // STATE: messages, without the prefix
};
StateChange stateChangeFor(DWORD eventType, DWORD value);

// The exit code a failed call of the client library leads to, and the
// state reason to set with it (empty for none).
struct Failure {
  int exitCode = CUPS_BACKEND_FAILED;
  std::string reason;
};
Failure failureFor(DWORD code);

// Words for a result code of the client library.
std::string describeCode(DWORD code);

}  // namespace qul::cupsbackend
