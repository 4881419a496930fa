#include "tools/tarnsim/sim_options.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnsim {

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
    "  held=ADDR (held by another host)  record=FILE  pages=N (Query Job answers before\n"
    "  the last page is out, default 2)  resync=N (zero bytes before the resync alert)\n"
    "  faults: drop=N  loseack=N  nack=N  ignoreka=N  dup=0|1  delay=MS  silent=0|1  fragment=N\n"
    "\n"
    "Control commands on standard input (ADDR names an adapter by its address):\n"
    "  drop ADDR N | loseack ADDR N | nack ADDR N | ignoreka ADDR N | delay ADDR MS\n"
    "  dup ADDR 0|1 | silent ADDR 0|1 | fragment ADDR N\n"
    "  hold ADDR HOLDER | release ADDR | reboot ADDR [SILENT_MS]\n"
    "  alert ADDR HEX (alert body after class F0 73) | data ADDR HEX (raw data payload)\n"
    "  status | quit\n"
    "\n"
    "On start the line \"tarnsim: listening on ADDR:PORT\" is printed.\n";

namespace {

bool parseUnsigned(const std::string& text, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoul(text.c_str(), &end, 0);
  return *end == '\0';
}

bool parseHex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned long v = 0;
    if (!parseUnsigned("0x" + text.substr(i, 2), &v)) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool setFault(Faults& f, const std::string& key, unsigned long v) {
  if (key == "drop") f.dropData = static_cast<unsigned>(v);
  else if (key == "loseack") f.loseAcks = static_cast<unsigned>(v);
  else if (key == "nack") f.nackData = static_cast<unsigned>(v);
  else if (key == "ignoreka") f.ignoreKeepAlives = static_cast<unsigned>(v);
  else if (key == "dup") f.duplicateAnswers = v != 0;
  else if (key == "delay") f.delayMs = static_cast<unsigned>(v);
  else if (key == "silent") f.silent = v != 0;
  else if (key == "fragment") f.fragmentSize = static_cast<unsigned>(v);
  else return false;
  return true;
}

}  // namespace

bool parseAdapter(const std::string& spec, AdapterConfig* out, std::string* error) {
  AdapterConfig c;
  std::stringstream items(spec);
  std::string item;
  while (std::getline(items, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "adapter item without '=': \"" + item + "\"";
      return false;
    }
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    unsigned long n = 0;
    bool numeric = parseUnsigned(value, &n);
    if (key == "ip") c.address = value;
    else if (key == "mac") c.mac = value;
    else if (key == "nick") c.nickname = value;
    else if (key == "held") c.heldBy = value;
    else if (key == "record") c.recordPath = value;
    else if (key == "model" && numeric) c.identification = identificationFor(static_cast<std::uint32_t>(n));
    else if (key == "triplets" && parseHex(value, &c.identification)) {}
    else if (key == "prefix" && numeric && n <= 32) c.prefix = static_cast<unsigned>(n);
    else if (key == "pages" && numeric) c.pagesToEject = static_cast<unsigned>(n);
    else if (key == "resync" && numeric) c.resyncAfterZeroBytes = static_cast<unsigned>(n);
    else if (!(numeric && setFault(c.faults, key, n))) {
      *error = "bad adapter item \"" + item + "\"";
      return false;
    }
  }
  if (c.address.empty() || c.mac.empty()) {
    *error = "an adapter needs ip= and mac=: \"" + spec + "\"";
    return false;
  }
  *out = c;
  return true;
}

bool readConfig(const std::string& path, std::vector<AdapterConfig>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = line.substr(0, line.find('#'));
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    AdapterConfig c;
    if (!parseAdapter(line, &c, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
    out->push_back(c);
  }
  return true;
}

bool parseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
      if (!parseUnsigned(v, &n) || n > 65535) {
        *error = "bad port \"" + v + "\"";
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
      *error = "unknown argument \"" + a + "\"";
      return false;
    }
  }
  return true;
}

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
          << " npa=" << s.npaCommands << " jobs=" << s.jobsStarted << "/" << s.jobsEnded << "\n";
    }
    *reply = out.str();
    return true;
  }
  AdapterStats current;
  if (!sim.stats(address, &current)) {
    *reply = "error: unknown adapter \"" + address + "\"";
    return true;
  }
  unsigned long n = 0;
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
  } else if (numeric) {
    // Fault switches; the other fault settings of the adapter stay as they are.
    Faults f;
    ok = sim.faults(address, &f) && setFault(f, verb, n) && sim.setFaults(address, f);
  }
  *reply = ok ? "ok" : "error: cannot run \"" + line + "\"";
  return true;
}

}  // namespace tarnsim
