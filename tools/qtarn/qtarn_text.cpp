/*
 * Turns the library's result codes, adapter lists and raw status payloads into the words, tables
 * and JSON that qtarn prints. Result codes go to a message through a lookup table, a range rule
 * and a decimal or hex fallback, and separately to a process exit code. A status payload must
 * first go through decodeStatusPayload, which keeps the whole entries and reads the model id and
 * ink record only from a complete block. statusText and statusJson then render that result
 * alongside the raw bytes. jsonString does the quoting and escaping for every JSON string written
 * here.
 */
#include "tools/qtarn/qtarn_text.h"

#include "common/protocol/status_block.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace qul::qtarn {

namespace {

// Searched linearly by describeCode, so the order of kCodeTexts does not matter.
struct CodeText {
  DWORD code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {0, "success"},
    {2, "not found"},
    {5, "access denied"},
    {6, "no such port at the server (invalid handle)"},
    {8, "out of memory"},
    {13, "the server's answer was malformed"},
    {21, "the adapter is not ready"},
    {29, "the printer did not take the data (write fault)"},
    {50, "the adapter does not support this"},
    {87, "invalid parameter"},
    {122, "the buffer was too small"},
    {124, "invalid level"},
    {170, "the print server did not answer in time"},
    {1117, "input/output error on the adapter"},
    {1168, "the adapter did not answer"},
    {1722, "the print server has gone away"},
    {1796, "no adapter with that port name"},
    {2404, "the adapter is in use by another host"},
};

}  // namespace

// For example, 21 gives "the adapter is not ready (21)", 17003 gives the NPA wording, 300 gives
// "error 300" and 0x80004005 gives "error 0x80004005".
std::string describeCode(DWORD code) {
  for (const CodeText& c : kCodeTexts) {
    if (c.code == code) return std::string(c.text) + " (" + std::to_string(code) + ")";
  }
  if (code >= 17000 && code <= 17006) return "the adapter's reply was refused (NPA error " + std::to_string(code) + ")";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return code > 0xFFFF ? std::string("error ") + hex : "error " + std::to_string(code);
}

// Only four codes have their own exit code; everything else, including codes describeCode knows
// such as 21, becomes kExitFailed.
int exitCodeFor(DWORD code) {
  switch (code) {
    case 0: return kExitOk;
    case 170: return kExitBusy;
    case 1722: return kExitNoServer;
    case 1796: return kExitUnknownPort;
    default: return kExitFailed;
  }
}

// Codes 0 to 3 index kNames, so 2 gives "NOTPRINTING_AND_OKAY"; 7 gives "state 7".
std::string stateName(DWORD code) {
  static const char* const kNames[] = {"PRINTING_AND_OKAY", "PRINTING_AND_ERROR", "NOTPRINTING_AND_OKAY",
                                       "NOTPRINTING_AND_ERROR"};
  return code < 4 ? kNames[code] : "state " + std::to_string(code);
}

// Two lowercase hex digits per byte, with the separator only between bytes: {0x0a, 0xff} with " "
// gives "0a ff", and an empty input gives "".
std::string hexBytes(const BYTE* data, std::size_t size, const char* separator) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += separator;
    std::snprintf(b, sizeof b, "%02x", data[i]);
    out += b;
  }
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// The cast to unsigned makes a negative id such as -1 print as 0xffffffff instead of with a sign.
std::string modelId(std::int32_t model) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(model));
  return b;
}

}  // namespace

