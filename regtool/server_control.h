// Starting the network print server in its installation modes and waiting
// for the install event it signals when its registration is done.
#pragma once

#include <ostream>
#include <string>

#include "platform/base/win32.h"

namespace qul::regtool {

// How long register waits for the install event.
constexpr DWORD kRegistrationTimeoutMs = 32000;

// The settings key whose presence shows that the server registered itself.
std::string runtimeKey(const std::string& prefix);

// Register: creates the install event (prefix + "inst"), starts the server
// with " -i" and waits for the event. Exit code 0 when the event came, or when
// it could not be created (the server is started all the same, without a
// wait); 1 when it did not come within the time-out, or when the server could
// not be started or ended without signalling it, since then it never comes.
int registerServer(const std::string& prefix, std::ostream& progress, std::ostream& errors);

// Unregister: when the runtime key exists, starts the server with " -u" and
// does not wait. Exit code 0.
int unregisterServer(const std::string& prefix, std::ostream& progress, std::ostream& errors);

}  // namespace qul::regtool
