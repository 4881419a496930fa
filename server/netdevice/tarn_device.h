// One printer reached through one network adapter. The device owns the
// channel stack to its adapter while the port is open (its channel face is the
// stack's upper neighbour), runs print jobs over it, exchanges NPA commands
// with the printer, reports its printing state and the printer's alerts as
// events, waits for the printer's true end of job, and recovers the channel
// when the adapter stops answering.
//
// The device is made of parts, each with its own state and lock: who it is
// (DeviceIdentity), its print job's state and modes (PrintJobState, where a
// state and its previous value change together), the NPA exchange with the
// queues the receive thread fills (NpaExchange, with the NPA lock), the
// recovery thread (ChannelRecovery) and, for one run, an address change
// (AddressChange). The device itself keeps the connection (open count and
// stack under the open lock) and the write-behind buffer (buffer lock).
//
// Threads: callers (component, print sessions, the write-behind thread, the
// recovery thread) enter through the operations; the stack's receive thread
// enters through acceptData and acceptVisitor; the keep-alive ticker starts
// the recovery. Locks, outermost first: NPA lock, open lock; the buffer lock
// guards the write-behind buffer; the identity, job, payload and reply locks
// are innermost and never held across a call out of their part.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "server/devices/device.h"
#include "server/netdevice/channel_recovery.h"
#include "server/netdevice/device_identity.h"
#include "server/netdevice/npa_exchange.h"
#include "server/netdevice/print_job_state.h"
#include "server/netdevice/tarn_device_services.h"
#include "server/transport/channel.h"
#include "server/transport/npa_translator.h"
#include "server/transport/signal_event.h"
#include "server/transport/tarn_visitor.h"

namespace qul::netdevice {

class MWOComponent;

// Printing state codes (the value of a state-change event).
constexpr DWORD PRINTING_AND_OKAY = 0;
constexpr DWORD PRINTING_AND_ERROR = 1;
constexpr DWORD NOTPRINTING_AND_OKAY = 2;
constexpr DWORD NOTPRINTING_AND_ERROR = 3;

// Job cancel and job control modes.
constexpr DWORD eAutoSynchronize = 0;
constexpr DWORD eHideErrorsFromPrinter = 1;

// The job's closing command in the print data.
constexpr std::array<BYTE, 8> kEojMarker = {0x1B, 0x2A, 0x82, 0x00, 0x00, 0x00, 0x00, 0xAC};
// True when the last data bytes close the job: the marker itself, or bytes
// 0, 1, 3 and 4 equal to 00 06 05 01.
bool endsJob(const std::array<BYTE, 8>& lastBytes);

class AddressChange;

class TarnDevice final : public devices::Device, public transport::Channel, public transport::ChannelLossHandler {
 public:
  static constexpr DWORD kStatePrinting = PrintJobState::kStatePrinting;
  static constexpr DWORD kStateIdle = PrintJobState::kStateIdle;
  using PrintPhase = PrintJobState::PrintPhase;
  static constexpr DWORD kJobStarted = PrintJobState::kJobStarted;
  static constexpr DWORD kDataWritten = PrintJobState::kDataWritten;
  static constexpr DWORD kEnding = PrintJobState::kEnding;
  static constexpr DWORD kIdlePhase = PrintJobState::kIdlePhase;

  explicit TarnDevice(std::shared_ptr<TarnDeviceServices> services);
  // From a record text; a record of another class leaves the device empty.
  TarnDevice(const std::string& record, std::shared_ptr<TarnDeviceServices> services);
  ~TarnDevice() override;

  // ---- identity -----------------------------------------------------------
  std::string describe() const override { return identity_.describe(); }
  DWORD portHandle() const override { return identity_.portHandle(); }
  void setPortHandle(DWORD handle) override;
  std::string portName() const override { return identity_.portName(); }
  void setPortName(const std::string& name) override { identity_.setPortName(name); }
  void setAddressText(const std::string& address) override { identity_.setAddressText(address); }
  std::string addressText() const override { return identity_.addressText(); }
  std::string macText() const override { return identity_.macText(); }
  void setMacText(const std::string& mac) override { identity_.setMacText(mac); }
  DWORD numericAddress() const override { return identity_.numericAddress(); }
  DWORD broadcast() const override { return identity_.broadcast(); }
  DWORD network() const override { return identity_.network(); }
  void setNumericAddress(DWORD address) { identity_.setNumericAddress(address); }
  void setBroadcast(DWORD address) { identity_.setBroadcast(address); }
  void setNetwork(DWORD address) { identity_.setNetwork(address); }
  std::string nickname() const { return identity_.nickname(); }
  void setNickname(const std::string& nickname) { identity_.setNickname(nickname); }
  std::string modelName() const override { return identity_.modelName(); }
  DWORD modelNumber() const override { return identity_.modelNumber(); }
  void setModel(DWORD number, const std::string& name) { identity_.setModel(number, name); }
  std::string recordText() const override;
  std::string getClassName() const override { return "TarnDevice"; }

