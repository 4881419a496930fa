// The printer application: the PAPPL system (a user's own server on
// localhost, or the system service on the LAN), and the discovery that makes
// every adapter found a printer of its model.
#pragma once

#include <pappl/pappl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printerapp/adapters.h"

namespace qul::printerapp {

constexpr const char* kProgramName = "quillon-printer-app";

// Where a server keeps its state.
struct ServerPlaces {
  std::string stateFile;
  std::string spoolDir;
};
// A user's server: the user's config folder ($XDG_CONFIG_HOME or ~/.config);
// the system service: /var/lib/quillon-printer-app. `stateDirectory`, when
// given, replaces either.
ServerPlaces serverPlaces(bool systemService, const std::string& stateDirectory);

// The name a printer of an adapter gets: its model and the last six digits
// of its MAC, for example "Quillon K31 1A2B3C".
std::string printerNameFor(const Adapter& adapter);

// Finds adapters now and then, makes a printer of each new one and keeps
// every printer's state reasons and supplies up to date. It runs on a thread
// of its own: the searches wait for the network, and PAPPL's run loop
// (which holds the system while it runs timers) cannot add printers itself.
// The thread touches PAPPL only while the system lives: retire() ends that
// when the system stops, before PAPPL deletes it.
class Discovery {
 public:
  Discovery(int searchSeconds, int statusSeconds) : searchSeconds_(searchSeconds), statusSeconds_(statusSeconds) {}
  ~Discovery() { stop(); }
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Starts the thread (once), for a running system.
  void start(pappl_system_t* system);
  // The system stops: from now on the thread leaves PAPPL alone. Waits (up
  // to a bound) until it is out of any PAPPL call.
  void retire();
  // Ends the thread; waits for the client library call it may be in.
  void stop();

 private:
  void run();
  // Adds printers for new adapters and updates every printer.
  void apply(pappl_system_t* system, const std::vector<Adapter>& found);

  int searchSeconds_, statusSeconds_;
  std::thread thread_;
  std::mutex lock_;   // everything below
  std::condition_variable wake_;
  pappl_system_t* system_ = nullptr;   // null once retired
  bool inPappl_ = false;               // the thread is in a PAPPL call
  bool stopping_ = false;
  bool serverMissingTold_ = false;
};

// PAPPL's system callback of the main loop. Options (-o name=value):
// system-service=true, server-port, listen-hostname, state-directory,
// log-file, log-level, auth-service, admin-group, search-interval and
// status-interval (seconds).
pappl_system_t* createSystem(int numOptions, cups_option_t* options, void* data);
// Whether this run is the server (the main loop also builds a system to
// answer some sub-commands, such as listing the drivers: that one listens
// nowhere, loads no state and searches nothing). Set once before the loop.
void setServerRun(bool server);
// Ends the discovery thread of the server (after the main loop).
void stopDiscovery();

}  // namespace qul::printerapp
