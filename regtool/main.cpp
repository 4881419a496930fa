// qnmotarnreg: the registration and copy tool.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "regtool/tarnreg_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The usage asked for is shown before anything is created. It ends with 0:
  // the installer never asks for it, and a person who did got what was asked.
  if (qul::regtool::wantsHelp(arguments)) {
    qul::regtool::printUsage(std::filesystem::path(argc > 0 ? argv[0] : "qnmotarnreg").filename().string(), std::cout);
    return 0;
  }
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
