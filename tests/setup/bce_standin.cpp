// A stand-in for the communication library: it records the calls it gets
// in the host root's c/bce-calls.txt. Built twice: complete, and without
// BceUnregisterApp. QULBCE_HANDLE sets the handle BceRegisterApp returns.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#define BCE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const std::string& line) {
  const char* root = std::getenv("QUL_ROOT");
  std::ofstream(std::string(root ? root : ".") + "/c/bce-calls.txt", std::ios::app) << line << "\n";
}

}  // namespace

BCE_EXPORT std::uint32_t BceRegisterApp(std::uint32_t id) {
  record("BceRegisterApp " + std::to_string(id));
  const char* handle = std::getenv("QULBCE_HANDLE");
  return handle ? static_cast<std::uint32_t>(std::strtoul(handle, nullptr, 0)) : 7;
}

BCE_EXPORT std::uint32_t BceUninstallNMS(std::uint32_t handle, std::uint32_t zero, std::uint32_t value) {
  record("BceUninstallNMS " + std::to_string(handle) + " " + std::to_string(zero) + " " + std::to_string(value));
  return 0;
}

#ifndef BCE_WITHOUT_UNREGISTER
BCE_EXPORT std::uint32_t BceUnregisterApp(std::uint32_t handle) {
  record("BceUnregisterApp " + std::to_string(handle));
  return 0;
}
#endif
