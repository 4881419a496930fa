/*
 * Builds the device services the server uses by default from local settings. Event posting and
 * adapter discovery are left unset here.
 */
#include "server/netdevice/tarn_device_services.h"

#include "common/settings/settings.h"
#include "platform/process/process.h"

namespace qul::netdevice {

namespace {
constexpr const char* kDefaultFactoryAddress = "192.0.0.192";
}

std::string factoryAddressSetting() {
  return settings::readStringDefault("Net", "FactoryAddress", kDefaultFactoryAddress, settings::SCOPE_LOCAL);
}

std::shared_ptr<TarnDeviceServices> defaultDeviceServices() {
  auto services = std::make_shared<TarnDeviceServices>();
  // Write-behind is wanted only on a Windows 9x platform with "MWO\\Enabled" nonzero (1 when
  // missing), read anew on each call.
  services->writeBehindWanted = [] {
    return isWindows9x() && settings::readDwordDefault("MWO", "Enabled", 1, settings::SCOPE_LOCAL) != 0;
  };
  services->factoryAddress = [] { return factoryAddressSetting(); };
  return services;
}

}  // namespace qul::netdevice
