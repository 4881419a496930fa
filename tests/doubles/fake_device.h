// A device for tests of the server core: answers from settable values and
// writes down every operation it is asked for.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/devices/device.h"

namespace qul::doubles {

// Each operation appends a line of text to the call log through note and returns its settable
// result field, or 0 or a fixed code. The log is guarded by its own mutex, so a test can read it
// while server threads call the device.
class FakeDevice : public devices::Device {
 public:
  // The handle and name can later be changed through setPortHandle and setPortName; the model
  // stays fixed.
  FakeDevice(DWORD handle, std::string name, DWORD model = 0x04B80007) : handle_(handle), name_(std::move(name)), model_(model) {}

  // Returns a copy, so the caller can read it while the device keeps recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }

  DWORD openResult = 0;
  DWORD startResult = 0;
  DWORD closeResult = 0;
  // A nonzero value is also returned by write and halves the bytes it reports. Example: length 10
  // with writeResult 5 reports 5 written and returns 5.
  DWORD writeResult = 0;
  DWORD ipResult = 0;
  DWORD modeResult = 0;
  std::vector<BYTE> payload = {1, 2, 3};

  std::string describe() const override { return "fake " + name_; }
  DWORD portHandle() const override { return handle_; }
  void setPortHandle(DWORD h) override { handle_ = h; }
  std::string portName() const override { return name_; }
  void setPortName(const std::string& n) override { name_ = n; }
  void setAddressText(const std::string& a) override { note("setAddressText " + a); }
  std::string addressText() const override { return "127.0.0.9"; }
  // Depends only on the handle's last two decimal digits: handle 7 gives "0010f0aa007" and handle
  // 123 gives "0010f0aa0023".
  std::string macText() const override { return "0010f0aa00" + std::to_string(handle_ % 100); }
  void setMacText(const std::string&) override {}

  DWORD openPort() override { return note("openPort", openResult); }
  DWORD startPrint() override { return note("startPrint", startResult); }
  DWORD closePort() override { return note("closePort", closeResult); }
  DWORD stopPrint() override { return note("stopPrint", 0); }
  DWORD write(const BYTE* data, DWORD length, DWORD* written) override {
    note("write " + std::string(reinterpret_cast<const char*>(data), length));
    if (written) *written = writeResult == 0 ? length : length / 2;
    return writeResult;
  }
  // Example with the default 3-byte payload and size 2: needed 3, ERROR_INSUFFICIENT_BUFFER,
  // nothing copied.
  DWORD getPayload(BYTE* buffer, DWORD size, DWORD* needed) override {
    note("getPayload " + std::to_string(size));
    *needed = static_cast<DWORD>(payload.size());
    if (size < payload.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, payload.data(), payload.size());
    return 0;
  }
  // Records the request length and the caller's capacity, then always answers with an empty reply.
  DWORD exchangeNPAData(const BYTE*, DWORD length, BYTE*, DWORD* replySize) override {
    note("exchangeNPAData " + std::to_string(length) + " " + std::to_string(*replySize));
    *replySize = 0;
    return 0;
  }
  DWORD setIPAddress(const std::string& mac, const std::string& address) override {
    return note("setIPAddress " + mac + " " + address, ipResult);
  }
  // Always fails with ERROR_NOT_SUPPORTED, but the call is still recorded.
  DWORD resetFactoryDefaults(const std::string& mac) override {
    return note("resetFactoryDefaults " + mac, ERROR_NOT_SUPPORTED);
  }
  DWORD pingAdapter(DWORD n) override { return note("pingAdapter " + std::to_string(n), 0); }
  DWORD numericAddress() const override { return 0x7F000009; }
  DWORD broadcast() const override { return 0x7FFFFFFF; }
  DWORD network() const override { return 0x7F000000; }
  std::string recordText() const override {
    // Example: handle 7 and name "Q1" give
    // "class=TarnDevice;macAddr=0010f0aa007;port=Q1;handle=7;".
    return "class=TarnDevice;macAddr=" + macText() + ";port=" + name_ + ";handle=" + std::to_string(handle_) + ";";
  }
  std::string getClassName() const override { return "TarnDevice"; }
  DWORD registerForEvents(DWORD type) override { return note("registerForEvents " + std::to_string(type), 0); }
  DWORD unRegisterForEvents(DWORD type) override { return note("unRegisterForEvents " + std::to_string(type), 0); }
  DWORD setTEOJMode(DWORD i, DWORD t) override {
    return note("setTEOJMode " + std::to_string(i) + " " + std::to_string(t), modeResult);
  }
  DWORD setJobControlMode(DWORD m) override { return note("setJobControlMode " + std::to_string(m), modeResult); }
  DWORD setJobCancelMode(DWORD m) override { return note("setJobCancelMode " + std::to_string(m), modeResult); }
  std::string modelName() const override { return "K31"; }
  DWORD modelNumber() const override { return model_; }
  DWORD flushWriteBehind() override { return note("flushWriteBehind", 0); }
  // Neither isOpen nor writePrintData is recorded.
  bool isOpen() const override { return false; }
  DWORD writePrintData(const BYTE*, DWORD, DWORD*) override { return 0; }

 private:
  // It is const so that const members can record too, which is why the mutex and the log are
  // mutable.
  DWORD note(const std::string& call, DWORD result = 0) const {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(call);
    return result;
  }
  mutable std::mutex m_;
  mutable std::vector<std::string> calls_;
  DWORD handle_;
  std::string name_;
  DWORD model_;
};

}  // namespace qul::doubles
