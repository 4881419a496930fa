// The updater's command line: drvupdater /u /l:LANG [/ducky:LOGPATH]
#pragma once

#include <string>
#include <vector>

#include "updater/update_log.h"

namespace qul::updater {

enum class UpdateMode { none, update };

struct CommandLine {
  UpdateMode mode = UpdateMode::none;
  std::string language;   // upper-cased
  // Whether the update may run (update mode with a language); the reasons
  // it may not are logged while parsing.
  bool runnable = false;
};

// Parses the arguments (without the program name). Every argument is
// lower-cased before it is examined (the path of "/ducky:" keeps its case).
// "/ducky:<path>" opens the log at <path> when `log` is not open yet;
// `modelPrefix` goes into its header.
CommandLine parseCommandLine(const std::vector<std::string>& args, UpdateLog& log, const std::string& modelPrefix);

// Whether the arguments ask for the usage text ("--help", any case).
bool wantsHelp(const std::vector<std::string>& args);
// The usage text, naming the log file and the download folder of this machine.
std::string usageText(const std::string& program, const std::string& logFile, const std::string& downloadRoot);

}  // namespace qul::updater
