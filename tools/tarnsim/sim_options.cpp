/*
 * Turns tarnsim's command line, its configuration files and its control lines into adapter
 * settings and simulator calls. parseCommandLine walks the arguments; each --adapter spec and each
 * non-blank line of a --config file goes through parseAdapter, which splits comma-separated
 * key=value items. Numeric keys are checked against the single range table kNumericItems and then
 * stored by setNumeric, which hands the fault keys on to setFault. runCommand reuses that table
 * and setFault for the standard-input control verbs: it reads an adapter's current Faults, changes
 * one field and writes them back. Messages quote user text through printable, so control bytes and
 * long input stay readable.
 */
#include "tools/tarnsim/sim_options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnsim {

// The ranges given here must match kNumericItems, which is what the error messages quote.
const char* const kUsage =
    "Usage: tarnsim [options] --adapter SPEC [--adapter SPEC ...]\n"
    "\n"
    "Plays network print adapters on UDP. Every adapter answers discovery, status,\n"
    "open and close requests, acknowledges print data (recorded to a file per adapter)\n"
    "and answers NPA commands (Start Job, End Job, Query Job, ping, alert registration,\n"
    "address reset), as the adapter at its own address.\n"
    "\n"
    "Options:\n"
    "  --port N          UDP port to serve (default 38184; 0 picks a free port)\n"
    "  --bind ADDR       local address to bind (default 0.0.0.0)\n"
    "  --record-dir DIR  folder of the print data files (default .)\n"
    "  --config FILE     adapter descriptions, one per line ('#' comments)\n"
    "  --adapter SPEC    one adapter (see below); may be repeated\n"
    "  --no-input        do not read control commands from standard input\n"
    "  --help            this text\n"
    "\n"
    "Adapter SPEC: comma separated key=value items:\n"
    "  ip=ADDR (required)  mac=12 hex digits (required)  prefix=N (subnet, default 16)\n"
    "  nick=TEXT  model=ID (printer model id, e.g. 0x04b80001)  triplets=HEX (raw block)\n"
    "  held=ADDR (held by another host)  record=FILE  pages=N (0..100000: Query Job answers\n"
    "  before the last page is out, default 2)  resync=N (zero bytes before the resync alert)\n"
    "  hears=ADDR (another subnet's broadcast it also answers)  resend=MS (0..600000, default\n"
    "  500) resendtries=N (0..100, default 3): unacknowledged adapter data is sent again\n"
    "  faults: drop=N  loseack=N  nack=N  ignoreka=N  losehostack=N  dup=0|1  delay=MS\n"
    "  silent=0|1  fragment=N (0..65535)  rebootafter=N (reset after N more data packets)\n"
    "  rebootsilent=MS; model, counts and resync take 0..4294967295, prefix 0..32, MS 0..600000\n"
    "\n"
    "Control commands on standard input (ADDR names an adapter by its address):\n"
    "  drop ADDR N | loseack ADDR N | nack ADDR N | ignoreka ADDR N | delay ADDR MS\n"
    "  dup ADDR 0|1 | silent ADDR 0|1 | fragment ADDR N\n"
    "  hold ADDR HOLDER | release ADDR | reboot ADDR [SILENT_MS]\n"
    "  alert ADDR HEX (alert body after class F0 73) | data ADDR HEX (raw data payload)\n"
    "  status | quit\n"
    "\n"
    "On start the line \"tarnsim: listening on ADDR:PORT\" is printed.\n"
    "\n"
    "Exit codes: 0 stopped by \"quit\", end of input or a signal; 1 the port cannot be\n"
    "bound; 2 bad arguments or configuration (the message names the item).\n";

