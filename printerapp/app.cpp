/*
 * Creates the PAPPL system of the printer application and runs the discovery that turns adapters
 * into printers. Unless setServerRun(true) came first, createSystem returns a bare system with
 * drivers only; otherwise it makes the state and spool folders, picks port, listeners, TLS and
 * authentication by mode, loads saved state and adds a timer that starts Discovery once.
 * Discovery's thread lists adapters, refreshes their status and, with inPappl_ set, calls apply to
 * add printers for new MACs and push status to all. retire, from the stopped event or a shutdown
 * save, detaches it from the system; stopDiscovery ends and joins the thread.
 */
#include "printerapp/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "printerapp/adapter_page.h"
#include "printerapp/device.h"
#include "printerapp/driver.h"
#include "printerapp/models.h"

namespace qul::printerapp {

namespace {

// An empty value counts as absent, so "state-directory=" gives the fallback.
std::string option(const char* name, int count, cups_option_t* options, const std::string& fallback = "") {
  const char* v = cupsGetOption(name, count, options);
  return v && *v ? v : fallback;
}

// The whole value must be decimal and in range: "30s", or "0" where the low bound is 1, prints a
// warning and gives the fallback.
int intOption(const char* name, int count, cups_option_t* options, int fallback, int low, int high) {
  const std::string v = option(name, count, options);
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (*end != '\0' || n < low || n > high) {
    std::fprintf(stderr, "%s: option %s takes a number from %d to %d, not '%s'; using %d\n", kProgramName, name, low,
                 high, v.c_str(), fallback);
    return fallback;
  }
  return static_cast<int>(n);
}

bool makeFolder(const std::string& path) {
  // An existing directory also counts as success; an existing file of that name does not.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

pappl_loglevel_t logLevel(const std::string& name) {
  if (name == "debug") return PAPPL_LOGLEVEL_DEBUG;
  if (name == "info") return PAPPL_LOGLEVEL_INFO;
  if (name == "warn") return PAPPL_LOGLEVEL_WARN;
  if (name == "error") return PAPPL_LOGLEVEL_ERROR;
  if (name == "fatal") return PAPPL_LOGLEVEL_FATAL;
  // Any other name gives info without a warning.
  return PAPPL_LOGLEVEL_INFO;
}

// Looks for the Avahi daemon's socket in either usual place; the result only decides a warning.
bool avahiRuns() {
  struct stat st {};
  return ::stat("/run/avahi-daemon/socket", &st) == 0 || ::stat("/var/run/avahi-daemon/socket", &st) == 0;
}

// The one discovery of the running server; the run loop's timer calls it.
Discovery* gDiscovery = nullptr;
bool gServerRun = false;   // set once in main before the loop

bool onTimer(pappl_system_t* system, void* data) {
  static_cast<Discovery*>(data)->start(system);
  // Returning false ends the timer after its first firing.
  return false;   // once: the discovery thread takes it from here
}

void onEvent(pappl_system_t*, pappl_printer_t*, pappl_job_t*, pappl_event_t event, void*) {
  // Detaches discovery when the system stops, so the thread makes no further PAPPL calls on it.
  if ((event & PAPPL_EVENT_SYSTEM_STOPPED) != 0 && gDiscovery != nullptr) gDiscovery->retire();
}

bool saveState(pappl_system_t* system, void* file) {
  // At shutdown the thread is detached before the state is saved, so apply is no longer working on
  // the system.
  if (papplSystemIsShutdown(system) && gDiscovery != nullptr) gDiscovery->retire();
  return papplSystemSaveState(system, static_cast<const char*>(file));
}

void collectMacs(pappl_printer_t* printer, void* data) {
  auto* macs = static_cast<std::set<std::string>*>(data);
  // Printers whose URI names no MAC are ignored; the collected MACs keep apply from adding a
  // second printer for the same adapter.
  const std::string mac = macOfUri(papplPrinterGetDeviceURI(printer));
  if (!mac.empty()) macs->insert(mac);
}

void refresh(pappl_printer_t* printer, void*) { pushStatus(printer); }

}  // namespace

ServerPlaces serverPlaces(bool systemService, const std::string& stateDirectory) {
  std::string dir = stateDirectory;
  // Without a state directory a user's server uses XDG_CONFIG_HOME, else HOME/.config, else
  // /tmp/.config, holding the state file and a ".d" spool folder; a system service defaults to the
  // folder here with "spool" under it.
  if (dir.empty() && systemService) dir = "/var/lib/quillon-printer-app";
  if (dir.empty()) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = config && *config ? config : std::string(home && *home ? home : "/tmp") + "/.config";
    makeFolder(base);
    return {base + "/" + kProgramName + ".state", base + "/" + kProgramName + ".d"};
  }
  return {dir + "/" + kProgramName + ".state", dir + "/spool"};
}

std::string printerNameFor(const Adapter& adapter) {
  std::string model = adapter.modelName.empty() ? "Quillon printer" : adapter.modelName;
  for (char& c : model) c = c == '_' ? ' ' : c;
  // The last six hex digits of the MAC: model "QX_200" with a MAC ending "A1B2C3" gives "QX 200
  // A1B2C3"; a shorter MAC is used whole.
  const std::string tail = adapter.mac.size() >= 6 ? adapter.mac.substr(adapter.mac.size() - 6) : adapter.mac;
  return model + " " + tail;
}

void Discovery::start(pappl_system_t* system) {
  std::lock_guard<std::mutex> g(lock_);
  // At most one thread; after stop nothing starts, and a retired discovery keeps a joinable
  // thread, so it is not started again either.
  if (thread_.joinable() || stopping_) return;
  system_ = system;
  thread_ = std::thread(&Discovery::run, this);
}

void Discovery::retire() {
  std::unique_lock<std::mutex> g(lock_);
  // Clearing system_ makes the next pass skip apply; the wait covers an apply already under way.
  system_ = nullptr;
  wake_.notify_all();
  // A PAPPL call of the thread ends quickly; the bound only keeps a stopping
  // system from waiting on a thread that waits on the system.
  wake_.wait_for(g, std::chrono::seconds(10), [&] { return !inPappl_; });
}

void Discovery::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
    system_ = nullptr;
  }
  wake_.notify_all();
  // Joined outside lock_, which the thread needs to finish its pass.
  if (thread_.joinable()) thread_.join();
}

