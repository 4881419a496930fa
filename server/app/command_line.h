// The server's options. Only the part of the command line from its first "-"
// counts; tokens are split at blanks (a token that starts with a double quote
// runs to the next one), compared without regard to case, and unknown tokens
// are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qul::app {

struct ModeFlags {
  bool verbose = false;       // -v
  bool regserver = false;     // -regserver
  bool install = false;       // -i
  bool regversion = false;    // -regversion
  bool unregserver = false;   // -unregserver
  bool uninstall = false;     // -u
  bool unregversion = false;  // -unregversion
  int usageRequests = 0;      // one per -h or -?
};

enum class ServerMode { kRegServer, kInstall, kUnregServer, kUninstall, kRegVersion, kUnregVersion, kRunServer };

// The text from the first "-" onwards, or " " when there is none.
std::string optionText(std::string_view commandLine);
std::vector<std::string> splitOptionTokens(std::string_view text);
ModeFlags parseOptions(std::string_view commandLine);
// The first mode set, in the order regserver, install, unregserver,
// uninstall, regversion, unregversion; the server run when none is.
ServerMode selectMode(const ModeFlags& flags);

extern const char* const kUsageCaption;
extern const char* const kUsageText;

}  // namespace qul::app
