// The host services of the program: settings in the registry, the installer
// started as a process, the UI plug-in loaded as a library, and the paths of
// the running platform.
#pragma once

#include <optional>
#include <string>

#include "platform/base/win32.h"
#include "updater/installer.h"
#include "updater/upd_plugin.h"
#include "updater/update_log.h"
#include "updater/update_settings.h"
#include "updater/web_update_app.h"

namespace qul {
struct Module;
}

namespace qul::updater {

// The settings key of HKEY_LOCAL_MACHINE.
class RegistrySettingsStore : public SettingsStore {
 public:
  DWORD readString(const std::string& name, std::string* value) override;
  DWORD readDword(const std::string& name, DWORD* value) override;
  bool writeString(const std::string& name, const std::string& value) override;
  std::string location() const override;
};

// CreateProcess without waiting.
class ProcessProgramStarter : public ProgramStarter {
 public:
  std::vector<std::string> splitCommandLine(const std::string& commandLine) override;
  bool start(const std::filesystem::path& program, const std::string& commandLine,
             const std::filesystem::path& currentDirectory, DWORD* error) override;
};

// The plug-in library with its eight exports.
class LibraryPlugin : public UpdPlugin {
 public:
  ~LibraryPlugin() override;
  // Loads `name` and calls UpdInit with the callback; false (logged) when the
  // library or one of its exports is missing.
  bool load(const std::string& name, UpdateLog& log);
  // Calls UpdTerminate and frees the library.
  void unload();

  bool displayDialog(int dialog) override;
  void updateProgress(int percent, const std::string& text, int step, int estimateSeconds) override;
  void terminateProgress() override;
  void filterDllMsg(UPDMSG* msg) override;

 private:
  Module* module_ = nullptr;
  PFN_UpdInit init_ = nullptr;
  PFN_UpdDisplayDialog displayDialog_ = nullptr;
  PFN_UpdUpdateProgress updateProgress_ = nullptr;
  PFN_UpdTerminateProgress terminateProgress_ = nullptr;
  PFN_UpdFilterDllMsg filterDllMsg_ = nullptr;
  PFN_UpdTerminate terminate_ = nullptr;
  PFN_UpdGetStringSize getStringSize_ = nullptr;
  PFN_UpdLoadString loadString_ = nullptr;
};

// The paths for the running platform: the installed version file lies in the
// system directory (Windows 9x) or the printer driver directory (NT 3.x/4.0:
// "spool/drivers/w32x86/2", NT 5.x: ".../3"; other NT versions: the system
// directory itself). Nothing for any other platform.
std::optional<UpdaterPaths> hostUpdaterPaths();

}  // namespace qul::updater
