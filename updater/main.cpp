// drvupdater: brings the installed printer software up to date from the
// update server.   qntrweb /u /l:LANG      (qntrweb --help for the usage)
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/host_services.h"
#include "updater/web_update_app.h"

int main(int argc, char** argv) {
  using namespace qul::updater;
  std::setlocale(LC_TIME, "");   // the log's date and time in the user's form
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = std::filesystem::path(argc > 0 ? argv[0] : "qntrweb").filename().string();
  auto paths = hostUpdaterPaths();
  const std::string usage = paths ? usageText(program, paths->logFile.string(), paths->downloadRoot.string())
                                  : usageText(program, "<temp>/QNTRweb.log", "<temp>/QNTR~tmp");
  if (wantsHelp(args)) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  if (!paths) {
    std::fprintf(stderr, "%s: the printer software does not run on this platform; nothing to do\n", program.c_str());
    return 0;
  }
  RegistrySettingsStore settings;
  ProcessProgramStarter starter;
  WebUpdateApp app(*paths, settings, starter);
  app.startUp();
  setPluginCallbackTarget(&app);
  int exitCode = 0;
  bool pluginLoaded = false;
  {
    LibraryPlugin plugin;
    if (plugin.load(std::string(kModelPrefix) + "upd.dll", app.log())) {
      pluginLoaded = true;
      exitCode = app.run(args, plugin);
      plugin.unload();
    }
  }
  setPluginCallbackTarget(nullptr);
  // A command line that asks for no update is logged as the program always
  // did; the person who typed it is told too (the exit code stays 0: not updated).
  if (pluginLoaded ? !app.commandLineRunnable() : args.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(),
                 args.empty() ? "no command line given" : "the command line needs /u and /l:LANGUAGE", usage.c_str());
  } else if (!pluginLoaded) {
    std::fprintf(stderr, "%s: the update could not run: its UI plug-in %supd could not be loaded (see %s)\n",
                 program.c_str(), kModelPrefix, paths->logFile.c_str());
  } else if (exitCode == 0 && !app.failure().empty() && !app.failureShown()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), app.failureMessage().c_str());
  }
  app.shutDown();
  return exitCode;
}
