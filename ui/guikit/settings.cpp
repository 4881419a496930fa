#include "ui/guikit/settings.h"

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "ui/guikit/module.h"

namespace qul {

std::string MakerWebAddress() {
  std::string address;
  if (registry::getString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", "MakerWebAddress", &address) != ERROR_SUCCESS ||
      address.empty()) {
    address = kDefaultMakerWebAddress;
    registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", "MakerWebAddress", address);
  }
  if (address.back() != '/') address += '/';
  return address;
}

bool OpenWithShell(const std::string& address, std::string* why) {
  // Only web addresses are handed on: the setting must not open files or run programs.
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    if (why) *why = address + ": not a web address";
    return false;
  }
  // The address is one argument of the opener; no shell reads it.
  return StartProgram(ArgvToCommandLine({"xdg-open", address}), nullptr, why);
}

}  // namespace qul
