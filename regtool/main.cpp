// qnmotarnreg: the registration and copy tool.
#include <iostream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "regtool/tarnreg_main.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int code = qul::regtool::tarnregMain(qul::GetModuleFileName(nullptr), qul::ArgvToCommandLine(arguments),
                                             std::cout, std::cerr);
  return qul::reportExitCode(static_cast<qul::DWORD>(code));
}
