// The decisions of the quillon CUPS backend that need no server: the device
// URI, the discovery listing, printer-state reasons and exit codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/ink_record.h"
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
  std::string modelName;   // the server's name of the printer model, "_" where a blank is meant
  std::string nickname;    // the adapter's own name, when known
};

// Whether the listed adapter is the one the URI names.
bool matches(const QuillonUri& uri, const ListedAdapter& adapter);

// The URI a listed adapter gets: quillon://<MAC>/<port name>.
std::string uriFor(const ListedAdapter& adapter);

// What the family's PPD declares: *Manufacturer, *ModelName and
// *1284DeviceID (cups/ppd_family.cmake takes them from the generated PPD).
struct PpdFamily {
  std::string manufacturer;
  std::string modelName;
  std::string deviceId;
};

// How the backend names an adapter's printer to CUPS. For the model the PPD
// describes (its MDL is the model name without the manufacturer) the make
// and model and the device id are the PPD's own, so that lpinfo --device-id
// and --make-and-model find the PPD; another model gets the same form built
// from its name.
struct PrinterIdentity {
  std::string makeAndModel;
  std::string deviceId;
};
PrinterIdentity identityFor(const std::string& modelName, const PpdFamily& ppd);

// The discovery line for lpinfo: network URI "make and model" "info"
// "device id" "location". The info names the adapter: its nickname when
// known, else its port name, with the model and the address.
std::string discoveryLine(const ListedAdapter& adapter, const PpdFamily& ppd);

// Printer-state reasons from the server's events.
//
// Notifications (type 1) carry the device's state code: a printer error (data
// the printer would not take) sets "other", a clean state clears it and any
// offline report. A power-on reset (type 2) means the adapter answers again.
// Alerts carry the NPA alert packet (common/protocol/npa_alert.h):
//  - a condition report holds every condition present now: each report
//    replaces the previous one, so a cleared bit clears its reason;
//  - the end-of-job alert says the last page is out; no reason;
//  - any other alert is an unknown printer condition: "other-warning",
//    cleared by the next condition report without fault bits.
struct StateChange {
  std::vector<std::string> lines;      // STATE: messages, without the prefix
  std::vector<std::string> messages;   // what happened, in words, one per change
};

// Follows the reasons the events set during one job, so that a condition
// report clears exactly what an earlier one set.
class StateReasons {
 public:
  StateChange onEvent(DWORD eventType, DWORD value, const std::uint8_t* payload, DWORD length);
  // The reasons set now, for clearing at the end of a job.
  std::vector<std::string> active() const;

 private:
  StateChange onConditionReport(std::uint8_t conditions);
  std::uint8_t conditions_ = 0;
  bool unknownAlert_ = false;
};

// One marker of CUPS' marker-* printer attributes.
struct Marker {
  std::string name;
  std::string color;    // "#RRGGBB", several for a multi-ink cartridge, or "none"
  int level = -2;       // percent; -1 no cartridge, -2 unknown
  std::string type;     // "ink" or "ink-cartridge"
};
// The markers the ink record describes: four inks (InkStyle 1), two
// cartridges (2) or one cartridge (any other).
std::vector<Marker> markersFor(const protocol::INKINFO& ink);
// "marker-colors=... marker-levels=... marker-names=... marker-types=..."
// (the ATTR: message without its prefix); empty for no markers.
std::string markerAttributes(const std::vector<Marker>& markers);

// The marker attributes to report for each status block read during a job
// (the adapter's status payload, with the printer's ink record): the first
// ones, then only when they change; nothing for a block without an ink record.
class MarkerReport {
 public:
  std::optional<std::string> update(const std::uint8_t* block, std::size_t size);

 private:
  std::string last_;
};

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
