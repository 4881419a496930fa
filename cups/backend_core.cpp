/*
 * Turns device URIs into adapter selectors, and adapters back into URIs and CUPS discovery lines;
 * it also translates server events, ink status and result codes into the state reasons, marker
 * attributes and exit statuses a CUPS backend reports. parseQuillonUri produces a QuillonUri that
 * matches() tests against each listed adapter, while uriFor and discoveryLine go the other way.
 * identityFor reconciles the adapter's model name with the PPD's device id. StateReasons keeps the
 * last condition byte, and whether an unrecognised alert is showing, between calls, so each event
 * yields only the +/- lines that changed. MarkerReport remembers the last attribute string, so
 * unchanged ink levels are not reported twice.
 */
#include "cups/backend_core.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "client/tarnclient.h"
#include "common/protocol/npa_alert.h"

namespace qul::cupsbackend {

namespace {

// 12 hex digits, upper case, with ':' or '-' between byte pairs allowed.
std::optional<std::string> normaliseMac(const std::string& text) {
  std::string hex;
  // A separator is accepted only after a whole byte pair, right after a hex digit, and not as the
  // last character. "00:10-f0aa0001" gives "0010F0AA0001", while ":0010f0aa0001", "0:010f0aa0001"
  // and "00::10f0aa0001" are rejected.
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
  // A wrong digit count fails here, whatever the separators were.
  if (hex.size() != 12) return std::nullopt;
  return hex;
}

// Needs inet_pton to accept the text as IPv4, and the text to hold nothing but digits and dots.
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
      // A '%' needs two characters after it: "%4" at the end is rejected, while "%41" decodes to
      // 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The check runs on the decoded character, so "%2F" is refused just like a literal '/'. An
    // empty result is allowed here and left to the caller.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/') return std::nullopt;
    out += c;
  }
  return out;
}

