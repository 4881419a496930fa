// qtarn: the network printer adapters from the command line, through the
// client library and the print server.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tarnclient.h"
#include "platform/com/guid.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tools/qtarn/qtarn_text.h"

using namespace qul;
using namespace qul::qtarn;

namespace {

// main prints this text when --help or -h appears anywhere among the arguments, before any
// parsing.
const char* const kHelp =
    "qtarn - the network printer adapters, through the print server\n"
    "\n"
    "Usage:\n"
    "  qtarn list [--json]                 the adapters the server knows\n"
    "  qtarn refresh [--create-ports]      search the network for adapters again (and, with\n"
    "                                      --create-ports, add their ports to the spooler)\n"
    "  qtarn print PORT FILE [--name DOC]  send FILE (the printer's data stream) to PORT as one job\n"
    "  qtarn watch [PORT...] [--count N]   show state changes and alerts of the ports (all when\n"
    "                                      none are named) until Ctrl-C, or until N events came\n"
    "  qtarn ping PORT                     ask the adapter whether it answers\n"
    "  qtarn set-address PORT ADDRESS      give the adapter a new IPv4 address\n"
    "  qtarn subnets [--json]              the extra subnets the search covers\n"
    "  qtarn subnets set ADDRESS...        replace that list (0.0.0.0 and 255.255.255.255 are ignored)\n"
    "  qtarn subnets clear                 empty it\n"
    "  qtarn status PORT [--json]          the adapter's last status payload, decoded\n"
    "  qtarn --help                        this text\n"
    "\n"
    "PORT is the port name the server shows in the list (compared without regard to case).\n"
    "The server is started when it is not running. Messages go to standard error and name the\n"
    "adapter and the cause; results go to standard output.\n"
    "\n"
    "Exit codes:\n"
    "  0    success\n"
    "  1    the operation failed (the adapter or the server reported an error)\n"
    "  2    usage error: unknown command, missing or bad argument, unreadable file\n"
    "  3    the print server cannot be reached or started (not registered, not running)\n"
    "  4    no adapter with that port name\n"
    "  5    the print server did not answer in time\n"
    "  130  print was interrupted (the job was ended with what had been sent)\n";

// ---- output helpers ----------------------------------------------------------

void fail(const std::string& message) { std::cerr << "qtarn: " << message << "\n"; }

// Prints the message and a hint and returns the usage exit code. main passes that code on to
// leaveUnbound.
int usage(const std::string& message) {
  fail(message);
  std::cerr << "Try 'qtarn --help'.\n";
  return kExitUsage;
}

// The exit code comes from exitCodeFor, so one error code always gives the same exit code whatever
// the message says.
int failed(const std::string& what, DWORD code) {
  fail(what + ": " + describeCode(code));
  return exitCodeFor(code);
}

// ---- the binding -----------------------------------------------------------------

// Explains why the library could not bind the server.
std::string whyNoServer(DWORD error) {
  // Follows the registration chain to its first missing link. The library's own file (found
  // through the address of ::Initialize) gives the installation prefix. The prefix names the
  // Runtime key that holds ServerCLSID, and that class's LocalServer32 default value names the
  // server. When every link is present, the server is registered but did not start, and
  // Initialize's error code is shown.
  const std::string library = GetModuleFileName(reinterpret_cast<const void*>(&::Initialize));
  const std::string prefix = installationPrefix(library);
  const std::string runtimeKey = "SOFTWARE\\QUILLON\\Ods\\Local\\" + prefix + "\\Runtime";
  std::string clsid;
  if (registry::getString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerCLSID", &clsid) != ERROR_SUCCESS) {
    return "the print server is not registered: installation '" + prefix +
           "' has no server identifiers (HKLM\\" + runtimeKey + "); run the registration tool";
  }
  std::string server;
  if (registry::getString(HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\LocalServer32", "", &server) != ERROR_SUCCESS) {
    return "the print server is not registered: its class " + clsid + " has no LocalServer32 entry";
  }
  return "the print server " + server + " could not be started (error " + std::to_string(error) +
         "); its log is the installation's .log file in the drive root";
}

// One Initialize for the life of the command.
class Binding {
 public:
  bool bind() {
    // Remembers whether Initialize succeeded, so that the destructor calls Uninitialize only after
    // a successful bind. GetLastError is read right after Initialize.
    bound_ = ::Initialize();
    if (!bound_) fail(whyNoServer(GetLastError()));
    return bound_;
  }
  ~Binding() {
    if (bound_) ::Uninitialize();
  }

 private:
  bool bound_ = false;
};

// ---- finding adapters --------------------------------------------------------------

std::vector<Adapter> gListed;
// gListed and gNotAdapters are filled by collect while an enumeration runs and are read after it
// returns. Callers clear gListed before each enumeration.
int gNotAdapters = 0;
void collect(tarn::TarnDeviceInfo* d) {
  // The enumeration passes null for a port whose device is no network adapter; such a port is only
  // counted.
  if (d == nullptr) {
    ++gNotAdapters;
    return;
  }
  gListed.push_back({d->getPortHandle(), d->getPortName(), d->getIpAddress(), d->getMacAddress(),
                     *d->getModelNumber(), d->getModelName()});
}

// The port named on the command line. A port whose device is no network
// adapter is found by its name only (its handle, without address details).
struct Port {
  std::string name;
  DWORD handle = 0;
  bool isAdapter = false;
  Adapter adapter;
};

// The exact spelling of a port name among the ports the server lists for
// the spooler (the name as given when it is not listed).
std::string listedPortName(const std::string& name) {
  // The first call, without a buffer, only learns the size in needed; the second fills the buffer.
  // If either call gives nothing, the name as given is kept. strcasecmp lets "lpt1" return the
  // listed spelling.
  DWORD needed = 0, count = 0;
  ::enumPorts(nullptr, 1, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed);
  if (needed == 0 || !::enumPorts(nullptr, 1, buffer.data(), needed, &needed, &count)) return name;
  const auto* ports = reinterpret_cast<const PORT_INFO_1*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (::strcasecmp(ports[i].pName, name.c_str()) == 0) return ports[i].pName;
  }
  return name;
}

DWORD findPort(const std::string& name, Port* port) {
  gListed.clear();
  gNotAdapters = 0;
  // A server error ends the search here, before openPort is tried.
  DWORD rc = ::tarnEnumSpecificPort(name, 0, &collect);
  if (rc != ERROR_SUCCESS) return rc;
  port->name = name;
  // If several adapters came back, the first one is used. Its name, handle and details replace
  // what was typed.
  if (!gListed.empty()) {
    port->isAdapter = true;
    port->adapter = gListed.front();
    port->name = port->adapter.port;
    port->handle = static_cast<DWORD>(port->adapter.handle);
    return ERROR_SUCCESS;
  }
  port->name = listedPortName(name);
  // A port that is not an adapter gets its handle from openPort, using the listed spelling of its
  // name.
  if (!::openPort(port->name.c_str(), &port->handle)) return GetLastError();
  return ERROR_SUCCESS;
}

// ---- commands -------------------------------------------------------------------------

int cmdList(bool json) {
  gListed.clear();
  gNotAdapters = 0;
  DWORD rc = ::enumAll(&collect);
  if (rc != ERROR_SUCCESS) return failed("cannot list the adapters", rc);
  std::cout << (json ? adaptersJson(gListed) : adaptersTable(gListed));
  if (!json && gListed.empty()) std::cout << "(no adapters; 'qtarn refresh' searches the network)\n";
  // The count goes to standard error so that standard output stays a clean table or JSON.
  if (gNotAdapters > 0) std::cerr << "qtarn: " << gNotAdapters << " port(s) of the server are no network adapters\n";
  return kExitOk;
}

int cmdRefresh(bool createPorts) {
  std::cerr << "searching the network for adapters...\n";
  // The list is read again after the search only to count the adapters found.
  if (!::fullRefresh(createPorts ? 1 : 0)) return failed("the search failed", GetLastError());
  gListed.clear();
  gNotAdapters = 0;
  DWORD rc = ::enumAll(&collect);
  if (rc != ERROR_SUCCESS) return failed("the search ended, but the list cannot be read", rc);
  std::cout << "search done: " << gListed.size() << " adapter(s)\n";
  return kExitOk;
}

// Set by the signal thread. cmdPrint tests it before each chunk it reads.
std::atomic<bool> gInterrupted{false};

int cmdPrint(const std::string& portName, const std::string& file, const std::string& documentName) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return usage("cannot read " + file + ": " + std::strerror(errno));
  // The total size is taken by seeking to the end and then rewinding, before the port is looked
  // up.
  in.seekg(0, std::ios::end);
  const std::uint64_t total = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  Port port;
  DWORD rc = findPort(portName, &port);
  if (rc != ERROR_SUCCESS) return failed(portName, rc);
  rc = ::tarnStartDoc(port.handle, documentName.c_str());
  if (rc != ERROR_SUCCESS) return failed(port.name + ": cannot start the job", rc);
  const bool showProgress = ::isatty(STDERR_FILENO);
  std::vector<char> chunk(64 * 1024);
  std::uint64_t sent = 0;
  int lastPercent = -1;
  // Reads the file in 64 KiB pieces. The inner loop calls tarnWrite again until the whole piece is
  // taken, because the adapter may take only part of it. A short final read leaves the stream
  // failed, but gcount still holds its bytes, so they are sent before the loop ends.
  while (!gInterrupted && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    DWORD size = static_cast<DWORD>(in.gcount());
    const BYTE* p = reinterpret_cast<const BYTE*>(chunk.data());
    while (size > 0) {
      DWORD written = 0;
      rc = ::tarnWrite(port.handle, p, size, &written);
      if (rc == ERROR_SUCCESS && written == 0) rc = 1117;   // the adapter took nothing: do not spin
      if (rc != ERROR_SUCCESS) {
        ::tarnEndDoc(port.handle);
        return failed(port.name + ": sending failed after " + std::to_string(sent) + " of " + std::to_string(total) +
                          " bytes",
                      rc);
      }
      sent += written;
      p += written;
      size -= written;
    }
    // Integer percent: 32768 of 65536 bytes shows 50. An empty file shows 100.
    const int percent = total ? static_cast<int>(sent * 100 / total) : 100;
    // The line is redrawn only when the whole percent changes, which means at most 101 redraws.
    if (showProgress && percent != lastPercent) {
      std::cerr << "\r" << port.name << ": " << percent << "% (" << sent << " of " << total << " bytes)" << std::flush;
      lastPercent = percent;
    }
  }
  if (showProgress) std::cerr << "\n";
  // An interrupted job also goes through EndDoc with the bytes already sent. Only after that does
  // the interruption decide the exit code.
  rc = ::tarnEndDoc(port.handle);
  if (rc != ERROR_SUCCESS) return failed(port.name + ": the job did not end cleanly", rc);
  if (gInterrupted) {
    fail(port.name + ": interrupted; the job was ended after " + std::to_string(sent) + " bytes");
    return kExitInterrupted;
  }
  std::cout << port.name << ": sent " << sent << " bytes as job \"" << documentName << "\"\n";
  return kExitOk;
}

