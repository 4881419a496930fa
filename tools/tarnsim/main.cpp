// tarnsim: plays network print adapters on UDP for the print server.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/tarnsim/sim_options.h"

// Exit 2 covers bad arguments and refused adapters, exit 1 a simulator that cannot start, and exit
// 0 every normal stop.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarnsim::CommandLine cl;
  std::string error;
  if (!tarnsim::parseCommandLine(args, &cl, &error)) {
    std::fprintf(stderr, "tarnsim: %s\n%s", error.c_str(), tarnsim::kUsage);
    return 2;
  }
  if (cl.help) {
    std::fputs(tarnsim::kUsage, stdout);
    return 0;
  }
  if (cl.adapters.empty()) {
    std::fprintf(stderr, "tarnsim: no adapters given (use --adapter SPEC or a --config FILE with adapter lines)\n%s",
                 tarnsim::kUsage);
    return 2;
  }
  tarnsim::Simulator sim(cl.options);
  // Every adapter is added before start; the first one the simulator refuses ends the run.
  for (const tarnsim::AdapterConfig& a : cl.adapters) {
    if (!sim.addAdapter(a, &error)) {
      std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
      return 2;
    }
    // Discovery keeps only adapters whose status names a printer model: one
    // without it answers, but the print server never lists it.
    if (a.identification.empty()) {
      std::fprintf(stderr,
                   "tarnsim: warning: adapter %s has no model= (or triplets=); the print server's discovery "
                   "will not list it\n",
                   a.address.c_str());
    }
  }
  if (!sim.start(&error)) {
    std::fprintf(stderr, "tarnsim: %s\n", error.c_str());
    return 1;
  }
  // The flush makes the listening line visible at once to a program reading standard output
  // through a pipe.
  std::printf("tarnsim: listening on %s:%u\n", cl.options.bindAddress.c_str(), sim.port());
  std::fflush(stdout);
  // Each input line is one command; its reply is ended with a newline, and quit or the end of
  // input stops the simulator.
  if (cl.interactive) {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string reply;
      bool more = tarnsim::runCommand(sim, line, &reply);
      if (!reply.empty()) std::cout << reply << (reply.back() == '\n' ? "" : "\n") << std::flush;
      if (!more) break;
    }
  } else {
    // SIGINT and SIGTERM are blocked before sigwait so that sigwait takes them instead of them
    // ending the process, and sim.stop still runs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
  }
  sim.stop();
  return 0;
}
