#include "updater/command_line.h"

#include "updater/text.h"

namespace qul::updater {

CommandLine parseCommandLine(const std::vector<std::string>& args, UpdateLog& log, const std::string& modelPrefix) {
  CommandLine cl;
  if (args.empty()) {
    log.write("ERROR:  Not enough parameters command line parameters.");
    return cl;
  }
  bool languageSeen = false;
  bool modeSeen = false;
  for (const auto& raw : args) {
    std::string arg = toLower(raw);
    if (arg.rfind("/l:", 0) == 0) {
      if (languageSeen) log.write("WARNING:  Language parameter specified twice!");
      languageSeen = true;
      cl.language = toUpper(arg.substr(3));
    } else if (arg == "/u") {
      if (modeSeen) log.write("WARNING:  Mode specified multiple times.  Selecting last mode specified.");
      modeSeen = true;
      cl.mode = UpdateMode::update;
    } else if (arg.rfind("/ducky:", 0) == 0) {
      // The path keeps its case: this host's file names are case-sensitive.
      if (!log.isOpen()) log.open(raw.substr(7), modelPrefix);
    } else {
      log.write("WARNING:  Unknown parameter");
    }
  }
  if (cl.mode != UpdateMode::update) {
    log.write("ERROR:  Mode not specified.");
  } else if (cl.language.empty()) {
    log.write("ERROR:  Language not specified.");
  } else {
    cl.runnable = true;
  }
  return cl;
}

}  // namespace qul::updater
