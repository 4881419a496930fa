// qnmotestsrv: the server program with the test device class filed next to
// the real ones, for the cross-process tests.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "server/app/com_registrar.h"
#include "server/app/server_objects.h"
#include "server/app/tarnsrv_main.h"
#include "tests/com/test_device.h"

// Any --help among the arguments prints the usage and returns 0 before the device class is
// registered or the server is started.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& a : arguments) {
    if (a == "--help") {
      std::fputs(
          "qnmotestsrv - the network print server with the test device class, for the\n"
          "cross-process tests\n"
          "\n"
          "Usage: qnmotestsrv [-i | -u | -regserver | -unregserver | -regversion | -unregversion] [-v]\n"
          "The options, host root and exit codes are those of qnmotarnsrv (qnmotarnsrv --help).\n",
          stdout);
      return 0;
    }
  }
  // The factory must be registered before tarnsrvMain runs, so that stored records of class
  // TestDevice can be built when the server loads its devices.
  qul::app::ServerObjects::instance().deviceClasses().registerClass("TestDevice", &qul::comtest::TestDevice::fromRecord);
  qul::app::ComRegistrar registrar;
  // The server gets this program's own path and the arguments rejoined into one command line.
  return qul::app::tarnsrvMain(qul::GetModuleFileName(nullptr), qul::ArgvToCommandLine(arguments), registrar);
}
