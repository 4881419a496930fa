// qnmouisrv: the server program with a stand-in for the network device class,
// for the window tests: every persisted adapter record ("class=TarnDevice;
// ip=...;macAddr=...;port=...;handle=...;ModelNumber=...;") becomes an adapter
// that answers at once, takes new addresses and answers pings.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "server/app/com_registrar.h"
#include "server/app/server_objects.h"
#include "server/app/tarnsrv_main.h"
#include "server/devices/device.h"

namespace {

using namespace qul;

// A device whose every operation succeeds at once, built from one persisted record. recordText
// writes the same key=value; fields back, plus a fixed model name, so a saved adapter is read back
// the same.
class StandInAdapter final : public InvalidDevice {
 public:
  static std::shared_ptr<Device> fromRecord(const std::string& record) {
    auto d = std::make_shared<StandInAdapter>();
    std::string handle, model;
    settings::recordValue(record, "port", &d->name_);
    settings::recordValue(record, "macAddr", &d->mac_);
    settings::recordValue(record, "ip", &d->address_);
    settings::recordValue(record, "handle", &handle);
    settings::recordValue(record, "ModelNumber", &model);
    // Base 0 lets strtoul take decimal, 0x hex or leading-0 octal; empty or non-numeric text gives
    // 0.
    d->handle_ = static_cast<DWORD>(std::strtoul(handle.c_str(), nullptr, 0));
    d->model_ = static_cast<DWORD>(std::strtoul(model.c_str(), nullptr, 0));
    return d;
  }
  std::string describe() const override { return "adapter " + name_; }
  DWORD portHandle() const override { return handle_; }
  void setPortHandle(DWORD h) override { handle_ = h; }
  std::string portName() const override { return name_; }
  void setPortName(const std::string& n) override { name_ = n; }
  std::string addressText() const override {
    std::lock_guard<std::mutex> g(lock_);
    return address_;
  }
  std::string macText() const override { return mac_; }
  // Any address is accepted and 0 is returned; the first argument is ignored.
  DWORD setIPAddress(const std::string&, const std::string& address) override {
    std::lock_guard<std::mutex> g(lock_);
    address_ = address;
    return 0;
  }
  DWORD pingAdapter(DWORD) override { return 0; }
  std::string recordText() const override {
    std::lock_guard<std::mutex> g(lock_);
    // Holding the lock keeps the address consistent with the record being built from it.
    return "class=TarnDevice;ip=" + address_ + ";macAddr=" + mac_ + ";port=" + name_ + ";handle=" +
           std::to_string(handle_) + ";ModelNumber=" + std::to_string(model_) + ";ModelName=Quillon_K31;";
  }
  std::string getClassName() const override { return "TarnDevice"; }
  std::string modelName() const override { return "Quillon_K31"; }
  DWORD modelNumber() const override { return model_; }

 private:
  // Guards address_, the field setIPAddress changes while other calls may read it.
  mutable std::mutex lock_;   // the address
  DWORD handle_ = 0;
  std::string name_;
  std::string mac_;
  std::string address_;
  DWORD model_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Registered before the server starts, so records of class TarnDevice are turned into adapters
  // by fromRecord.
  ServerObjects::instance().deviceClasses().registerClass("TarnDevice", &StandInAdapter::fromRecord);
  ComRegistrar registrar;
  // The server gets this program's own path and its arguments rejoined into one Windows-style
  // command line.
  return tarnsrvMain(GetModuleFileName(nullptr), ArgvToCommandLine(arguments), registrar);
}
