// A shared library that carries its own copy of the logger and settings, as
// the client library and the port monitor do. Its file name gives it the
// installation prefix "qnmx", whatever program loads it.
#include "common/log/logger.h"
#include "common/settings/settings.h"

extern "C" __attribute__((visibility("default"))) const char* probeInstallationPrefix() {
  return qul::settings::installationPrefix().c_str();
}

extern "C" __attribute__((visibility("default"))) qul::DWORD probeLogError(const char* text) {
  return qul::Logger::log("Probe", qul::LOG_ERROR, "%s", text);
}