int cmdPing(const std::string& portName) {
  Port port;
  DWORD rc = findPort(portName, &port);
  if (rc != ERROR_SUCCESS) return failed(portName, rc);
  rc = ::pingAdapter(port.handle);
  // The address is shown only for a port whose device is a network adapter.
  const std::string who = port.name + (port.isAdapter ? " (" + port.adapter.ip + ")" : "");
  if (rc != ERROR_SUCCESS) return failed(who, rc);
  std::cout << who << ": answered\n";
  return kExitOk;
}

int cmdSetAddress(const std::string& portName, const std::string& address) {
  Port port;
  DWORD rc = findPort(portName, &port);
  if (rc != ERROR_SUCCESS) return failed(portName, rc);
  // Changing the address needs the hardware address, and only adapters carry it.
  if (!port.isAdapter) {
    fail(port.name + ": this port's device is no network adapter; its hardware address is unknown");
    return kExitFailed;
  }
  std::cerr << port.name << ": moving the adapter " << port.adapter.mac << " from " << port.adapter.ip << " to "
            << address << "...\n";
  rc = ::setAdapterIpAddress(port.handle, port.adapter.mac, address);
  if (rc != ERROR_SUCCESS) return failed(port.name + ": the address was not changed", rc);
  std::cout << port.name << ": now at " << address << "\n";
  return kExitOk;
}