// The header is the first row, so column widths also cover the titles. Each cell except the last
// is padded to its column's widest cell plus two spaces.
std::string adaptersTable(const std::vector<Adapter>& adapters) {
  const std::vector<std::string> head = {"PORT", "HANDLE", "ADDRESS", "MAC", "MODEL", "MODEL NAME"};
  std::vector<std::vector<std::string>> rows = {head};
  for (const Adapter& a : adapters) {
    rows.push_back({a.port, std::to_string(a.handle), a.ip, a.mac, modelId(a.model), a.modelName});
  }
  std::vector<std::size_t> width(head.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string adaptersJson(const std::vector<Adapter>& adapters) {
  std::string out = "[";
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& a = adapters[i];
    out += i ? ",\n " : "\n ";
    out += "{\"port\": " + jsonString(a.port) + ", \"handle\": " + std::to_string(a.handle) +
           ", \"ip\": " + jsonString(a.ip) + ", \"mac\": " + jsonString(a.mac) + ", \"model\": " +
           jsonString(modelId(a.model)) + ", \"modelName\": " + jsonString(a.modelName) + "}";
  }
  // An empty list gives "[]\n"; otherwise each object sits on its own line indented by one space,
  // and the closing bracket has its own line.
  return out + (adapters.empty() ? "]\n" : "\n]\n");
}

// An unknown header returns at once with nothing kept. A truncated block still yields its whole
// leading entries, but it stays invalid and is never searched for a model or ink record.
StatusPayload decodeStatusPayload(const std::vector<BYTE>& bytes) {
  StatusPayload s;
  const protocol::StatusBlock block = protocol::parseStatusBlock(bytes.data(), bytes.size());
  if (!block.known) {
    s.problem = "not a status block (unknown header)";
    return s;
  }
  if (!block.complete()) {
    // firstCutShort is zero-based, hence the +1: with five entries and the third truncated this
    // reads "entry 3 of 5 is cut short".
    s.problem = "entry " + std::to_string(block.firstCutShort() + 1) + " of " + std::to_string(block.count) +
                " is cut short";
  }
  for (std::size_t i = 0; i < block.firstCutShort(); ++i) {
    const protocol::StatusEntry& e = block.entries[i];
    // Each entry's data is copied out of the payload using the offset and length the parser found.
    s.entries.push_back({e.key, std::vector<BYTE>(bytes.begin() + static_cast<long>(e.offset),
                                                  bytes.begin() + static_cast<long>(e.offset + e.length))});
  }
  if (!block.complete()) return s;
  s.valid = true;
  // The model and ink are read again from the raw bytes by the protocol helpers, not from the
  // copied entries.
  if (const auto model = protocol::modelIdFromStatusBlock(bytes.data(), bytes.size())) {
    s.hasModel = true;
    s.model = *model;
  }
  s.ink = protocol::inkFromStatusBlock(bytes.data(), bytes.size());
  return s;
}

namespace {

std::string keyText(unsigned key) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04x", key);
  return b;
}

const char* entryNote(unsigned key) {
  if (key == protocol::kModelEntryKey) return "  [model id]";
  if (key == protocol::kInkEntryKey) return "  [ink record]";
  return "";
}

// Only 0 to 100 counts as a level: 55 gives "55 %", while -1 or 120 give "unknown".
std::string levelText(int percent) {
  return percent >= 0 && percent <= 100 ? std::to_string(percent) + " %" : "unknown";
}

// cartridgeOf turns the logical cartridge code into a kind. Black shows InkPercent1 directly,
// while colour and photo levels come from the protocol helpers.
std::string cartridgeText(const protocol::INKINFO& ink, int code) {
  switch (protocol::cartridgeOf(code)) {
    case protocol::Cartridge::kBlack: return "black " + levelText(ink.InkPercent1);
    case protocol::Cartridge::kColor: return "colour " + levelText(protocol::colorLevel(ink));
    case protocol::Cartridge::kPhoto: return "photo " + levelText(protocol::photoLevel(ink));
    case protocol::Cartridge::kMissing: return "no cartridge";
    default: return "unknown cartridge (code " + std::to_string(code) + ")";
  }
}

// The ink record in words: four inks (InkStyle 1), two cartridges (2) or one.
std::string inkText(const protocol::INKINFO& ink) {
  if (ink.InkStyle == 1) {
    return "four inks: black " + levelText(ink.InkPercent1) + ", cyan " + levelText(ink.InkPercent2) + ", magenta " +
           levelText(ink.InkPercent3) + ", yellow " + levelText(ink.InkPercent4);
  }
  if (ink.InkStyle == 2) {
    return "two cartridges: " + cartridgeText(ink, ink.iLogCartID1) + ", " + cartridgeText(ink, ink.iLogCartID2);
  }
  // Any InkStyle other than 1 or 2 is shown as a single cartridge.
  return "one cartridge: " + cartridgeText(ink, ink.iLogCartID1);
}

}  // namespace

