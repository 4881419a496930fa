/*
 * Picks a device builder by the "class" value in a persisted record; an unregistered class is
 * logged and builds nothing.
 */
#include "server/devices/device_factory.h"

#include "common/log/logger.h"
#include "common/settings/settings.h"

namespace qul::devices {

// A second registration under the same name replaces the first.
void DeviceClassTable::registerClass(const std::string& className, Builder builder) {
  builders_[className] = std::move(builder);
}

std::shared_ptr<Device> DeviceClassTable::createFromRecord(const std::string& record) {
  std::string className;
  settings::recordValue(record, "class", &className);
  auto it = builders_.find(className);
  // The caller receives null, not a placeholder.
  if (it == builders_.end()) {
    Logger::log("TarnDevice", LOG_ERROR, "Error in the constructor, getClassName() returned %s", className.c_str());
    return nullptr;
  }
  return it->second(record);
}

}  // namespace qul::devices
