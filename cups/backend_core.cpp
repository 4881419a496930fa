#include "cups/backend_core.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace qul::cupsbackend {

namespace {

// 12 hex digits, upper case, with ':' or '-' between byte pairs allowed.
std::optional<std::string> normaliseMac(const std::string& text) {
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if ((c == ':' || c == '-') && hex.size() % 2 == 0 && i > 0 &&
               std::isxdigit(static_cast<unsigned char>(text[i - 1])) && i + 1 < text.size()) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  if (hex.size() != 12) return std::nullopt;
  return hex;
}

bool isDottedQuad(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return text.find_first_not_of("0123456789.") == std::string::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; rejects control characters and '/'.
std::optional<std::string> decodePortName(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/') return std::nullopt;
    out += c;
  }
  return out;
}

std::string encodePortName(const std::string& name) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Quotes of a discovery field become apostrophes: cupsd splits on quotes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += (c == '"' || c == '\n' || c == '\r') ? '\'' : c;
  return out + "\"";
}

}  // namespace

std::optional<QuillonUri> parseQuillonUri(const std::string& uri, std::string& error) {
  const std::string prefix = std::string(kScheme) + "://";
  if (uri.size() < prefix.size() || strncasecmp(uri.c_str(), prefix.c_str(), prefix.size()) != 0) {
    error = "the device URI '" + uri + "' does not begin with " + prefix;
    return std::nullopt;
  }
  std::string rest = uri.substr(prefix.size());
  std::string portPart;
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    portPart = rest.substr(slash + 1);
    rest.resize(slash);
    if (!portPart.empty() && portPart.back() == '/') portPart.pop_back();
  }
  if (rest.empty()) {
    error = "the device URI '" + uri + "' names no adapter (quillon://<MAC or IPv4 address>[/<port name>])";
    return std::nullopt;
  }
  QuillonUri parsed;
  if (isDottedQuad(rest)) {
    parsed.ip = rest;
  } else if (auto mac = normaliseMac(rest)) {
    parsed.mac = *mac;
  } else {
    error = "the device URI '" + uri + "' names '" + rest +
            "', which is neither a hardware address (12 hex digits) nor an IPv4 address";
    return std::nullopt;
  }
  if (!portPart.empty()) {
    auto port = decodePortName(portPart);
    if (!port || port->empty()) {
      error = "the device URI '" + uri + "' has a bad port name '" + portPart + "'";
      return std::nullopt;
    }
    parsed.port = *port;
  }
  return parsed;
}

bool matches(const QuillonUri& uri, const ListedAdapter& adapter) {
  if (!uri.mac.empty()) {
    const auto mac = normaliseMac(adapter.mac);
    if (!mac || *mac != uri.mac) return false;
  }
  if (!uri.ip.empty() && uri.ip != adapter.ip) return false;
  return uri.port.empty() || strcasecmp(uri.port.c_str(), adapter.port.c_str()) == 0;
}

std::string uriFor(const ListedAdapter& adapter) {
  const auto mac = normaliseMac(adapter.mac);
  std::string uri = std::string(kScheme) + "://" + (mac ? *mac : adapter.ip);
  if (!adapter.port.empty()) uri += "/" + encodePortName(adapter.port);
  return uri;
}

std::string discoveryLine(const ListedAdapter& adapter) {
  const std::string model = adapter.modelName.empty() ? "Quillon printer" : adapter.modelName;
  const std::string makeModel = model.rfind("Quillon", 0) == 0 ? model : "Quillon " + model;
  const std::string info = makeModel + " at " + adapter.ip + " (" + adapter.port + ")";
  const std::string deviceId = "MFG:Quillon;MDL:" + model + ";CMD:QRC;CLS:PRINTER;";
  return "network " + uriFor(adapter) + " " + quoted(makeModel) + " " + quoted(info) + " " + quoted(deviceId) +
         " " + quoted(adapter.ip);
}

namespace {

// The reasons of the condition bits, with the words for their log lines.
struct ConditionReason {
  std::uint8_t bit;
  const char* reason;
  const char* words;
};
constexpr ConditionReason kConditionReasons[] = {
    {condition::kPaperOut, "media-empty-error", "the printer is out of paper"},
    {condition::kCoverOpen, "cover-open-error", "the printer's cover is open"},
    {condition::kPaperJam, "media-jam-error", "the paper is jammed"},
    {condition::kInkLow, "marker-supply-low-warning", "the ink is low"},
    {condition::kInkOut, "marker-supply-empty-error", "the ink is used up"},
    {condition::kOtherFaults, "other-warning", "the printer reports a fault"},
};
constexpr const char* kUnknownAlertReason = "other-warning";

bool isConditionReport(const std::uint8_t* p, DWORD n) {
  return n >= 10 && p[0] == 0xA5 && p[4] == 0xF0 && p[5] == 0x73 && p[8] == kConditionReportCode;
}

}  // namespace

