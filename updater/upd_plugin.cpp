#include "updater/upd_plugin.h"

#include <atomic>

namespace qul::updater {

namespace {
// The application that receives the plug-in's callbacks (set while it runs).
std::atomic<PluginCallbackTarget*> gCallbackTarget{nullptr};

int callbackEntry(int code, UPDPROXYINFO* info) {
  if (PluginCallbackTarget* t = gCallbackTarget.load()) t->onPluginCallback(code, info);
  return 0;
}
}  // namespace

UPDCALLBACK pluginCallback() { return &callbackEntry; }
void setPluginCallbackTarget(PluginCallbackTarget* target) { gCallbackTarget.store(target); }

}  // namespace qul::updater
