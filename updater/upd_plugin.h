// The UI plug-in as drvupdater sees it, and the callback that reaches back.
#pragma once

#include <string>

#include "updater/upd_plugin_api.h"

namespace qul::updater {

// Whoever handles the plug-in's callback (the application).
class PluginCallbackTarget {
 public:
  virtual ~PluginCallbackTarget() = default;
  virtual void onPluginCallback(int code, const UPDPROXYINFO* info) = 0;
};

class UpdPlugin {
 public:
  virtual ~UpdPlugin() = default;
  virtual bool displayDialog(int dialog) = 0;
  virtual void updateProgress(int percent, const std::string& text, int step, int estimateSeconds) = 0;
  virtual void terminateProgress() = 0;
  virtual void filterDllMsg(UPDMSG* msg) = 0;
};

// The C callback handed to UpdInit. The plug-in interface carries no context,
// so the target is process-wide: one plug-in, one application per process.
UPDCALLBACK pluginCallback();
void setPluginCallbackTarget(PluginCallbackTarget* target);

}  // namespace qul::updater