// Searches every searchSeconds and asks each adapter for its status every
// statusSeconds; then brings the printers up to date.
void Discovery::run() {
  using Clock = std::chrono::steady_clock;
  // The first pass searches at once.
  Clock::time_point nextSearch = Clock::now();
  for (;;) {
    DWORD rc = ERROR_SUCCESS;
    const bool search = Clock::now() >= nextSearch;
    // The next search is due searchSeconds after this pass began.
    if (search) nextSearch = Clock::now() + std::chrono::seconds(searchSeconds_);
    std::vector<Adapter> adapters = Adapters::instance().list(search, rc);
    for (const Adapter& a : adapters) {
      // Each adapter with a MAC is pinged and read in turn, outside lock_.
      if (!a.mac.empty()) Adapters::instance().refreshStatus(a);
    }
    std::unique_lock<std::mutex> g(lock_);
    // stopping_ is checked after the slow work, so stop never waits for more than the current
    // pass.
    if (stopping_) return;
    if (system_ != nullptr) {
      const bool serverMissing = rc == tarn::kErrorServerUnavailable;
      // Logged once per outage: serverMissingTold_ remembers it and resets once the server is
      // reached, so a later outage is logged again.
      if (serverMissing && !serverMissingTold_) {
        papplLog(system_, PAPPL_LOGLEVEL_ERROR,
                 "The network print server cannot be reached; adapters are found once the network printing system "
                 "is installed (qnmotarnreg /i)");
      }
      serverMissingTold_ = serverMissing;
      inPappl_ = true;
      pappl_system_t* system = system_;
      g.unlock();
      // On any listing error apply gets no adapters: none is added, but every printer still gets
      // its status pushed.
      apply(system, rc == ERROR_SUCCESS ? adapters : std::vector<Adapter>{});
      g.lock();
      inPappl_ = false;
      wake_.notify_all();
    }
    // Only stopping_ ends the wait early; retire's notify does not shorten it.
    if (wake_.wait_for(g, std::chrono::seconds(statusSeconds_), [&] { return stopping_; })) return;
  }
}

// Runs outside lock_ (PAPPL calls may wait for the run loop), but only
// while inPappl_ is set, which retire() waits for.
void Discovery::apply(pappl_system_t* system, const std::vector<Adapter>& found) {
  std::set<std::string> known;
  // known starts with the MACs of existing printers, including those loaded from saved state.
  papplSystemIteratePrinters(system, collectMacs, &known);
  for (const Adapter& a : found) {
    if (a.mac.empty() || known.count(a.mac) != 0) continue;
    const ModelDescription* model = modelById(a.modelId);
    // Inserted before the model check, so an unsupported adapter listed twice is warned about once
    // per pass.
    known.insert(a.mac);
    if (model == nullptr) {
      papplLog(system, PAPPL_LOGLEVEL_WARN, "Adapter %s at %s reports model %08X, which no driver prints for",
               a.mac.c_str(), a.ip.c_str(), static_cast<unsigned>(a.modelId));
      continue;
    }
    const cupsbackend::ListedAdapter listed{a.handle, a.port, a.ip, a.mac, a.modelName};
    const std::string name = printerNameFor(a);
    pappl_printer_t* printer = papplPrinterCreate(system, 0, name.c_str(), model->driverName,
                                                  deviceIdFor(*model).c_str(), cupsbackend::uriFor(listed).c_str());
    if (printer == nullptr) {
      papplLog(system, PAPPL_LOGLEVEL_ERROR, "The printer '%s' for adapter %s cannot be added", name.c_str(),
               a.mac.c_str());
      continue;
    }
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Added printer '%s' for the adapter %s at %s", name.c_str(), a.mac.c_str(),
             a.ip.c_str());
    // The first printer added becomes the default only when none is set.
    if (papplSystemGetDefaultPrinterID(system) == 0) papplSystemSetDefaultPrinterID(system, papplPrinterGetID(printer));
  }
  // Every printer, new or old, gets its status pushed.
  papplSystemIteratePrinters(system, refresh, nullptr);
}