int cmdSubnetsShow(bool json) {
  std::vector<char> buffer(256);
  DWORD needed = 0, entries = 0;
  // Tries 256 bytes first. On ERROR_INSUFFICIENT_BUFFER the buffer grows to needed and the list is
  // asked for again.
  DWORD rc = ::getDiscoverySubnetIpList(buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &entries);
  if (rc == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(needed);
    rc = ::getDiscoverySubnetIpList(buffer.data(), needed, &needed, &entries);
  }
  if (rc != ERROR_SUCCESS) return failed("cannot read the subnet list", rc);
  std::vector<std::string> subnets;
  if (entries > 0) {
    std::string list(buffer.data());
    for (std::size_t pos = 0, end; (end = list.find(';', pos)) != std::string::npos; pos = end + 1) {
      subnets.push_back(list.substr(pos, end - pos));
    }
  }
  if (json) {
    std::cout << "[";
    for (std::size_t i = 0; i < subnets.size(); ++i) std::cout << (i ? ", " : "") << jsonString(subnets[i]);
    std::cout << "]\n";
  } else if (subnets.empty()) {
    std::cout << "(no extra subnets; the search covers the host's own networks)\n";
  } else {
    for (const std::string& s : subnets) std::cout << s << "\n";
  }
  return kExitOk;
}