// Keeps letters, digits and - _ . ~, and writes every other byte as %XX in upper-case hex. "Tarn
// Port" becomes "Tarn%20Port", which decodePortName turns back.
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
// Other control characters (a nickname comes from the network) become blanks.
std::string quoted(const std::string& text) {
  // Example: the text say "hi" becomes "say 'hi'" with the outer quotes added here.
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (c == '"' || c == '\n' || c == '\r') ? '\'' : (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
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
  // Everything after the first slash belongs to the port, so a second slash inside it reaches
  // decodePortName and is refused.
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
  // The address is tried as IPv4 first and then as a hardware address, so at most one of ip and
  // mac is set.
  if (isDottedQuad(rest)) {
    parsed.ip = rest;
  } else if (auto mac = normaliseMac(rest)) {
    parsed.mac = *mac;
  } else {
    error = "the device URI '" + uri + "' names '" + rest +
            "', which is neither a hardware address (12 hex digits) nor an IPv4 address";
    return std::nullopt;
  }
  // No port part leaves port empty, which matches() takes as any port. A port part that decodes to
  // nothing is an error.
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

// Each field the URI leaves empty matches any adapter. The MAC is compared after normalising the
// adapter's, so a listed "00-10-f0-aa-00-01" matches a URI that named 0010F0AA0001, and an adapter
// whose MAC does not normalise never matches a MAC URI. Port names are compared without regard to
// case.
bool matches(const QuillonUri& uri, const ListedAdapter& adapter) {
  if (!uri.mac.empty()) {
    const auto mac = normaliseMac(adapter.mac);
    if (!mac || *mac != uri.mac) return false;
  }
  if (!uri.ip.empty() && uri.ip != adapter.ip) return false;
  return uri.port.empty() || strcasecmp(uri.port.c_str(), adapter.port.c_str()) == 0;
}

// Prefers the normalised MAC and falls back to the IP when the listed MAC does not normalise. The
// port is %-encoded so parseQuillonUri can decode it again.
std::string uriFor(const ListedAdapter& adapter) {
  const auto mac = normaliseMac(adapter.mac);
  std::string uri = std::string(kScheme) + "://" + (mac ? *mac : adapter.ip);
  if (!adapter.port.empty()) uri += "/" + encodePortName(adapter.port);
  return uri;
}

namespace {

std::string blanksForUnderscores(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Strips blanks only, not tabs; text made only of blanks gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The fields of an IEEE 1284 device id ("MFG:Quillon;MDL:K31;"), in order.
std::vector<std::string> deviceIdItems(const std::string& deviceId) {
  std::vector<std::string> items;
  for (std::size_t at = 0; at < deviceId.size();) {
    const std::size_t end = std::min(deviceId.find(';', at), deviceId.size());
    if (end > at) items.push_back(deviceId.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

bool isModelItem(const std::string& item) { return strncasecmp(item.c_str(), "MDL:", 4) == 0; }

// The MDL value of a device id, empty when it has none.
std::string modelOf(const std::string& deviceId) {
  for (const std::string& item : deviceIdItems(deviceId)) {
    if (isModelItem(item)) return item.substr(4);
  }
  return "";
}

// The device id with its MDL value replaced by `model` (left out when
// empty); the other fields stay as the PPD declares them.
std::string withModel(const std::string& deviceId, const std::string& model) {
  // Every kept field gets its ';' back, so "MFG:X;MDL:K31;CMD:Y" with model K40 becomes
  // "MFG:X;MDL:K40;CMD:Y;".
  std::string out;
  for (const std::string& item : deviceIdItems(deviceId)) {
    if (!isModelItem(item)) {
      out += item + ";";
    } else if (!model.empty()) {
      out += "MDL:" + model + ";";
    }
  }
  return out;
}

}  // namespace

// Underscores become blanks, and the manufacturer is stripped only as a whole leading word. With
// manufacturer M, "M_K31_Plus" gives model "K31 Plus" and MDL K31, while "MK31" keeps its M. When
// that first word equals the PPD's MDL, the PPD's own name and device id are used. Otherwise the
// make and model uses the full model, or "printer" if it is empty, and the device id gets only the
// first word, or no MDL at all.
PrinterIdentity identityFor(const std::string& modelName, const PpdFamily& ppd) {
  // The model without the manufacturer: "Quillon_K31" is K31.
  std::string model = trimmed(blanksForUnderscores(modelName));
  const std::string& maker = ppd.manufacturer;
  if (model.size() >= maker.size() && strncasecmp(model.c_str(), maker.c_str(), maker.size()) == 0 &&
      (model.size() == maker.size() || model[maker.size()] == ' ')) {
    model = trimmed(model.substr(maker.size()));
  }
  const std::string mdl = model.substr(0, model.find(' '));
  if (!mdl.empty() && strcasecmp(mdl.c_str(), modelOf(ppd.deviceId).c_str()) == 0) {
    return {ppd.modelName, ppd.deviceId};
  }
  return {maker + " " + (model.empty() ? "printer" : model), withModel(ppd.deviceId, mdl)};
}

// Builds a CUPS discovery line: device class, URI, then four quoted fields for make and model,
// description, device id and location (here the adapter's IP). The description uses the nickname,
// or the port name when there is none.
std::string discoveryLine(const ListedAdapter& adapter, const PpdFamily& ppd) {
  const PrinterIdentity identity = identityFor(adapter.modelName, ppd);
  const std::string name = adapter.nickname.empty() ? adapter.port : adapter.nickname;
  const std::string info = name + " (" + identity.makeAndModel + " at " + adapter.ip + ")";
  return "network " + uriFor(adapter) + " " + quoted(identity.makeAndModel) + " " + quoted(info) + " " +
         quoted(identity.deviceId) + " " + quoted(adapter.ip);
}

namespace {

// The reasons of the condition bits, with the words for their log lines.
struct ConditionReason {
  std::uint8_t bit;
  const char* reason;
  const char* words;
};
// The table's order sets the order of the lines and messages from onConditionReport and of the
// reasons from active(). The kOtherFaults row also stands for an unrecognised alert.
constexpr ConditionReason kConditionReasons[] = {
    {protocol::condition::kPaperOut, "media-empty-error", "the printer is out of paper"},
    {protocol::condition::kCoverOpen, "cover-open-error", "the printer's cover is open"},
    {protocol::condition::kPaperJam, "media-jam-error", "the paper is jammed"},
    {protocol::condition::kInkLow, "marker-supply-low-warning", "the ink is low"},
    {protocol::condition::kInkOut, "marker-supply-empty-error", "the ink is used up"},
    {protocol::condition::kOtherFaults, "other-warning", "the printer reports a fault"},
};
constexpr const char* kUnknownAlertReason = "other-warning";
constexpr std::uint8_t kOtherFaults = protocol::condition::kOtherFaults;

}  // namespace

// Compares each bit before and after, emitting a line and a message only for changes. With paper
// out before and paper out plus cover open now, the result is "+cover-open-error" alone. For the
// kOtherFaults row an unrecognised alert counts as set, so a report without that bit clears the
// other-warning the alert raised. The report replaces the whole state, so unknownAlert_ is
// cleared.
StateChange StateReasons::onConditionReport(std::uint8_t now) {
  StateChange change;
  const bool otherBefore = (conditions_ & kOtherFaults) != 0 || unknownAlert_;
  for (const ConditionReason& c : kConditionReasons) {
    const bool was = c.bit == kOtherFaults ? otherBefore : (conditions_ & c.bit) != 0;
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
  if (eventType == tarn::kEventNotification) {  // the printer's state code
    // State codes other than the four listed give an empty change.
    if (value == tarn::PRINTING_AND_OKAY || value == tarn::NOTPRINTING_AND_OKAY) {
      change.lines = {"-other", "-offline-report"};
    } else if (value == tarn::PRINTING_AND_ERROR || value == tarn::NOTPRINTING_AND_ERROR) {
      change.lines = {"+other"};
      change.messages = {"the printer does not take the data"};
    }
    return change;
  }
  if (eventType == tarn::kEventPowerOnReset) {  // the adapter was switched on again and answers
    change.lines = {"-offline-report"};
    change.messages = {"the adapter was restarted"};
    return change;
  }
  // Event types other than the three alert kinds leave the state alone and give an empty change.
  if (eventType != tarn::kEventAlert4 && eventType != tarn::kEventAlert8 && eventType != tarn::kEventAlert) {
    return change;
  }
  // A null payload is treated as empty, so the protocol checks below never read through it.
  if (payload == nullptr) length = 0;
  if (protocol::isConditionReport(payload, length)) return onConditionReport(protocol::conditionsOf(payload, length));
  if (protocol::isEndOfJobAlert(payload, length)) {
    change.messages = {"the printer reports the last page out"};
    return change;
  }
  // The other-warning line is sent only when neither an earlier unrecognised alert nor the
  // kOtherFaults bit has already raised it, so repeated alerts do not repeat the line.
  if (!unknownAlert_ && (conditions_ & kOtherFaults) == 0) {
    change.lines = {std::string("+") + kUnknownAlertReason};
  }
  unknownAlert_ = true;
  std::string bytes;
  static const char* const kHex = "0123456789ABCDEF";
  // At most the first 16 bytes are shown, as two upper-case hex digits each, while the message
  // gives the full length: bytes 0x1B 0x02 show as "1B02".
  for (DWORD i = 0; i < length && i < 16; ++i) {
    bytes += kHex[payload[i] >> 4];
    bytes += kHex[payload[i] & 15];
  }
  change.messages = {"the printer sent an alert the backend does not know (type " + std::to_string(eventType) +
                     ", " + std::to_string(length) + " bytes" + (bytes.empty() ? "" : ": " + bytes) + ")"};
  return change;
}

// Lists the reasons for the set bits in table order. other-warning is added for an unrecognised
// alert only when the kOtherFaults bit has not already listed it.
std::vector<std::string> StateReasons::active() const {
  std::vector<std::string> reasons;
  for (const ConditionReason& c : kConditionReasons) {
    if ((conditions_ & c.bit) != 0) reasons.push_back(c.reason);
  }
  if (unknownAlert_ && (conditions_ & kOtherFaults) == 0) reasons.push_back(kUnknownAlertReason);
  return reasons;
}

namespace {

// Levels outside 0 to 100 become -2.
int knownLevel(int percent) { return percent >= 0 && percent <= 100 ? percent : -2; }

// Only a missing or unrecognised cartridge carries its position in the name; a missing one gets
// level -1 and an unrecognised one -2. A cartridge holding several inks lists all their colours in
// one colour string.
Marker cartridgeMarker(const protocol::INKINFO& ink, int code, int position) {
  const std::string where = " (position " + std::to_string(position) + ")";
  switch (protocol::cartridgeOf(code)) {
    case protocol::Cartridge::kBlack:
      return {"Black cartridge", "#000000", knownLevel(ink.InkPercent1), "ink-cartridge"};
    case protocol::Cartridge::kColor:
      return {"Color cartridge", "#00FFFF#FF00FF#FFFF00", knownLevel(protocol::colorLevel(ink)), "ink-cartridge"};
    case protocol::Cartridge::kPhoto:
      return {"Photo cartridge", "#000000#80FFFF#FF80FF", knownLevel(protocol::photoLevel(ink)), "ink-cartridge"};
    case protocol::Cartridge::kMissing:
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

// InkStyle 1 gives four separate inks. Any other style gives one cartridge marker, and style 2
// adds a second.
std::vector<Marker> markersFor(const protocol::INKINFO& ink) {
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

// Builds four comma-separated lists with one entry per marker, all in the same order. The
// separator is decided from colors alone, which relies on every colour being non-empty, as it is
// for each marker built in this file. An empty list gives an empty string, which update() treats
// as nothing to report.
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

// Returns the attribute string only when the block holds ink information and the string differs
// from the one last returned. last_ changes only when something is returned.
std::optional<std::string> MarkerReport::update(const std::uint8_t* block, std::size_t size) {
  const auto ink = protocol::inkFromStatusBlock(block, size);
  if (!ink) return std::nullopt;
  std::string attributes = markerAttributes(markersFor(*ink));
  if (attributes.empty() || attributes == last_) return std::nullopt;
  last_ = attributes;
  return attributes;
}

// Maps a result code to a backend exit status and the state reason line to set. Codes not listed,
// including 1168 which describeCode knows, end as CUPS_BACKEND_FAILED with +other, while 87 fails
// without a reason.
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

// Appends the number to the words: 21 gives "the adapter is not ready (21)".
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
