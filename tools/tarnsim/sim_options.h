// The simulator's command line, configuration file and control commands.
#pragma once

#include <string>
#include <vector>

#include "tools/tarnsim/simulator.h"

namespace tarnsim {

struct CommandLine {
  Simulator::Options options;
  std::vector<AdapterConfig> adapters;
  bool help = false;
  bool interactive = true;   // read control commands from standard input
};

extern const char* const kUsage;

// Parses the arguments (without the program name); false with `error` set on bad input.
bool parseCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error);
// Parses one adapter description: comma separated key=value items.
bool parseAdapter(const std::string& spec, AdapterConfig* out, std::string* error);
// Reads a configuration file: one adapter description per line, '#' starts a comment.
bool readConfig(const std::string& path, std::vector<AdapterConfig>* out, std::string* error);
// Runs one control command against a running simulator; the reply goes to `reply`.
// Returns false for "quit".
bool runCommand(Simulator& sim, const std::string& line, std::string* reply);

}  // namespace tarnsim
