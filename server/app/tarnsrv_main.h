// The server program's entry: start-up, option handling and the registration
// modes; without a mode it runs the server.
#pragma once

#include <string>

#include "server/app/server_run.h"

namespace qul::app {

// `arguments` is the command line without the program's own name. Returns
// the process exit code.
int tarnsrvMain(const std::string& modulePath, const std::string& arguments, ClassObjectRegistrar& registrar);

}  // namespace qul::app