int cmdSubnetsSet(const std::vector<std::string>& addresses) {
  std::list<std::string> list;
  for (const std::string& a : addresses) {
    // The two ignored addresses are warned about but still passed on with the rest.
    if (a == "0.0.0.0" || a == "255.255.255.255") std::cerr << "qtarn: " << a << " is ignored by the server\n";
    list.push_back(a);
  }
  DWORD rc = ::setDiscoverySubnetIpList(list);
  if (rc != ERROR_SUCCESS) return failed("cannot set the subnet list", rc);
  // Shows the list by reading it back from the server, so what is printed is what the server kept.
  return cmdSubnetsShow(false);
}

int cmdStatus(const std::string& portName, bool json) {
  Port port;
  DWORD rc = findPort(portName, &port);
  if (rc != ERROR_SUCCESS) return failed(portName, rc);
  std::vector<BYTE> payload(1024);
  DWORD needed = 0;
  // The buffer is grown only when needed is larger than the 1024 bytes first offered.
  rc = ::tarnQueryCache(port.handle, payload.data(), static_cast<DWORD>(payload.size()), &needed);
  if (rc == ERROR_INSUFFICIENT_BUFFER && needed > payload.size()) {
    payload.resize(needed);
    rc = ::tarnQueryCache(port.handle, payload.data(), needed, &needed);
  }
  if (rc != ERROR_SUCCESS) {
    return failed(port.name + ": no status payload" + (rc == 29 ? " (the adapter sent none)" : ""), rc);
  }
  // Cut to needed so the decoder sees only the payload's bytes, and never more than the buffer
  // holds.
  payload.resize(std::min<std::size_t>(needed, payload.size()));
  const StatusPayload status = decodeStatusPayload(payload);
  // A port that is no adapter has no model name, so an empty one is passed.
  const std::string modelName = port.isAdapter ? port.adapter.modelName : "";
  std::cout << (json ? statusJson(port.name, status, payload, modelName)
                     : statusText(port.name, status, payload, modelName));
  return kExitOk;
}

// ---- watch ---------------------------------------------------------------------------

std::mutex gEventLock;
// onEvent pushes lines under gEventLock and notifies. cmdWatch waits on the condition variable and
// prints. The signal thread also notifies, to end the wait.
std::condition_variable gEventArrived;
std::deque<std::string> gEventLines;
std::map<DWORD, std::string> gPortNames;   // written before registering, read by the callback

