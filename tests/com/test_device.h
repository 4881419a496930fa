// A device class for the cross-process tests: the server program of the
// tests files it next to the real ones. It is built from a persisted record
// ("class=TestDevice;macAddr=...;port=...;handle=...;"), keeps what the
// component tells it, and posts events when asked through the job modes:
// setJobCancelMode(m) posts a notification with state m, setJobControlMode(m)
// posts an alert of type 14 with the four bytes of m.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/devices/device.h"

namespace qul::comtest {

class TestDevice final : public devices::InvalidDevice {
 public:
  static std::shared_ptr<devices::Device> fromRecord(const std::string& record);

  std::string describe() const override { return "TestDevice " + name_; }
  DWORD portHandle() const override { return handle_; }
  void setPortHandle(DWORD h) override { handle_ = h; }
  std::string portName() const override { return name_; }
  void setPortName(const std::string& n) override { name_ = n; }
  std::string addressText() const override;
  std::string macText() const override { return mac_; }

  DWORD openPort() override { return 0; }
  DWORD startPrint() override;
  DWORD closePort() override { return 0; }
  DWORD stopPrint() override { return 0; }
  DWORD write(const BYTE* data, DWORD length, DWORD* written) override;
  DWORD getPayload(BYTE* buffer, DWORD size, DWORD* needed) override;
  DWORD exchangeNPAData(const BYTE* request, DWORD length, BYTE* reply, DWORD* replySize) override;
  DWORD setIPAddress(const std::string& mac, const std::string& address) override;
  DWORD pingAdapter(DWORD) override { return 0; }
  std::string recordText() const override;
  std::string getClassName() const override { return "TestDevice"; }
  DWORD registerForEvents(DWORD) override { return 0; }
  DWORD unRegisterForEvents(DWORD) override { return 0; }
  DWORD setTEOJMode(DWORD interval, DWORD timeout) override;
  DWORD setJobControlMode(DWORD mode) override;
  DWORD setJobCancelMode(DWORD mode) override;
  std::string modelName() const override { return "K31"; }
  DWORD modelNumber() const override { return model_; }
  DWORD flushWriteBehind() override { return 0; }

 private:
  mutable std::mutex lock_;   // the fields below
  DWORD handle_ = 0;
  std::string name_;
  std::string mac_;
  std::string address_ = "127.0.0.1";
  DWORD model_ = 0;
  DWORD jobs_ = 0;
  DWORD bytes_ = 0;
  DWORD teojInterval_ = 0;
  DWORD teojTimeout_ = 0;
};

}  // namespace qul::comtest
