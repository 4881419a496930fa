// The registration and copy tool: copies the network printing files into the
// system directory, has the server register or unregister itself, and
// schedules the installed programs for deletion at the next restart.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qul::regtool {

// Runs the tool. `modulePath` is the tool's own file (its folder holds the
// files to copy, its name begins with the model prefix); `arguments` is the
// command line after the program name. Progress goes to `out`, failures and
// the usage text to `err`. Returns the exit code.
int tarnregMain(const std::string& modulePath, const std::string& arguments, std::ostream& out, std::ostream& err);

// Whether the person asks for the usage (--help, -? or /?, as the only argument).
bool wantsHelp(const std::vector<std::string>& arguments);
// The usage text, with the program's file name `program`.
void printUsage(const std::string& program, std::ostream& to);

}  // namespace qul::regtool