std::string now() {
  // The 32-byte buffer holds the 19-character stamp and its terminating null.
  char b[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// The line is built outside the lock; only the push to the queue holds gEventLock, so the
// library's thread holds it briefly. A handle that is not in gPortNames shows as "port N".
void onEvent(tarn::TarnEvent* e) {
  auto it = gPortNames.find(e->portHandle);
  std::string line = now() + " " + (it != gPortNames.end() ? it->second : "port " + std::to_string(e->portHandle));
  if (e->type == tarn::kEventNotification) {
    line += " state " + stateName(e->value) + " (" + std::to_string(e->value) + ")";
  } else if (e->type == tarn::kEventPowerOnReset) {
    line += " alert: the adapter restarted (power-on reset): " + hexBytes(e->payload, e->length);
  } else {
    line += " alert type " + std::to_string(e->type) + ", " + std::to_string(e->length) +
            " bytes: " + hexBytes(e->payload, e->length);
  }
  std::lock_guard<std::mutex> g(gEventLock);
  gEventLines.push_back(line);
  gEventArrived.notify_all();
}

std::atomic<bool> gStop{false};

int cmdWatch(const std::vector<std::string>& names, long count) {
  std::vector<Port> ports;
  // With no names, every listed adapter is watched. With names, each must be found, otherwise the
  // command fails before anything is registered.
  if (names.empty()) {
    gListed.clear();
    DWORD rc = ::enumAll(&collect);
    if (rc != ERROR_SUCCESS) return failed("cannot list the adapters", rc);
    for (const Adapter& a : gListed) ports.push_back({a.port, static_cast<DWORD>(a.handle), true, a});
    if (ports.empty()) {
      fail("no adapters to watch ('qtarn refresh' searches the network, or name a port)");
      return kExitFailed;
    }
  } else {
    for (const std::string& n : names) {
      Port p;
      DWORD rc = findPort(n, &p);
      if (rc != ERROR_SUCCESS) return failed(n, rc);
      ports.push_back(p);
    }
  }
  // The names are filled in before any registration, so the callback can read the map without a
  // lock.
  for (const Port& p : ports) gPortNames[p.handle] = p.name;
  std::vector<std::pair<DWORD, DWORD>> registered;
  int result = kExitOk;
  for (const Port& p : ports) {
    // Each port is registered twice, once for state changes and once for alerts. The first failure
    // stops the registering, and registered records only the pairs that succeeded, so that exactly
    // those are undone at the end.
    for (DWORD type : {tarn::kEventNotification, tarn::kEventAlert}) {
      DWORD handle = p.handle, t = type;
      DWORD rc = ::registerForEvents(&handle, &onEvent, &t);
      if (rc != ERROR_SUCCESS) {
        result = failed(p.name + ": cannot register for " + (type == 1 ? "state changes" : "alerts"), rc);
        break;
      }
      registered.emplace_back(p.handle, type);
    }
    if (result != kExitOk) break;
  }
  if (result == kExitOk) {
    std::cerr << "watching " << ports.size() << " port(s); Ctrl-C ends\n";
    long seen = 0;
    std::unique_lock<std::mutex> g(gEventLock);
    // A count of 0 (no --count) means no limit. The lock is held while lines are printed, so
    // callbacks wait meanwhile. Events beyond the count stay in the queue and are never printed.
    while (!gStop && (count <= 0 || seen < count)) {
      // The 200 ms bound lets the loop test gStop again even when no notification comes.
      gEventArrived.wait_for(g, std::chrono::milliseconds(200), [] { return !gEventLines.empty() || gStop; });
      while (!gEventLines.empty() && (count <= 0 || seen < count)) {
        std::cout << gEventLines.front() << std::endl;
        gEventLines.pop_front();
        ++seen;
      }
    }
  }
  // Copies of the handle and type are passed, because the unregister call takes pointers.
  for (auto [handle, type] : registered) ::unregisterForEvents(&handle, &type);
  return result;
}

// Ctrl-C and termination end watch and print; the signals are taken by one
// thread of ours, so the library's threads never see them.
void startSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is inherited by threads created later, so it has to be set before run binds and the
  // library starts its threads. sigwait takes only the first SIGINT or SIGTERM; any later one
  // stays blocked and pending.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    gInterrupted = true;
    gStop = true;
    gEventArrived.notify_all();
  }).detach();
}

// ---- command line ----------------------------------------------------------------------

struct Arguments {
  std::vector<std::string> words;   // without options
  bool json = false;
  bool createPorts = false;
  std::string name;
  long count = 0;
  std::string error;
};

// Options may stand anywhere among the words. A lone "-" counts as a word, and --help and -h pass
// through as words because main has already handled them.
Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "--create-ports") {
      a.createPorts = true;
    } else if (arg == "--name" || arg == "--count") {
      if (i + 1 >= argc) {
        a.error = arg + " needs a value";
        return a;
      }
      const std::string value = argv[++i];
      if (arg == "--name") {
        a.name = value;
      } else {
        char* end = nullptr;
        a.count = std::strtol(value.c_str(), &end, 10);
        // "10x", "0" and "-3" are refused. A bad --count records the error, but parsing goes on.
        if (value.empty() || *end != '\0' || a.count <= 0) a.error = "--count needs a positive number";
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--help" && arg != "-h") {
      a.error = "unknown option " + arg;
      return a;
    } else {
      a.words.push_back(arg);
    }
  }
  return a;
}