namespace {

// A whole number (decimal, or hexadecimal with "0x") within [low, high]; no
// sign, no trailing characters.
bool parseNumber(const std::string& text, unsigned long long low, unsigned long long high, unsigned long long* out) {
  // strtoull would skip leading whitespace and accept a sign (turning "-1" into the largest
  // value), so both are refused here first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x" as hexadecimal and also reads a leading 0 as octal: "010" gives 8.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The *end check refuses trailing text such as "12ms"; errno catches values beyond unsigned long
  // long.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Accepts 0 to 4294967295.
bool parseUnsigned(const std::string& text, unsigned long* out) {
  unsigned long long v = 0;
  if (!parseNumber(text, 0, 0xFFFFFFFFull, &v)) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// Each pair of hexadecimal digits becomes one byte: "0aFF" gives 0x0A, 0xFF. Empty text gives no
// bytes and true. out is cleared first, so after a failure it holds the bytes read before the bad
// pair.
bool parseHex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned long long v = 0;
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !parseNumber("0x" + text.substr(i, 2), 0, 255, &v)) {
      return false;
    }
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Text from a file or the command line as it may be shown in a message:
// bytes outside printable ASCII as \xNN, at most 80 characters.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The limit counts output characters, so an escaped byte uses four of the 80; "..." is added
    // only when input remains.
    if (out.size() >= 80) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for a backslash, an x, two digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The numeric adapter items and the range each accepts.
struct NumericItem {
  const char* key;
  unsigned long long low;
  unsigned long long high;
};
// A key counts as numeric only if it is listed here; parseAdapter and runCommand both take their
// range checks and messages from this table.
constexpr NumericItem kNumericItems[] = {
    {"model", 0, 0xFFFFFFFFull}, {"prefix", 0, 32},      {"pages", 0, 100000},     {"resync", 0, 0xFFFFFFFFull},
    {"drop", 0, 0xFFFFFFFFull},  {"loseack", 0, 0xFFFFFFFFull}, {"nack", 0, 0xFFFFFFFFull},
    {"ignoreka", 0, 0xFFFFFFFFull}, {"dup", 0, 1},       {"delay", 0, 600000},      {"silent", 0, 1},
    {"fragment", 0, 65535},      {"losehostack", 0, 0xFFFFFFFFull}, {"rebootafter", 0, 0xFFFFFFFFull},
    {"rebootsilent", 0, 600000}, {"resend", 0, 600000},  {"resendtries", 0, 100},
};

// Linear search; returns nullptr for the text keys such as ip or mac.
const NumericItem* numericItem(const std::string& key) {
  for (const NumericItem& item : kNumericItems) {
    if (key == item.key) return &item;
  }
  return nullptr;
}

// 96 characters hold the longest key and two 20-digit numbers.
std::string rangeText(const NumericItem& item) {
  char text[96];
  std::snprintf(text, sizeof text, "%s takes a whole number from %llu to %llu", item.key, item.low, item.high);
  return text;
}

// Returns false for any key that is not a fault, which lets runCommand refuse non-fault verbs; dup
// and silent become true for any nonzero value.
bool setFault(Faults& f, const std::string& key, unsigned long v) {
  const unsigned n = static_cast<unsigned>(v);
  if (key == "drop") f.dropData = n;
  else if (key == "loseack") f.loseAcks = n;
  else if (key == "nack") f.nackData = n;
  else if (key == "ignoreka") f.ignoreKeepAlives = n;
  else if (key == "dup") f.duplicateAnswers = v != 0;
  else if (key == "delay") f.delayMs = n;
  else if (key == "silent") f.silent = v != 0;
  else if (key == "fragment") f.fragmentSize = n;
  else if (key == "losehostack") f.loseHostAcks = n;
  else if (key == "rebootafter") f.rebootAfterData = n;
  else if (key == "rebootsilent") f.rebootSilentMs = n;
  else return false;
  return true;
}

// model and triplets= both set identification, so whichever comes later in a spec wins. Keys not
// handled here go on to setFault.
bool setNumeric(AdapterConfig& c, const std::string& key, unsigned long long v) {
  if (key == "model") c.identification = identificationFor(static_cast<std::uint32_t>(v));
  else if (key == "prefix") c.prefix = static_cast<unsigned>(v);
  else if (key == "pages") c.pagesToEject = static_cast<unsigned>(v);
  else if (key == "resync") c.resyncAfterZeroBytes = static_cast<unsigned>(v);
  else if (key == "resend") c.resendMs = static_cast<unsigned>(v);
  else if (key == "resendtries") c.resendTries = static_cast<unsigned>(v);
  else return setFault(c.faults, key, static_cast<unsigned long>(v));
  return true;
}

}  // namespace

bool parseAdapter(const std::string& spec, AdapterConfig* out, std::string* error) {
  AdapterConfig c;
  std::stringstream items(spec);
  std::string item;
  // Values cannot contain commas. A trailing comma adds no item, but ",," yields an empty item,
  // which fails for lack of '='.
  while (std::getline(items, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "adapter item without '=': \"" + printable(item) + "\"";
      return false;
    }
    std::string key = item.substr(0, eq);
    // A repeated key overwrites the earlier one. An empty value such as "nick=" is accepted; "ip="
    // leaves the address empty and is caught below.
    std::string value = item.substr(eq + 1);
    if (const NumericItem* numeric = numericItem(key)) {
      unsigned long long n = 0;
      if (!parseNumber(value, numeric->low, numeric->high, &n)) {
        *error = "bad adapter item \"" + printable(item) + "\": " + rangeText(*numeric);
        return false;
      }
      // Every key in kNumericItems is handled by setNumeric or setFault, so the result is not
      // checked.
      setNumeric(c, key, n);
    } else if (key == "ip") c.address = value;
    else if (key == "mac") c.mac = value;
    else if (key == "nick") c.nickname = value;
    else if (key == "held") c.heldBy = value;
    else if (key == "record") c.recordPath = value;
    else if (key == "hears") c.alsoHears = value;
    else if (key == "triplets") {
      if (!parseHex(value, &c.identification)) {
        *error = "bad adapter item \"" + printable(item) + "\": triplets takes an even number of hexadecimal digits";
        return false;
      }
    } else {
      *error = "unknown adapter item \"" + printable(item) + "\"";
      return false;
    }
  }
  // Only the presence of ip and mac is required; their form is not checked here.
  if (c.address.empty() || c.mac.empty()) {
    *error = "an adapter needs ip= and mac=: \"" + printable(spec) + "\"";
    return false;
  }
  *out = c;
  return true;
}

// Appends to *out, so several --config files and --adapter items add up in command-line order;
// adapters read before a bad line stay in *out.
bool readConfig(const std::string& path, std::vector<AdapterConfig>* out, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *error = "cannot read " + printable(path) + ": it is a folder, not a configuration file";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + printable(path) + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A '#' anywhere starts a comment, so values cannot contain one. Trimming \r lets files with
    // CRLF line ends parse. Skipped lines still count toward the line numbers in messages.
    line = line.substr(0, line.find('#'));
    line.erase(0, line.find_first_not_of(" \t\r"));
    // On an all-blank line the first erase has already emptied it; npos + 1 wraps to 0, so the
    // second erase is harmless.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    AdapterConfig c;
    if (!parseAdapter(line, &c, error)) {
      *error = printable(path) + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
    out->push_back(c);
  }
  return true;
}

// --help only sets a flag and parsing goes on, so a later bad argument still returns an error,
// which main reports instead of the help.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value it takes.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
      out->help = true;
    } else if (a == "--no-input") {
      out->interactive = false;
    } else if (a == "--port") {
      if (!value(&v)) return false;
      // Port 0 is allowed; the usage says it picks a free port.
      if (!parseUnsigned(v, &n) || n > 65535) {
        *error = "bad port \"" + printable(v) + "\": --port takes a whole number from 0 to 65535";
        return false;
      }
      out->options.port = static_cast<std::uint16_t>(n);
    } else if (a == "--bind") {
      if (!value(&out->options.bindAddress)) return false;
    } else if (a == "--record-dir") {
      if (!value(&out->options.recordDir)) return false;
    } else if (a == "--config") {
      if (!value(&v) || !readConfig(v, &out->adapters, error)) return false;
    } else if (a == "--adapter") {
      AdapterConfig c;
      if (!value(&v) || !parseAdapter(v, &c, error)) return false;
      out->adapters.push_back(c);
    } else {
      *error = "unknown argument \"" + printable(a) + "\"";
      return false;
    }
  }
  return true;
}

