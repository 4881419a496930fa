// qnmotarnreg: the registration and copy tool.
#include <iostream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "regtool/tarnreg_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The files go to the host root's system folder; a first run creates the layout.
  if (const std::error_code ec = qul::hostroot::ensureLayout()) {
    std::cerr << "qnmotarnreg: cannot create the host root " << qul::hostroot::root().string() << ": "
              << ec.message() << "\n";
    return 1;
  }
  const int code = qul::regtool::tarnregMain(qul::GetModuleFileName(nullptr), qul::ArgvToCommandLine(arguments),
                                             std::cout, std::cerr);
  return qul::reportExitCode(static_cast<qul::DWORD>(code));
}
