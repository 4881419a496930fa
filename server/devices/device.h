// The operations every port's device offers. The network device implements
// them; the placeholder InvalidDevice answers each with a fixed code so that a
// lookup never yields null. Results are Win32 codes.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul::devices {

class Device {
 public:
  virtual ~Device() = default;

  // Identity.
  virtual std::string describe() const = 0;
  virtual DWORD portHandle() const = 0;
  virtual void setPortHandle(DWORD handle) = 0;
  virtual std::string portName() const = 0;            // the logical port name shown to the spooler
  virtual void setPortName(const std::string& name) = 0;
  virtual void setAddressText(const std::string& address) = 0;
  virtual std::string addressText() const = 0;         // dotted IPv4 address
  virtual std::string macText() const = 0;             // 12 lower-case hex digits
  virtual void setMacText(const std::string& mac) = 0;

  // Connection and printing.
  virtual DWORD openPort() = 0;
  virtual DWORD startPrint() = 0;
  virtual DWORD closePort() = 0;
  virtual DWORD stopPrint() = 0;
  virtual DWORD write(const BYTE* data, DWORD length, DWORD* written) = 0;

  // Maintenance.
  virtual DWORD getPayload(BYTE* buffer, DWORD size, DWORD* needed) = 0;
  virtual DWORD exchangeNPAData(const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) = 0;
  virtual DWORD setIPAddress(const std::string& macText, const std::string& newAddress) = 0;
  virtual DWORD resetFactoryDefaults(const std::string& macText) = 0;
  virtual DWORD pingAdapter(DWORD extraTries) = 0;

  // Addresses, host order.
  virtual DWORD numericAddress() const = 0;
  virtual DWORD broadcast() const = 0;
  virtual DWORD network() const = 0;

  // The record text that persistence stores ("key=value;" items).
  virtual std::string recordText() const = 0;
  virtual std::string getClassName() const = 0;

  // Events and modes.
  virtual DWORD registerForEvents(DWORD eventType) = 0;
  virtual DWORD unRegisterForEvents(DWORD eventType) = 0;
  virtual DWORD setTEOJMode(DWORD interval, DWORD timeout) = 0;
  virtual DWORD setJobControlMode(DWORD mode) = 0;
  virtual DWORD setJobCancelMode(DWORD mode) = 0;

  // The printer behind the adapter.
  virtual std::string modelName() const = 0;
  virtual DWORD modelNumber() const = 0;

  virtual DWORD flushWriteBehind() = 0;
  // The bytes of the current (or last) job the printer acknowledged; false
  // from a device that learns nothing of what the printer took.
  virtual bool deliveredBytes(std::uint64_t* /*bytes*/) const { return false; }
  virtual bool isOpen() const = 0;
  virtual DWORD writePrintData(const BYTE* data, DWORD length, DWORD* written) = 0;
};

// The placeholder for a port handle the store does not know: every operation
// fails with a fixed code, queries answer empty or 0, setters ignore their input.
class InvalidDevice : public Device {
 public:
  std::string describe() const override { return "Invalid device"; }
  DWORD portHandle() const override { return ERROR_INVALID_HANDLE; }
  void setPortHandle(DWORD) override {}
  std::string portName() const override { return {}; }
  void setPortName(const std::string&) override {}
  void setAddressText(const std::string&) override {}
  std::string addressText() const override { return {}; }
  std::string macText() const override { return {}; }
  void setMacText(const std::string&) override {}

  DWORD openPort() override { return ERROR_INVALID_HANDLE; }
  DWORD startPrint() override { return ERROR_INVALID_HANDLE; }
  DWORD closePort() override { return ERROR_INVALID_HANDLE; }
  DWORD stopPrint() override { return ERROR_INVALID_HANDLE; }
  DWORD write(const BYTE*, DWORD, DWORD*) override { return ERROR_INVALID_HANDLE; }

  DWORD getPayload(BYTE*, DWORD, DWORD*) override { return ERROR_NOT_SUPPORTED; }
  DWORD exchangeNPAData(const BYTE*, DWORD, BYTE*, DWORD*) override { return ERROR_NOT_SUPPORTED; }
  DWORD setIPAddress(const std::string&, const std::string&) override { return ERROR_NOT_SUPPORTED; }
  DWORD resetFactoryDefaults(const std::string&) override { return ERROR_NOT_SUPPORTED; }
  DWORD pingAdapter(DWORD) override { return ERROR_NOT_SUPPORTED; }

  DWORD numericAddress() const override { return 0; }
  DWORD broadcast() const override { return 0; }
  DWORD network() const override { return 0; }

  std::string recordText() const override { return "class=InvalidDevice"; }
  std::string getClassName() const override { return "InvalidDevice"; }

  DWORD registerForEvents(DWORD) override { return ERROR_NOT_SUPPORTED; }
  DWORD unRegisterForEvents(DWORD) override { return ERROR_NOT_SUPPORTED; }
  DWORD setTEOJMode(DWORD, DWORD) override { return ERROR_NOT_SUPPORTED; }
  DWORD setJobControlMode(DWORD) override { return ERROR_NOT_SUPPORTED; }
  DWORD setJobCancelMode(DWORD) override { return ERROR_NOT_SUPPORTED; }

  std::string modelName() const override { return "ERROR_NOT_SUPPORTED"; }
  DWORD modelNumber() const override { return ERROR_NOT_SUPPORTED; }

  DWORD flushWriteBehind() override { return ERROR_INVALID_HANDLE; }
  bool isOpen() const override { return false; }
  DWORD writePrintData(const BYTE*, DWORD, DWORD*) override { return 0; }
};

}  // namespace qul::devices
