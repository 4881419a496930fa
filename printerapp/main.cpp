// quillon-printer-app: the printer application of the Quillon network
// printers. Every adapter the print server finds becomes an IPP Everywhere
// printer that computers and phones print to without a driver.
#include <pappl/pappl.h>

#include <cstdio>
#include <cstring>

#include "printerapp/app.h"
#include "printerapp/device.h"
#include "printerapp/driver.h"

using namespace qul::printerapp;

namespace {

// PAPPL calls this for the help text; kProgramName fills both the first line and the system
// service's state path, and the doubled percent sign prints a single one.
void usage(void*) {
  std::printf(
      "Usage: %s SUB-COMMAND [OPTIONS] [FILES]\n"
      "Sub-commands (PAPPL's):\n"
      "  server                 run the printer application (in the foreground)\n"
      "  add PRINTER            add a printer (-d PRINTER -m DRIVER -v quillon://MAC)\n"
      "  autoadd                add every adapter found as a printer\n"
      "  cancel                 cancel jobs (-d PRINTER -j JOB, or -a all)\n"
      "  default                the default printer\n"
      "  delete                 delete a printer (-d PRINTER)\n"
      "  devices                list the adapters the print server finds\n"
      "  drivers                list the printer models\n"
      "  jobs                   list jobs (-d PRINTER)\n"
      "  modify                 change a printer's options\n"
      "  options                list a printer's options (-d PRINTER)\n"
      "  printers               list the printers\n"
      "  shutdown               stop the running server\n"
      "  status                 the server's or a printer's status\n"
      "  submit FILE            print files (-d PRINTER, -o name=value)\n"
      "Server options (-o name=value):\n"
      "  system-service=true    the system service: listens on every address (printing open to the LAN,\n"
      "                         administration only after a login), state in /var/lib/%s\n"
      "  server-port=N          the port (a user's server: 8000 + uid %% 1000; the service: 8631)\n"
      "  listen-hostname=NAME   the address to listen on (a user's server: localhost)\n"
      "  state-directory=DIR    where the state and the spool folder are kept\n"
      "                         (a user's server: $XDG_CONFIG_HOME or ~/.config)\n"
      "  log-file=FILE|-|syslog, log-level=debug|info|warn|error\n"
      "  auth-service=PAM-SERVICE (the service: cups), admin-group=GROUP\n"
      "  search-interval=S      seconds between searches of the network (default 300)\n"
      "  status-interval=S      seconds between status requests to each adapter (default 30)\n"
      "Printers are named after their model and the end of their adapter's MAC address; jobs in the\n"
      "printer's own command stream (%s) pass through unchanged.\n",
      kProgramName, kProgramName, kStreamMimeType);
}

}  // namespace

// Before handing over to PAPPL, main works out whether the sub-command is server and passes that
// to setServerRun, which is why the command line is scanned here first.
int main(int argc, char* argv[]) {
  // Only our adapters are printers of this application: the scheme is
  // registered before PAPPL lists devices, so PAPPL adds none of its own.
  addQuillonScheme();
  // PAPPL receives only a pointer into this vector, so it must stay alive until papplMainloop
  // returns.
  std::vector<pappl_pr_driver_t> drivers = driverList();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      // Single-letter options a, d, m, j, o and v are followed by a separate value, which is
      // skipped. For example, in "-d K31 server" the index jumps past K31 and stops at server.
      // Longer, joined or double-dash options are skipped alone.
      if (argv[i][1] != '-' && argv[i][2] == '\0' && std::strchr("admjov", argv[i][1]) != nullptr) ++i;   // takes a value
      continue;
    }
    // Only the first word that is not an option decides: "server" sets the flag, and anything else
    // clears it.
    setServerRun(std::strcmp(argv[i], "server") == 0);
    break;
  }
  // PAPPL receives the version string, the driver table and the callbacks; the footer, the extra
  // sub-command name and handler, and the callback data are left null.
  const int rc = papplMainloop(argc, argv, "1.0.0", nullptr, static_cast<int>(drivers.size()), drivers.data(),
                               autoAddDriver, initDriver, nullptr, nullptr, createSystem, usage, nullptr);
  // Runs after PAPPL returns, whichever sub-command ran, before the exit code is passed on.
  stopDiscovery();
  return rc;
}
