// Building devices from their persisted record text ("class=...;ip=...;...").
// The network device registers its class here; a record of a class nobody
// registered builds nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/devices/device.h"

namespace qul::devices {

class DeviceFactory {
 public:
  virtual ~DeviceFactory() = default;
  // The device the record describes, or null when its class is unknown here.
  virtual std::shared_ptr<Device> createFromRecord(const std::string& record) = 0;
};

// A factory that picks the builder by the record's "class" value.
class DeviceClassTable : public DeviceFactory {
 public:
  using Builder = std::function<std::shared_ptr<Device>(const std::string& record)>;

  void registerClass(const std::string& className, Builder builder);
  std::shared_ptr<Device> createFromRecord(const std::string& record) override;

 private:
  std::map<std::string, Builder> builders_;   // filled before the server accepts calls
};

}  // namespace qul::devices