// What is wrong with the command's words; empty when they are fine.
std::string problemWith(const Arguments& a) {
  // main has already made sure that words is not empty.
  const std::string command = a.words[0];
  const std::size_t n = a.words.size();
  // needs counts the words after the command: "print P f" has n = 3, which is 2 + 1, so it passes.
  auto needs = [&](std::size_t count, const char* what) {
    return n == count + 1 ? std::string() : std::string("'") + command + "' takes " + what;
  };
  std::string problem;
  if (command == "list" || command == "refresh") {
    problem = needs(0, "no arguments");
  } else if (command == "print") {
    problem = needs(2, "PORT FILE");
  } else if (command == "ping" || command == "status") {
    problem = needs(1, "PORT");
  } else if (command == "set-address") {
    problem = needs(2, "PORT ADDRESS");
    if (problem.empty() && !isIpv4Address(a.words[2])) {
      problem = "'" + a.words[2] + "' is no IPv4 address (such as 192.168.1.20)";
    }
  } else if (command == "subnets") {
    // "subnets" alone is accepted and shows the list.
    if (n >= 2 && a.words[1] != "set" && a.words[1] != "clear") problem = "subnets takes 'set ADDRESS...' or 'clear'";
    if (n >= 2 && a.words[1] == "set" && n < 3) problem = "'subnets set' needs at least one address";
    if (n > 2 && a.words[1] == "clear") problem = "'subnets clear' takes no addresses";
    for (std::size_t i = 2; i < n && problem.empty() && a.words[1] == "set"; ++i) {
      if (!isIpv4Address(a.words[i])) problem = "'" + a.words[i] + "' is no IPv4 address";
    }
  } else if (command != "watch") {
    problem = "unknown command '" + command + "'";
  }
  return problem;
}

int run(const Arguments& a) {
  const std::string command = a.words[0];
  const std::size_t n = a.words.size();
  Binding binding;
  // The binding comes before any command. Its destructor unbinds when run returns, whichever
  // command ran.
  if (!binding.bind()) return kExitNoServer;
  if (command == "list") return cmdList(a.json);
  if (command == "refresh") return cmdRefresh(a.createPorts);
  // Without --name, the document is named after FILE exactly as typed, path included.
  if (command == "print") return cmdPrint(a.words[1], a.words[2], a.name.empty() ? a.words[2] : a.name);
  if (command == "ping") return cmdPing(a.words[1]);
  if (command == "status") return cmdStatus(a.words[1], a.json);
  if (command == "set-address") return cmdSetAddress(a.words[1], a.words[2]);
  if (command == "watch") return cmdWatch(std::vector<std::string>(a.words.begin() + 1, a.words.end()), a.count);
  // problemWith leaves only "subnets" to reach this point.
  if (n == 1) return cmdSubnetsShow(a.json);
  if (a.words[1] == "clear") return cmdSubnetsSet({});
  return cmdSubnetsSet(std::vector<std::string>(a.words.begin() + 2, a.words.end()));
}

// The client library says goodbye to the server when the process unloads
// it, and that goodbye writes to the installation's log, which opens the
// host root and its registry. A run that never binds (help, a usage error)
// leaves without unloading the library, so that it touches nothing.
[[noreturn]] void leaveUnbound(int code) {
  std::cout.flush();
  std::cerr.flush();
  // _Exit runs no destructors, no atexit handlers and no stream flushes, so everything written so
  // far is flushed here by hand.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kHelp;
      leaveUnbound(kExitOk);
    }
  }
  const Arguments a = parse(argc, argv);
  if (!a.error.empty()) leaveUnbound(usage(a.error));
  if (a.words.empty()) leaveUnbound(usage("no command given"));
  if (const std::string problem = problemWith(a); !problem.empty()) leaveUnbound(usage(problem));
  // Started after the arguments are checked and before run binds, so every library thread inherits
  // the blocked signals.
  startSignalThread();
  return run(a);
}
