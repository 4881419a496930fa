// The Adapter page of each printer in the web interface: the adapter's
// address, MAC and model; changing its IP address, the subnets the search
// covers, a ping and a new search.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::printerapp {

// Adds the page and its link to a printer (PAPPL's printer creation callback).
void addAdapterPage(pappl_printer_t* printer, void* data);
// Removes the page of a printer that is being deleted.
void removeAdapterPage(pappl_printer_t* printer);

// What the last Identify-Printer request got, shown on the page.
void recordIdentify(pappl_printer_t* printer, const std::string& message, DWORD rc);

// A list of subnet addresses from a form field: separated by commas, blanks
// or line ends; false with the bad entry in `bad` when one is no IPv4 address.
bool parseSubnets(const std::string& text, std::vector<std::string>& out, std::string& bad);

}  // namespace qul::printerapp