  // ---- connection and printing -------------------------------------------
  DWORD openPort() override;
  DWORD closePort() override;
  DWORD startPrint() override;
  DWORD write(const BYTE* data, DWORD length, DWORD* written) override;
  DWORD writePrintData(const BYTE* data, DWORD length, DWORD* written) override;
  DWORD stopPrint() override;
  DWORD sendAndReceiveNpa(transport::NpaCommand& command);
  DWORD getPayload(BYTE* buffer, DWORD size, DWORD* needed) override;
  bool isOpen() const override { return openCount_.load() > 0; }
  DWORD openCount() const { return openCount_.load(); }
  bool hasChannel() const;

  // ---- status, alerts and end of job -------------------------------------
  void notifyStateChange();
  void ProcessAlert(const transport::Packet& packet);
  DWORD registerForEvents(DWORD eventType) override;
  DWORD unRegisterForEvents(DWORD eventType) override;
  DWORD setTEOJMode(DWORD interval, DWORD timeout) override;
  DWORD setJobControlMode(DWORD mode) override;
  DWORD setJobCancelMode(DWORD mode) override;
  DWORD performJobCancellation();
  DWORD exchangeNPAData(const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) override;
  DWORD pingAdapter(DWORD extraTries) override;
  DWORD setIPAddress(const std::string& macText, const std::string& newAddress) override;
  DWORD resetFactoryDefaults(const std::string&) override { return ERROR_NOT_SUPPORTED; }
  DWORD flushWriteBehind() override;

  // ---- channel face (called by the stack) ---------------------------------
  DWORD open() override { return openPort(); }
  DWORD close() override { return closePort(); }
  DWORD acceptVisitor(transport::TarnVisitor* visitor) override;
  void acceptData(transport::Packet& packet) override;
  // Starts the recovery thread (one at a time) after the adapter stopped answering.
  void startRecovery() override;

  // ---- what the write-behind buffer and tests look at ---------------------
  DWORD state() const { return job_.state(); }
  DWORD printPhase() const { return job_.phase(); }
  bool printerError() const { return job_.printerError(); }
  WORD jobId() const { return job_.jobId(); }
  // Bytes of the current (or last) job the printer acknowledged.
  std::uint64_t acknowledgedBytes() const { return job_.acknowledged(); }
  bool deliveredBytes(std::uint64_t* bytes) const override {
    *bytes = acknowledgedBytes();
    return true;
  }
  std::array<BYTE, 8> lastDataBytes() const { return job_.lastDataBytes(); }
  // Copies the last min(8, n) bytes of `data` into the front of the last data bytes.
  void keepLastDataBytes(const BYTE* data, DWORD n) { job_.keepLastDataBytes(data, n); }
  // True from the start of a recovery until its channel is open again.
  bool channelLost() const { return recovery_.lost(); }
  bool recovering() const { return recovery_.running(); }
  const TarnDeviceServices& services() const { return *services_; }
  std::size_t queuedReplies() { return npa_.queuedReplies(); }
  std::size_t queuedPayloads() { return npa_.queuedPayloads(); }

 private:
  friend class AddressChange;
  using Stack = std::shared_ptr<transport::NpaTransportChannel>;

  Stack channel() const;
  Stack buildStack(const std::string& address, bool attach);
  DWORD openStack(Stack& stack);
  void destroyChannel();
  void destroyWriteBehind();
  bool requestStatus(DWORD extraTries, DWORD timeoutMs, std::unique_ptr<transport::Packet>* payload);
  bool rediscover();
  DWORD sendEndJob();
  DWORD refuseLostJob(DWORD* written);
  DWORD endLostJob();
  void simulateTEOJ();
  void waitTrueEndOfJob();
  void recoverConnection();
  void postEvent(const events::Event& event);
  void parseRecord(const std::string& record);

  std::shared_ptr<TarnDeviceServices> services_;
  DeviceIdentity identity_;                 // who the device is (own lock)
  PrintJobState job_;                       // the print job's state and modes (own lock)
  NpaExchange npa_;                         // NPA lock, reply and payload queues

  // Connection.
  mutable std::recursive_mutex openLock_;   // open count, channel replacement
  mutable std::mutex channelLock_;          // the channel pointer, for readers
  Stack channel_;
  std::atomic<DWORD> openCount_{0};

  // The write-behind buffer, and with it the write path.
  std::recursive_mutex bufferLock_;
  std::unique_ptr<MWOComponent> writeBehind_;

  ChannelRecovery recovery_;                // the recovery thread of a lost channel
};

}  // namespace qul::netdevice
