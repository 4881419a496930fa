// Settings of the utility that are not per printer, and opening web pages.
#pragma once

#include <string>

namespace qul {

// The maker's web address, ending in '/': HKEY_LOCAL_MACHINE "SOFTWARE\QUILLON"
// "MakerWebAddress", written with its default when missing.
std::string MakerWebAddress();
constexpr char kDefaultMakerWebAddress[] = "http://www.quillon.example/";

// Opens an http or https address with the desktop's browser; false with the
// reason in `why` when it cannot be started or the address is no web address.
bool OpenWithShell(const std::string& address, std::string* why);

}  // namespace qul
