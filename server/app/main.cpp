// qnmotarnsrv: the network print server.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "server/app/com_registrar.h"
#include "server/app/tarnsrv_main.h"

namespace {

// The console usage; -h and -? show the usage message box of the program itself.
const char* const kHelp =
    "qnmotarnsrv - the network print server\n"
    "\n"
    "Usage: qnmotarnsrv [-i | -u | -regserver | -unregserver | -regversion | -unregversion] [-v]\n"
    "  (no option)     run as the print server; the client library starts it as needed\n"
    "                  and it ends when its last client lets go\n"
    "  -i              install completely: import the settings file, register the server,\n"
    "                  its proxy/stub library and the port monitor\n"
    "  -u              remove completely\n"
    "  -regserver      register the server and its components\n"
    "  -unregserver    unregister the server and its components and clean the registry\n"
    "  -regversion     register this version\n"
    "  -unregversion   unregister this version\n"
    "  -v              also show registration failures in a message box\n"
    "  -h, -?          show this usage in a message box\n"
    "  --help          this text\n"
    "\n"
    "The host root is QUL_ROOT (default $XDG_DATA_HOME/quillon-host or\n"
    "~/.local/share/quillon-host). Its settings file is <root>/c/windows/system/qnmo.loc;\n"
    "qnmotarnreg /i puts it there and runs this program with -i.\n"
    "\n"
    "Exit codes: 0 done; 1 the settings are not installed or cannot be read (a message\n"
    "says which); otherwise the Windows error code of the registration step that failed\n"
    "(its low 8 bits), as the registration tool expects.\n";

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped; tarnsrvMain gets the module path from GetModuleFileName instead.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& a : arguments) {
    // --help is honoured in any position and checked before the host root is touched, so it prints
    // and exits 0 even where the root cannot be created.
    if (a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  // The log and the settings live in the host root's folders; a first run creates them.
  if (const std::error_code ec = qul::hostroot::ensureLayout()) {
    // A layout failure exits with 1, the same code the usage text gives for settings that cannot
    // be read.
    std::fprintf(stderr, "qnmotarnsrv: cannot create the host root %s: %s\n", qul::hostroot::root().c_str(),
                 ec.message().c_str());
    return 1;
  }
  // The registrar is created here and passed by reference, so it outlives everything tarnsrvMain
  // does with it.
  qul::app::ComRegistrar registrar;
  // The remaining arguments are joined back into one command-line string, the form tarnsrvMain
  // takes.
  const qul::DWORD code =
      qul::app::tarnsrvMain(qul::GetModuleFileName(nullptr), qul::ArgvToCommandLine(arguments), registrar);
  // The DWORD result of the chosen mode becomes the process exit status through reportExitCode.
  return qul::reportExitCode(code);
}