void setServerRun(bool server) { gServerRun = server; }

pappl_system_t* createSystem(int numOptions, cups_option_t* options, void*) {
  static std::vector<pappl_pr_driver_t> drivers = driverList();
  // Without setServerRun(true): no port, no spool, logging to "-" at error level, drivers only.
  if (!gServerRun) {
    pappl_system_t* system = papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "Quillon Printer Application", 0, nullptr,
                                               nullptr, "-", PAPPL_LOGLEVEL_ERROR, nullptr, false);
    if (system != nullptr) {
      papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(), autoAddDriver, nullptr,
                                   initDriver, nullptr);
    }
    return system;
  }
  const bool systemService = option("system-service", numOptions, options) == "true";
  const ServerPlaces places = serverPlaces(systemService, option("state-directory", numOptions, options));
  // The state folder is the part of the state file's path before its last '/'.
  const std::string stateDir = places.stateFile.substr(0, places.stateFile.rfind('/'));
  if (!makeFolder(stateDir) || !makeFolder(places.spoolDir)) {
    std::fprintf(stderr, "%s: cannot make the spool folder %s\n", kProgramName, places.spoolDir.c_str());
    return nullptr;
  }
  // The default port is 8631 for the system service, else 8000 plus uid modulo 1000: uid 1000
  // gives 8000, uid 1234 gives 8234.
  const int port = intOption("server-port", numOptions, options,
                             systemService ? 8631 : 8000 + static_cast<int>(getuid() % 1000), 0, 65535);
  // A user's server answers this computer only; the system service answers
  // the LAN, where printing is open as on a shared CUPS printer and every
  // change needs a login (PAPPL's authentication through PAM).
  // A user's server needs no TLS on localhost (and offers none, so that it
  // does not announce ipps addresses it has no certificate for).
  pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
                              PAPPL_SOPTIONS_WEB_SECURITY;
  std::string authService = option("auth-service", numOptions, options);
  if (systemService) {
    soptions |= PAPPL_SOPTIONS_WEB_REMOTE | PAPPL_SOPTIONS_WEB_TLS;
    // A system service without an auth-service option uses "cups".
    if (authService.empty()) authService = "cups";
  } else {
    soptions |= PAPPL_SOPTIONS_NO_TLS;
  }
  // The system service logs to syslog by default, a user's server to "-".
  const std::string logFile = option("log-file", numOptions, options, systemService ? "syslog" : "-");
  pappl_system_t* system =
      papplSystemCreate(soptions, "Quillon Printer Application", port, "_print,_universal", places.spoolDir.c_str(),
                        logFile.c_str(), logLevel(option("log-level", numOptions, options, "info")),
                        authService.empty() ? nullptr : authService.c_str(), false);
  if (system == nullptr) return nullptr;
  // A user's server listens on localhost by default; an empty name means all addresses.
  const std::string listen = option("listen-hostname", numOptions, options, systemService ? "" : "localhost");
  if (!papplSystemAddListeners(system, listen.empty() ? nullptr : listen.c_str())) {
    papplLog(system, PAPPL_LOGLEVEL_FATAL, "Cannot listen on %s port %d", listen.empty() ? "all addresses" : listen.c_str(),
             port);
    papplSystemDelete(system);
    return nullptr;
  }
  if (systemService && !option("admin-group", numOptions, options).empty()) {
    // admin-group is honoured only for the system service.
    papplSystemSetAdminGroup(system, option("admin-group", numOptions, options).c_str());
  }
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(), autoAddDriver, addAdapterPage,
                               initDriver, nullptr);
  papplSystemSetMIMECallback(system, streamMimeType, nullptr);
  papplSystemSetFooterHTML(system, "Quillon network printers");
  // Static so the pointer given to the save callback outlives this call; drivers is static for the
  // same reason.
  static std::string stateFile = places.stateFile;
  papplSystemLoadState(system, stateFile.c_str());
  papplSystemSetSaveCallback(system, saveState, stateFile.data());
  papplSystemSetEventCallback(system, onEvent, nullptr);
  if (!avahiRuns()) {
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "DNS-SD: Avahi is not running, so the printers are not advertised on the network; they can still be "
             "added by their address (ipp://HOST:%d/ipp/print/NAME)", port);
  }
  // Static, so the discovery lives until exit; the intervals default to 300 and 30 seconds, within
  // 5 to 86400 and 1 to 3600.
  static Discovery discovery(intOption("search-interval", numOptions, options, 300, 5, 86400),
                             intOption("status-interval", numOptions, options, 30, 1, 3600));
  gDiscovery = &discovery;
  // The discovery starts from the run loop, with the running system, on the timer's first firing.
  papplSystemAddTimerCallback(system, 0, 2, onTimer, &discovery);
  return system;
}

void stopDiscovery() {
  // Without a server nothing was created and this does nothing.
  if (gDiscovery != nullptr) gDiscovery->stop();
}

}  // namespace qul::printerapp
