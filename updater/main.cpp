// drvupdater: brings the installed printer software up to date from the
// update server.   qntrweb /u /l:LANG
#include <clocale>
#include <string>
#include <vector>

#include "updater/host_services.h"
#include "updater/web_update_app.h"

int main(int argc, char** argv) {
  using namespace qul::updater;
  std::setlocale(LC_TIME, "");   // the log's date and time in the user's form
  auto paths = hostUpdaterPaths();
  if (!paths) return 0;   // not a platform the printer software runs on
  RegistrySettingsStore settings;
  ProcessProgramStarter starter;
  WebUpdateApp app(*paths, settings, starter);
  app.startUp();
  setPluginCallbackTarget(&app);
  int exitCode = 0;
  {
    LibraryPlugin plugin;
    if (plugin.load(std::string(kModelPrefix) + "upd.dll", app.log())) {
      exitCode = app.run(std::vector<std::string>(argv + 1, argv + argc), plugin);
      plugin.unload();
    }
  }
  setPluginCallbackTarget(nullptr);
  app.shutDown();
  return exitCode;
}