// Returns false only for quit; every other line, including an unknown verb, returns true with an
// "ok" or "error" reply. Only the first three words are read.
bool runCommand(Simulator& sim, const std::string& line, std::string* reply) {
  std::stringstream in(line);
  std::string verb, address, arg;
  in >> verb >> address >> arg;
  if (verb.empty()) {
    *reply = "";
    return true;
  }
  if (verb == "quit") {
    *reply = "bye";
    return false;
  }
  if (verb == "status") {
    std::ostringstream out;
    for (const AdapterStats& s : sim.allStats()) {
      out << s.address << " owner=" << (s.owner.empty() ? "-" : s.owner) << " opens=" << s.opens
          << " data=" << s.dataSequences.size() << " bytes=" << s.recordedBytes << " keepalives=" << s.keepAlives
          << " npa=" << s.npaCommands << " reboots=" << s.reboots << " outsidejob=" << s.bytesOutsideJob
          << " afterclose=" << s.dataAfterClose << " jobs=" << s.jobsStarted << "/" << s.jobsEnded << "\n";
    }
    *reply = out.str();
    return true;
  }
  // The adapter is looked up first so that an unknown address gets its own message.
  AdapterStats current;
  if (!sim.stats(address, &current)) {
    *reply = "error: unknown adapter \"" + address + "\"";
    return true;
  }
  unsigned long n = 0;
  // Parsed for every verb; reboot with no number or with a non-number uses 0.
  bool numeric = parseUnsigned(arg, &n);
  bool ok = false;
  Bytes bytes;
  if (verb == "hold") {
    ok = sim.holdBy(address, arg);
  } else if (verb == "release") {
    ok = sim.holdBy(address, "");
  } else if (verb == "reboot") {
    ok = sim.reboot(address, numeric ? static_cast<unsigned>(n) : 0);
  } else if (verb == "alert" && parseHex(arg, &bytes)) {
    ok = sim.sendAlert(address, bytes);
  } else if (verb == "data" && parseHex(arg, &bytes)) {
    ok = sim.sendData(address, bytes);
  } else if (const NumericItem* item = numericItem(verb)) {
    // Fault switches; the other fault settings of the adapter stay as they are.
    unsigned long long v = 0;
    if (!parseNumber(arg, item->low, item->high, &v)) {
      *reply = "error: " + rangeText(*item);
      return true;
    }
    // Read, change one field, write back: the adapter's other fault settings keep their current
    // values.
    Faults f;
    ok = sim.faults(address, &f) && setFault(f, verb, static_cast<unsigned long>(v)) && sim.setFaults(address, f);
  }
  *reply = ok ? "ok" : "error: cannot run \"" + printable(line) + "\"";
  return true;
}

}  // namespace tarnsim
