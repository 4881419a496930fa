// The quillon:// device scheme: PAPPL reaches our adapters through the
// client library and the print server.
#pragma once

namespace qul::printerapp {

// Registers the scheme. Called before PAPPL lists devices for the first time
// (PAPPL registers its own schemes then, and only when none is registered).
void addQuillonScheme();

}  // namespace qul::printerapp
