/*
 * Turns the updater's argument list into a CommandLine, logging each problem to the UpdateLog as
 * it is found; arguments are matched after lower-casing, a later "/l:" replaces an earlier one,
 * and runnable is set only when update mode and a non-empty language are both present at the end.
 * wantsHelp and usageText serve the separate --help path.
 */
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
    // rfind at position 0 is a prefix test; the language is whatever follows "/l:", upper-cased,
    // so "/L:fra" gives "FRA".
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
  // Mode is checked first, so a list with neither reports only the missing mode; a language given
  // without /u is still kept in the result.
  if (cl.mode != UpdateMode::update) {
    log.write("ERROR:  Mode not specified.");
  } else if (cl.language.empty()) {
    log.write("ERROR:  Language not specified.");
  } else {
    cl.runnable = true;
  }
  return cl;
}

bool wantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Only the whole argument counts, so "-h" or "--help=x" do not ask for help.
    if (equalsNoCase(a, "--help")) return true;
  }
  return false;
}

std::string usageText(const std::string& program, const std::string& logFile, const std::string& downloadRoot) {
  return "Usage: " + program + " /u /l:LANGUAGE [/ducky:LOGFILE]\n" +
         "       " + program + " --help\n"
         "\n"
         "Brings the installed printer software up to date from the update server: reads\n"
         "the installed version file, downloads the server's version file, downloads the\n"
         "changed files with their checksums checked, and starts their signed installer.\n"
         "\n"
         "  /u               update mode (required)\n"
         "  /l:LANGUAGE      the language of the files to fetch, e.g. /l:FRA (required)\n"
         "  /ducky:LOGFILE   write the log to LOGFILE when the usual log cannot be opened\n"
         "  --help           show this text and do nothing else\n"
         "\n"
         "Settings: HKEY_LOCAL_MACHINE\\SOFTWARE\\quillon\\DAVidiZo (see them with qreg).\n"
         "Log: " + logFile + "\n" +
         "Downloads: " + downloadRoot + "\n" +
         "\n"
         "Exit status: 1 when the update ran to its end (the installer was started, or the\n"
         "user cancelled after the download); 0 otherwise: nothing to update, a failure,\n"
         "a cancel, a bad command line, or --help.\n";
}

}  // namespace qul::updater
