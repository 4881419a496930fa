// qnmotarnsrv: the network print server.
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "server/app/com_registrar.h"
#include "server/app/tarnsrv_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  qul::ComRegistrar registrar;
  const qul::DWORD code =
      qul::tarnsrvMain(qul::GetModuleFileName(nullptr), qul::ArgvToCommandLine(arguments), registrar);
  return qul::reportExitCode(code);
}
