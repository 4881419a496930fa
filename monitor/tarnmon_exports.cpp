// The monitor library's one export: the spooler calls it once after loading
// the library and from then on uses the port functions of the table it fills.
#include "monitor/port_monitor.h"

extern "C" __attribute__((visibility("default"))) qul::BOOL InitializeMonitorEx(char* registryRoot,
                                                                                 qul::MONITOR* monitor) {
  return qul::tarnmon::initializeMonitorEx(registryRoot, monitor);
}
