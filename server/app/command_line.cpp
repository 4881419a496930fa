/*
 * Turns the server's command line into ModeFlags and then a ServerMode. optionText drops
 * everything before the first dash, and splitOptionTokens breaks the rest into tokens.
 * parseOptions matches the tokens without regard to case, and selectMode resolves the flags by a
 * fixed priority.
 */
#include "server/app/command_line.h"

#include <strings.h>

namespace qul::app {

const char* const kUsageCaption = "qnmocfg - Usage";
const char* const kUsageText =
    "Usage: qnmotarnsrvnt [-u] [-unregserver] [-i] [-regserver] [-regversion] [-unregversion] [-h] [-?]\n\n"
    "-u - Completely unrgisters the TARN system\n"
    "-unregserver - Unregisters the TARN server components and performs registry cleanup\n"
    "-i - Completely installs and registers the TARN system\n"
    "-regserver - Registers the TARN server and components\n"
    "-regversion - Registers this version of the TARN system\n"
    "-unregversion - Unregisters this version of the TARN system\n"
    "-h,-? - This usage message";

std::string optionText(std::string_view commandLine) {
  const size_t dash = commandLine.find('-');
  // Returning " " rather than an empty string still gives no tokens once the text is split.
  if (dash == std::string_view::npos) return " ";
  return std::string(commandLine.substr(dash));
}

std::vector<std::string> splitOptionTokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    // Only the space character separates tokens, and runs of spaces are skipped.
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end;
    // A quoted token is the text between its quotes, so "-u x" followed by -v gives the token -u
    // x. An unclosed quote runs to the end, and pos = end + 1 then ends the loop.
    if (text[pos] == '"') {
      end = text.find('"', pos + 1);
      if (end == std::string_view::npos) end = text.size();
      tokens.emplace_back(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else {
      // An unquoted token stops at the next space, so any quote inside it stays part of the token.
      end = text.find(' ', pos);
      if (end == std::string_view::npos) end = text.size();
      tokens.emplace_back(text.substr(pos, end - pos));
      pos = end;
    }
  }
  return tokens;
}

ModeFlags parseOptions(std::string_view commandLine) {
  ModeFlags flags;
  struct Option {
    const char* token;
    bool ModeFlags::*flag;
  };
  // Matching is exact apart from case, so -ix or -regserverx sets nothing.
  static constexpr Option kOptions[] = {
      {"-v", &ModeFlags::verbose},           {"-regserver", &ModeFlags::regserver},
      {"-i", &ModeFlags::install},           {"-regversion", &ModeFlags::regversion},
      {"-unregserver", &ModeFlags::unregserver}, {"-u", &ModeFlags::uninstall},
      {"-unregversion", &ModeFlags::unregversion},
  };
  for (const std::string& token : splitOptionTokens(optionText(commandLine))) {
    // -h and -? are counted once per occurrence and skip the flag table.
    if (strcasecmp(token.c_str(), "-h") == 0 || strcasecmp(token.c_str(), "-?") == 0) {
      ++flags.usageRequests;
      continue;
    }
    for (const Option& option : kOptions) {
      // The loop has no break, but the table tokens are all different, so at most one flag
      // matches.
      if (strcasecmp(token.c_str(), option.token) == 0) flags.*(option.flag) = true;
    }
  }
  return flags;
}

ServerMode selectMode(const ModeFlags& f) {
  // The order of checks is the priority: -regserver -i selects kRegServer, and -verbose plays no
  // part in the choice.
  if (f.regserver) return ServerMode::kRegServer;
  if (f.install) return ServerMode::kInstall;
  if (f.unregserver) return ServerMode::kUnregServer;
  if (f.uninstall) return ServerMode::kUninstall;
  if (f.regversion) return ServerMode::kRegVersion;
  if (f.unregversion) return ServerMode::kUnregVersion;
  return ServerMode::kRunServer;
}

}  // namespace qul::app
