/*
 * Loads the client library and binds each of its exports by name, installs the test server
 * together with its proxy/stub registration, finds the server processes of the current host root
 * through /proc, and collects the events that the library's callback delivers. ClientLibrary::load
 * must succeed before any bound pointer is called. EventLog is one process-wide instance: callback
 * appends under its mutex and wakes waitFor, which blocks until enough events have arrived or the
 * time runs out. events returns a copy, so a test can read it while callbacks still arrive.
 */
#include "tests/client/client_fixture.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "common/tarnps/tarnps.h"
#include "platform/hostroot/hostroot.h"
#include "tests/com/installation.h"

namespace qul::clienttest {

namespace {

// Looks the export up and casts it to the member's pointer type. It returns false when the name is
// missing, so the && chain in load stops at the first missing export and leaves every later member
// null.
template <typename F>
bool bind(HMODULE module, const char* name, F* out) {
  *out = reinterpret_cast<F>(GetProcAddress(module, name));
  return *out != nullptr;
}

// Reads a whole file into a string. If the file cannot be opened, the result is empty;
// serverProcesses then finds an empty argv[0] or no environment entries and skips that process.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Returns false when the library fails to load or any export is missing. module stays set even
// when a later bind fails.
bool ClientLibrary::load(const std::filesystem::path& path) {
  module = LoadLibrary(path.string());
  if (module == nullptr) return false;
  return bind(module, "Initialize", &Initialize) && bind(module, "Uninitialize", &Uninitialize) &&
         bind(module, "enumPorts", &enumPorts) && bind(module, "openPort", &openPort) &&
         bind(module, "startDocPort", &startDocPort) && bind(module, "writePort", &writePort) &&
         bind(module, "endDocPort", &endDocPort) && bind(module, "closePort", &closePort) &&
         bind(module, "deletePort", &deletePort) && bind(module, "fullRefresh", &fullRefresh) &&
         bind(module, "enumAll", &enumAll) && bind(module, "tarnEnumSpecificPort", &tarnEnumSpecificPort) &&
         bind(module, "tarnStartDoc", &tarnStartDoc) && bind(module, "tarnWrite", &tarnWrite) &&
         bind(module, "tarnEndDoc", &tarnEndDoc) && bind(module, "tarnQueryCache", &tarnQueryCache) &&
         bind(module, "exchangeNPAData", &exchangeNPAData) && bind(module, "setJobCancelMode", &setJobCancelMode) &&
         bind(module, "setJobControlMode", &setJobControlMode) &&
         bind(module, "setDiscoverySubnetIpList", &setDiscoverySubnetIpList) &&
         bind(module, "getDiscoverySubnetIpList", &getDiscoverySubnetIpList) &&
         bind(module, "registerForEvents", &registerForEvents) &&
         bind(module, "unregisterForEvents", &unregisterForEvents) && bind(module, "pingAdapter", &pingAdapter);
}

// Used by the tests that run against the test server program rather than the adapter server.
void installTestServer(const std::vector<std::string>& devices) {
  comtest::install((testing_support::binDir() / "qnmotestsrv").string(), devices);
  tarnps::registerInterfaces((testing_support::binDir() / "qnmotarnps.so").string(), comtest::kServerIid,
                             comtest::kSinkIid);
}

// A process matches when the file name of its argv[0] equals program and one of its environment
// entries is exactly QUL_ROOT set to this host root. Servers started under other roots are
// therefore not counted.
std::vector<int> serverProcesses(const std::string& program) {
  std::vector<int> pids;
  const std::string rootEntry = "QUL_ROOT=" + hostroot::root().string();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    // Only numeric /proc entries are processes; for names such as "self", atoi gives 0.
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    const std::string cmdline = fileText(base + "/cmdline");
    // cmdline holds the arguments separated by NUL bytes. The text up to the first NUL is argv[0],
    // or the whole text when there is no NUL.
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(argv0).filename() != program) continue;
    std::string environ = fileText(base + "/environ");
    std::istringstream entries(environ);
    // environ is a sequence of NUL-terminated NAME=value entries, split here on NUL.
    for (std::string entry; std::getline(entries, entry, '\0');) {
      if (entry == rootEntry) pids.push_back(pid);
    }
  }
  ::closedir(proc);
  return pids;
}

bool waitGone(int pid, unsigned timeoutMs) { return comtest::waitProcessGone(static_cast<DWORD>(pid), timeoutMs); }

EventLog& EventLog::instance() {
  static EventLog log;
  return log;
}

// Runs on the library's threads, so the copy is made under the lock. The payload is copied only
// when it is non-null, and payloadNull tells a null payload apart from an empty one. notify_all
// wakes every waitFor.
void EventLog::callback(tarn::TarnEvent* e) {
  EventLog& log = instance();
  std::lock_guard<std::mutex> g(log.lock_);
  log.events_.push_back({e->value, e->type, e->length, e->portHandle,
                         std::vector<BYTE>(e->payload, e->payload ? e->payload + e->length : e->payload),
                         e->payload == nullptr});
  log.arrived_.notify_all();
}

// The shown methods never clear events_, so count includes every event received since the process
// began. Returns false on timeout.
bool EventLog::waitFor(std::size_t count, unsigned timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= count; });
}

std::vector<ReceivedEvent> EventLog::events() {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

}  // namespace qul::clienttest
