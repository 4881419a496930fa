/*
 * Binds the UI plug-in shared library. load() opens it by name and resolves all eight exports into
 * function pointers; only when every one is found does it call UpdInit with the process-wide
 * callback from pluginCallback(). The forwarding methods do nothing, or return false, while no
 * module is loaded. unload(), which the destructor also runs, calls UpdTerminate before freeing
 * the library. Load failures go to the given log.
 */
#include <cstdio>

#include "platform/library/library.h"
#include "updater/host_services.h"

namespace qul::updater {

namespace {
template <typename Fn>
bool lookUp(HMODULE module, const char* name, Fn* fn, UpdateLog& log) {
  *fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
  if (*fn == nullptr) log.write(std::string("ERROR:  The UI plug-in has no export ") + name);
  return *fn != nullptr;
}
}  // namespace

LibraryPlugin::~LibraryPlugin() { unload(); }

bool LibraryPlugin::load(const std::string& name, UpdateLog& log) {
  module_ = LoadLibrary(name);
  if (!module_) {
    char text[512];
    // %.400s caps the name so the whole message fits the 512-byte buffer.
    std::snprintf(text, sizeof text, "Could not load %.400s  Failed with error # %d", name.c_str(),
                  static_cast<int>(GetLastError()));
    log.write(text);
    return false;
  }
  // Each lookUp runs before the &&, so every missing export is logged, not only the first.
  bool all = lookUp(module_, "UpdInit", &init_, log);
  all = lookUp(module_, "UpdDisplayDialog", &displayDialog_, log) && all;
  all = lookUp(module_, "UpdUpdateProgress", &updateProgress_, log) && all;
  all = lookUp(module_, "UpdTerminateProgress", &terminateProgress_, log) && all;
  all = lookUp(module_, "UpdFilterDllMsg", &filterDllMsg_, log) && all;
  all = lookUp(module_, "UpdTerminate", &terminate_, log) && all;
  all = lookUp(module_, "UpdGetStringSize", &getStringSize_, log) && all;
  all = lookUp(module_, "UpdLoadString", &loadString_, log) && all;
  if (!all) {
    // Not a usable plug-in: released without calling into it.
    terminate_ = nullptr;
    FreeLibrary(module_);
    module_ = nullptr;
    return false;
  }
  // Reached only when all eight pointers are set, which is why the forwarding methods test module_
  // alone.
  init_(pluginCallback());
  return true;
}

void LibraryPlugin::unload() {
  if (!module_) return;
  if (terminate_) terminate_();
  FreeLibrary(module_);
  module_ = nullptr;
}

// Returns false without a module, otherwise true for any nonzero result from the plug-in.
bool LibraryPlugin::displayDialog(int dialog) { return module_ && displayDialog_(dialog) != 0; }

void LibraryPlugin::updateProgress(int percent, const std::string& text, int step, int estimateSeconds) {
  if (module_) updateProgress_(percent, text.c_str(), step, estimateSeconds);
}

void LibraryPlugin::terminateProgress() {
  if (module_) terminateProgress_();
}

void LibraryPlugin::filterDllMsg(UPDMSG* msg) {
  if (module_) filterDllMsg_(msg);
}

}  // namespace qul::updater