StateChange StateReasons::onConditionReport(std::uint8_t now) {
  StateChange change;
  const bool otherBefore = (conditions_ & condition::kOtherFaults) != 0 || unknownAlert_;
  for (const ConditionReason& c : kConditionReasons) {
    const bool was = c.bit == condition::kOtherFaults ? otherBefore : (conditions_ & c.bit) != 0;
    const bool is = (now & c.bit) != 0;
    if (was == is) continue;
    change.lines.push_back((is ? "+" : "-") + std::string(c.reason));
    change.messages.push_back(is ? c.words : std::string("cleared: ") + c.words);
  }
  conditions_ = now;
  unknownAlert_ = false;
  return change;
}

StateChange StateReasons::onEvent(DWORD eventType, DWORD value, const std::uint8_t* payload, DWORD length) {
  StateChange change;
  if (eventType == 1) {  // notification: the printer's state code
    if (value == 0 || value == 2) {
      change.lines = {"-other", "-offline-report"};
    } else if (value == 1 || value == 3) {
      change.lines = {"+other"};
      change.messages = {"the printer does not take the data"};
    }
    return change;
  }
  if (eventType == 2) {  // the adapter was switched on again and answers
    change.lines = {"-offline-report"};
    change.messages = {"the adapter was restarted"};
    return change;
  }
  if (eventType != 4 && eventType != 8 && eventType != 14) return change;
  if (payload != nullptr && isConditionReport(payload, length)) return onConditionReport(payload[9]);
  if (payload != nullptr && length >= 5 && payload[0] == 0xA5 && payload[4] == 0xFD) {
    change.messages = {"the printer reports the last page out"};
    return change;
  }
  if (!unknownAlert_ && (conditions_ & condition::kOtherFaults) == 0) {
    change.lines = {std::string("+") + kUnknownAlertReason};
  }
  unknownAlert_ = true;
  std::string bytes;
  static const char* const kHex = "0123456789ABCDEF";
  for (DWORD i = 0; payload != nullptr && i < length && i < 16; ++i) {
    bytes += kHex[payload[i] >> 4];
    bytes += kHex[payload[i] & 15];
  }
  change.messages = {"the printer sent an alert the backend does not know (type " + std::to_string(eventType) +
                     ", " + std::to_string(length) + " bytes" + (bytes.empty() ? "" : ": " + bytes) + ")"};
  return change;
}

std::vector<std::string> StateReasons::active() const {
  std::vector<std::string> reasons;
  for (const ConditionReason& c : kConditionReasons) {
    if ((conditions_ & c.bit) != 0) reasons.push_back(c.reason);
  }
  if (unknownAlert_ && (conditions_ & condition::kOtherFaults) == 0) reasons.push_back(kUnknownAlertReason);
  return reasons;
}

// Block: a 5-byte header (50 E0 81 00 F0 or 40 E0 81 00 FF), a big-endian
// entry count, then entries of key (2 bytes), length (1) and data.
std::optional<INKINFO> inkFromStatusPayload(const std::uint8_t* block, std::size_t size) {
  static const std::uint8_t kHeaderA[5] = {0x50, 0xE0, 0x81, 0x00, 0xF0};
  static const std::uint8_t kHeaderB[5] = {0x40, 0xE0, 0x81, 0x00, 0xFF};
  if (block == nullptr || size < 7) return std::nullopt;
  if (std::memcmp(block, kHeaderA, 5) != 0 && std::memcmp(block, kHeaderB, 5) != 0) return std::nullopt;
  const unsigned count = (unsigned{block[5]} << 8) | block[6];
  std::size_t at = 7;
  for (unsigned i = 0; i < count && at + 3 <= size; ++i) {
    const unsigned key = (unsigned{block[at]} << 8) | block[at + 1];
    const std::size_t length = block[at + 2];
    if (at + 3 + length > size) return std::nullopt;   // an entry cut short: the block is not trusted
    const std::uint8_t* data = block + at + 3;
    if (key == kInkEntryKey) {
      if (length < 10) return std::nullopt;
      INKINFO ink{};
      ink.InkStyle = data[0];
      std::int32_t* levels[7] = {&ink.InkPercent1, &ink.InkPercent2, &ink.InkPercent3, &ink.InkPercent4,
                                 &ink.InkPercent5, &ink.InkPercent6, &ink.InkPercent7};
      for (int l = 0; l < 7; ++l) *levels[l] = data[1 + l];
      ink.iLogCartID1 = data[8];
      ink.iLogCartID2 = data[9];
      return ink;
    }
    at += 3 + length;
  }
  return std::nullopt;
}