// An invalid payload shows only the problem and the full raw hex. Otherwise the model is split
// into its upper 16 bits (vendor) and lower 16 bits (product), so 0x04b80005 shows vendor 0x4b8
// and product 0x5.
std::string statusText(const std::string& port, const StatusPayload& status, const std::vector<BYTE>& raw,
                       const std::string& modelName) {
  std::ostringstream out;
  out << port << ": status payload of " << raw.size() << " bytes\n";
  if (!status.valid) {
    out << "  " << status.problem << "\n  bytes: " << hexBytes(raw.data(), raw.size()) << "\n";
    return out.str();
  }
  if (status.hasModel) {
    out << "  model: " << modelId(static_cast<std::int32_t>(status.model)) << " (vendor 0x" << std::hex
        << (status.model >> 16) << ", product 0x" << (status.model & 0xFFFF) << std::dec << ")";
    if (!modelName.empty()) out << " " << modelName;
    out << "\n";
  } else {
    out << "  model: not in the payload\n";
  }
  out << "  state: not in the payload (watch shows state changes)\n";
  out << "  ink: " << (status.ink ? inkText(*status.ink) : std::string("not in the payload")) << "\n";
  for (const StatusEntry& e : status.entries) {
    out << "  entry " << keyText(e.key) << " (" << e.data.size() << " bytes): " << hexBytes(e.data.data(), e.data.size())
        << entryNote(e.key) << "\n";
  }
  return out.str();
}

// Produces a single JSON line with the raw bytes as unseparated hex. An invalid payload carries
// only "problem", and modelName appears only when a model was found.
std::string statusJson(const std::string& port, const StatusPayload& status, const std::vector<BYTE>& raw,
                       const std::string& modelName) {
  std::string out = "{\"port\": " + jsonString(port) + ", \"bytes\": " + jsonString(hexBytes(raw.data(), raw.size(), "")) +
                    ", \"valid\": " + (status.valid ? "true" : "false");
  if (!status.valid) return out + ", \"problem\": " + jsonString(status.problem) + "}\n";
  if (status.hasModel) {
    out += ", \"model\": " + jsonString(modelId(static_cast<std::int32_t>(status.model)));
    if (!modelName.empty()) out += ", \"modelName\": " + jsonString(modelName);
  }
  if (status.ink) {
    const protocol::INKINFO& ink = *status.ink;
    out += ", \"ink\": {\"style\": " + std::to_string(ink.InkStyle) + ", \"levels\": [";
    const int levels[7] = {ink.InkPercent1, ink.InkPercent2, ink.InkPercent3, ink.InkPercent4,
                           ink.InkPercent5, ink.InkPercent6, ink.InkPercent7};
    // All seven levels are written exactly as stored, so out-of-range values such as -1 appear
    // unchanged, unlike levelText's "unknown".
    for (int i = 0; i < 7; ++i) out += (i ? ", " : "") + std::to_string(levels[i]);
    out += "], \"cartridges\": [" + std::to_string(ink.iLogCartID1) + ", " + std::to_string(ink.iLogCartID2) + "]}";
  }
  out += ", \"entries\": [";
  for (std::size_t i = 0; i < status.entries.size(); ++i) {
    const StatusEntry& e = status.entries[i];
    out += std::string(i ? ", " : "") + "{\"key\": " + jsonString(keyText(e.key)) + ", \"data\": " +
           jsonString(hexBytes(e.data.data(), e.data.size(), "")) + "}";
  }
  return out + "]}\n";
}

bool isIpv4Address(const std::string& text) {
  in_addr a{};
  // inet_pton with AF_INET accepts only the full four-part dotted decimal form, so "127.1" is
  // rejected.
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace qul::qtarn
