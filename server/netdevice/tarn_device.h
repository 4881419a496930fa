// One printer reached through one network adapter. The device owns the
// channel stack to its adapter while the port is open (its channel face is the
// stack's upper neighbour), runs print jobs over it, exchanges NPA commands
// with the printer, reports its printing state and the printer's alerts as
// events, waits for the printer's true end of job, and recovers the channel
// when the adapter stops answering.
//
// Threads: callers (component, print sessions, the write-behind thread, the
// recovery thread) enter through the operations; the stack's receive thread
// enters through acceptData and acceptVisitor; the keep-alive ticker starts
// the recovery. Locks, outermost first: NPA lock, open lock; the buffer lock
// guards the write-behind buffer; the payload and reply locks guard the two
// queues the receive thread fills.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/devices/device.h"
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

class TarnDevice final : public Device, public transport::Channel, public transport::ChannelLossHandler {
 public:
  static constexpr DWORD kStatePrinting = 1;
  static constexpr DWORD kStateIdle = 3;
  enum PrintPhase : DWORD { kJobStarted = 0, kDataWritten = 1, kEnding = 2, kIdlePhase = 3 };

  explicit TarnDevice(std::shared_ptr<TarnDeviceServices> services);
  // From a record text; a record of another class leaves the device empty.
  TarnDevice(const std::string& record, std::shared_ptr<TarnDeviceServices> services);
  ~TarnDevice() override;

  // ---- identity -----------------------------------------------------------
  std::string describe() const override;
  DWORD portHandle() const override;
  void setPortHandle(DWORD handle) override;
  std::string portName() const override;
  void setPortName(const std::string& name) override;
  void setAddressText(const std::string& address) override;
  std::string addressText() const override;
  std::string macText() const override;
  void setMacText(const std::string& mac) override;
  DWORD numericAddress() const override;
  DWORD broadcast() const override;
  DWORD network() const override;
  void setNumericAddress(DWORD address);
  void setBroadcast(DWORD address);
  void setNetwork(DWORD address);
  std::string nickname() const;
  void setNickname(const std::string& nickname);
  std::string modelName() const override;
  DWORD modelNumber() const override;
  void setModel(DWORD number, const std::string& name);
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
  DWORD state() const { return state_.load(); }
  DWORD printPhase() const { return phase_.load(); }
  bool printerError() const { return printerError_.load(); }
  WORD jobId() const { return jobId_.load(); }
  std::array<BYTE, 8> lastDataBytes() const;
  // Copies the last min(8, n) bytes of `data` into the front of the last data bytes.
  void keepLastDataBytes(const BYTE* data, DWORD n);
  // True from the start of a recovery until its channel is open again.
  bool channelLost() const { return channelLost_.load(); }
  bool recovering() const { return recoveryRunning_.load(); }
  const TarnDeviceServices& services() const { return *services_; }
  std::size_t queuedReplies();
  std::size_t queuedPayloads();

 private:
  using Stack = std::shared_ptr<transport::NpaTransportChannel>;

  Stack channel() const;
  Stack buildStack(const std::string& address, bool attach);
  DWORD openStack(Stack& stack);
  void destroyChannel();
  void setState(DWORD state);
  void setPrinterError(bool error);
  void destroyWriteBehind();
  void drainStaleReplies();
  std::unique_ptr<transport::Packet> receiveNonPayloadAsync(const std::vector<BYTE>& request);
  std::unique_ptr<transport::Packet> takeStatusPayload(DWORD timeoutMs);
  bool requestStatus(DWORD extraTries, DWORD timeoutMs, std::unique_ptr<transport::Packet>* payload);
  bool rediscover();
  void simulateTEOJ();
  void waitTrueEndOfJob();
  void recoverConnection();
  void postEvent(const Event& event);
  void parseRecord(const std::string& record);

  std::shared_ptr<TarnDeviceServices> services_;

  // Identity, guarded by identityLock_.
  mutable std::mutex identityLock_;
  std::string portName_;
  std::string addressText_;
  std::string macText_;
  std::string nickname_;
  std::string modelName_;
  std::atomic<DWORD> portHandle_{0};
  std::atomic<DWORD> address_{0};
  std::atomic<DWORD> modelNumber_{0};
  std::atomic<DWORD> network_{0};
  std::atomic<DWORD> broadcast_{0};

  // Connection.
  mutable std::recursive_mutex openLock_;   // open count, channel replacement
  mutable std::mutex channelLock_;          // the channel pointer, for readers
  Stack channel_;
  std::atomic<DWORD> openCount_{0};

  // Print job.
  std::atomic<DWORD> state_{kStateIdle};
  std::atomic<DWORD> previousState_{kStateIdle};
  std::atomic<DWORD> phase_{kIdlePhase};
  std::atomic<WORD> jobId_{0};
  mutable std::mutex lastDataLock_;
  std::array<BYTE, 8> lastData_{};
  std::recursive_mutex bufferLock_;         // the write-behind buffer and the write path
  std::unique_ptr<MWOComponent> writeBehind_;

  // Errors and modes.
  std::atomic<bool> printerError_{false};
  std::atomic<bool> previousPrinterError_{false};
  std::atomic<bool> reportWriteErrors_{false};
  std::atomic<bool> autoSynchronize_{false};
  std::atomic<bool> resyncAlertSeen_{false};
  std::atomic<DWORD> replyTimeoutMs_;
  std::atomic<DWORD> teojInterval_{0};
  std::atomic<DWORD> teojTimeout_{0};

  // Queues the receive thread fills.
  std::mutex payloadLock_;
  std::deque<std::unique_ptr<transport::Packet>> payloads_;
  transport::SignalEvent payloadSignal_;
  std::mutex replyLock_;
  std::deque<std::unique_ptr<transport::Packet>> replies_;
  DWORD replyCount_ = 0;
  transport::SignalEvent replySignal_;
  std::recursive_mutex npaLock_;            // one NPA exchange at a time

  // Recovery of a lost channel.
  std::mutex recoveryLock_;                 // the recovery thread object
  std::thread recoveryThread_;
  std::atomic<bool> recoveryRunning_{false};
  std::atomic<bool> channelLost_{false};
  std::atomic<bool> destroying_{false};
};

}  // namespace qul::netdevice