namespace {

int knownLevel(int percent) { return percent >= 0 && percent <= 100 ? percent : -2; }

// A cartridge's level from its inks' levels, combined as the utility's ink
// display does: the lowest, where a level above 100 wins (and shows unknown).
int combinedLevel(std::initializer_list<int> levels) {
  int combined = *levels.begin();
  for (const int l : levels) {
    if (l < combined || l > 100) combined = l;
  }
  return knownLevel(combined);
}

Marker cartridgeMarker(const INKINFO& ink, int code, int position) {
  const std::string where = " (position " + std::to_string(position) + ")";
  switch (code) {
    case cart::kBlack:
    case cart::kBlackLow:
    case cart::kBlackHigh:
      return {"Black cartridge", "#000000", knownLevel(ink.InkPercent1), "ink-cartridge"};
    case cart::kColor:
    case cart::kColorLow:
    case cart::kColorHigh:
      return {"Color cartridge", "#00FFFF#FF00FF#FFFF00",
              combinedLevel({ink.InkPercent2, ink.InkPercent3, ink.InkPercent4}), "ink-cartridge"};
    case cart::kPhoto:
      return {"Photo cartridge", "#000000#80FFFF#FF80FF", combinedLevel({ink.InkPercent6, ink.InkPercent7}),
              "ink-cartridge"};
    case cart::kMissing:
      return {"No cartridge" + where, "none", -1, "ink-cartridge"};
    default:
      return {"Unknown cartridge" + where, "none", -2, "ink-cartridge"};
  }
}

// Spaces and the separators of the ATTR: message are escaped.
std::string attributeText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == '\\' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<Marker> markersFor(const INKINFO& ink) {
  if (ink.InkStyle == 1) {
    return {{"Black", "#000000", knownLevel(ink.InkPercent1), "ink"},
            {"Cyan", "#00FFFF", knownLevel(ink.InkPercent2), "ink"},
            {"Magenta", "#FF00FF", knownLevel(ink.InkPercent3), "ink"},
            {"Yellow", "#FFFF00", knownLevel(ink.InkPercent4), "ink"}};
  }
  std::vector<Marker> markers = {cartridgeMarker(ink, ink.iLogCartID1, 1)};
  if (ink.InkStyle == 2) markers.push_back(cartridgeMarker(ink, ink.iLogCartID2, 2));
  return markers;
}

std::string markerAttributes(const std::vector<Marker>& markers) {
  if (markers.empty()) return "";
  std::string colors, levels, names, types;
  for (const Marker& m : markers) {
    const char* sep = colors.empty() ? "" : ",";
    colors += sep + m.color;
    levels += sep + std::to_string(m.level);
    names += sep + attributeText(m.name);
    types += sep + m.type;
  }
  return "marker-colors=" + colors + " marker-levels=" + levels + " marker-names=" + names +
         " marker-types=" + types;
}

std::optional<std::string> MarkerReport::update(const std::uint8_t* block, std::size_t size) {
  const auto ink = inkFromStatusPayload(block, size);
  if (!ink) return std::nullopt;
  std::string attributes = markerAttributes(markersFor(*ink));
  if (attributes.empty() || attributes == last_) return std::nullopt;
  last_ = attributes;
  return attributes;
}

Failure failureFor(DWORD code) {
  switch (code) {
    case 0: return {CUPS_BACKEND_OK, ""};
    case 170: return {CUPS_BACKEND_RETRY, "+offline-report"};   // busy or not answering in time
    case 1722: return {CUPS_BACKEND_STOP, "+offline-report"};   // the server is gone or not registered
    case 1796: return {CUPS_BACKEND_RETRY, "+offline-report"};  // the adapter is not (yet) known
    case 21: return {CUPS_BACKEND_RETRY, "+offline-report"};    // the adapter is not ready
    case 1117: return {CUPS_BACKEND_RETRY, "+offline-report"};  // the connection to the adapter broke
    case 87: return {CUPS_BACKEND_FAILED, ""};
    default: return {CUPS_BACKEND_FAILED, "+other"};
  }
}

std::string describeCode(DWORD code) {
  std::string text;
  switch (code) {
    case 170: text = "the adapter is busy or the server did not answer in time"; break;
    case 1722: text = "the print server has gone away or cannot be started"; break;
    case 1796: text = "the server knows no such adapter"; break;
    case 21: text = "the adapter is not ready"; break;
    case 1117: text = "the connection to the adapter broke"; break;
    case 87: text = "a parameter was refused"; break;
    case 1168: text = "the adapter did not answer"; break;
    default: text = "the operation failed"; break;
  }
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace qul::cupsbackend
