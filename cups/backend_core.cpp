#include "cups/backend_core.h"

#include <arpa/inet.h>

#include <cctype>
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

StateChange stateChangeFor(DWORD eventType, DWORD value) {
  StateChange change;
  if (eventType == 1) {  // notification: the printer's state code
    switch (value) {
      case 0:  // printing and okay
      case 2:  // not printing and okay
        change.lines = {"-other", "-offline-report"};
        break;
      case 1:
      case 3:
        change.lines = {"+other"};
        break;
      default:
        break;
    }
  } else if (eventType == 2) {  // the printer was switched on again
    change.lines = {"-offline-report"};
  } else if (eventType == 4 || eventType == 8 || eventType == 14) {
    change.lines = {"+other"};
  }
  return change;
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
    default: text = "the operation failed"; break;
  }
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace qul::cupsbackend
