// qwininit: shows or carries out the file operations that WinInit.Ini holds
// for the next start of the host.
//
//   qwininit          lists the pending lines ("delete PATH" or "move SOURCE -> TARGET")
//   qwininit --run    carries them out as a start of the host does, and sets the file aside
//
// Exit codes: 0 done; 1 some lines could not be carried out; 2 bad arguments.
#include <iostream>
#include <string>

#include "regtool/wininit.h"

namespace {

void usage(std::ostream& to) {
  to << "Usage: qwininit [--run]\n"
     << "Lists the file operations scheduled in WinInit.Ini for the next start of the host;\n"
     << "with --run, carries them out as that start does and renames the file to wininit.bak.\n"
     << "Exit codes: 0 done; 1 some operations failed; 2 bad arguments.\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && arg != "--run" && arg != "--help" && arg != "-h")) {
    usage(std::cerr);
    return 2;
  }
  if (arg == "--help" || arg == "-h") {
    usage(std::cout);
    return 0;
  }
  const std::string file = qul::wininit::winInitPath().string();
  if (arg.empty()) {
    const auto lines = qul::wininit::pendingRenames();
    std::cout << file << ": " << lines.size() << " pending\n";
    for (const auto& line : lines) {
      if (line.target == "NUL" || line.target == "nul") {
        std::cout << "delete " << line.source << "\n";
      } else {
        std::cout << "move " << line.source << " -> " << line.target << "\n";
      }
    }
    return 0;
  }
  int failed = 0;
  const int done = qul::wininit::runPendingRenames(&failed);
  std::cout << file << ": " << done << " carried out, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
