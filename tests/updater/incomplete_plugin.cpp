#include <cstdio>

// A UI plug-in that lacks most exports; the updater must not use it.
#include "updater/upd_plugin_api.h"

extern "C" __attribute__((visibility("default"))) int UpdInit(UPDCALLBACK) {
  std::fputs("incomplete plug-in initialised\n", stderr);
  return 1;
}
