#include "server/netdevice/tarn_device.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "server/netdevice/mwo_component.h"
#include "server/transport/channel_factory.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;

namespace {

constexpr const char* kLog = "TarnDevice";
constexpr DWORD ERROR_DEVICE_IN_USE = 2404;
constexpr DWORD ERROR_CONNECTION_UNAVAIL = 1201;
constexpr DWORD kResponseTimeoutMs = 10000;   // only printed in the reply time-out line
constexpr DWORD kMaxPrintPacket = 4096;
constexpr DWORD kPaddingBlock = 1024;
constexpr DWORD kPaddingLimit = 0x40000;
// The receive thread queues what the adapter sends until a caller takes it;
// an adapter that floods replies nobody asked for must not grow the queues
// without end: the oldest entries give way.
constexpr std::size_t kMaxQueuedReplies = 64;
constexpr std::size_t kMaxQueuedPayloads = 16;
constexpr BYTE kPowerOnResetAlert[8] = {0xA5, 0x00, 0x05, 0x04, 0xFF, 0x01, 0x00, 0x00};

int ph(DWORD handle) { return static_cast<int>(handle); }


DWORD parseDotted(const std::string& text) {
  in_addr a{};
  return ::inet_aton(text.c_str(), &a) != 0 ? ntohl(a.s_addr) : 0;
}

// Record values must not carry the record's own separators: an adapter's
// nickname comes from the network and could otherwise add items of its own.
std::string recordSafe(std::string text) {
  for (char& c : text) {
    if (c == ';' || c == '\n' || c == '\r') c = '_';
  }
  return text;
}

std::string recordItem(const std::string& record, const char* key) {
  std::string value;
  settings::recordValue(record, key, &value);
  return value;
}

}  // namespace

bool endsJob(const std::array<BYTE, 8>& b) {
  if (b == kEojMarker) return true;
  return b[0] == 0x00 && b[1] == 0x06 && b[3] == 0x05 && b[4] == 0x01;
}

// ---- construction ----------------------------------------------------------

TarnDevice::TarnDevice(std::shared_ptr<TarnDeviceServices> services)
    : services_(std::move(services)), replyTimeoutMs_(services_->replyTimeoutMs) {
  payloadSignal_.reset();
  replySignal_.reset();
}

TarnDevice::TarnDevice(const std::string& record, std::shared_ptr<TarnDeviceServices> services)
    : TarnDevice(std::move(services)) {
  parseRecord(record);
}

void TarnDevice::parseRecord(const std::string& record) {
  const std::string className = recordItem(record, "class");
  if (className != getClassName()) {
    Logger::log(kLog, LOG_ERROR, "Error in the constructor, getClassName() returned %s", className.c_str());
    return;
  }
  setAddressText(recordItem(record, "ip"));
  {
    std::lock_guard<std::mutex> g(identityLock_);
    macText_ = recordItem(record, "macAddr");
    nickname_ = recordItem(record, "nickname");
    portName_ = recordItem(record, "port");
    modelName_ = recordItem(record, "ModelName");
  }
  auto number = [&](const char* key) { return static_cast<DWORD>(std::strtoul(recordItem(record, key).c_str(), nullptr, 10)); };
  setPortHandle(static_cast<DWORD>(std::atol(recordItem(record, "handle").c_str())));
  modelNumber_ = static_cast<DWORD>(std::atol(recordItem(record, "ModelNumber").c_str()));
  broadcast_ = number("broadcast");
  network_ = number("network");
  teojInterval_ = static_cast<DWORD>(std::atoi(recordItem(record, "teojInterval").c_str()));
  teojTimeout_ = static_cast<DWORD>(std::atoi(recordItem(record, "teojTimeout").c_str()));
}

TarnDevice::~TarnDevice() {
  destroying_ = true;
  {
    std::lock_guard<std::recursive_mutex> g(openLock_);
    if (openCount_ != 0) {
      Logger::log(kLog, LOG_INFO, "TarnDevice:  ~TarnDevice(), Open Count: %d", static_cast<int>(openCount_.load()));
      openCount_ = 0;
    }
    destroyChannel();
  }
  {
    std::lock_guard<std::mutex> g(recoveryLock_);
    if (recoveryThread_.joinable()) recoveryThread_.join();
  }
  destroyWriteBehind();
  try {
    {
      std::lock_guard<std::mutex> g(payloadLock_);
      payloads_.clear();
    }
    std::lock_guard<std::mutex> g(replyLock_);
    replies_.clear();
    replyCount_ = 0;
  } catch (const std::exception&) {
    Logger::log(kLog, LOG_ERROR, "TarnDevice:Exception in cleaning up containers\n");
  }
}

// ---- identity --------------------------------------------------------------

std::string TarnDevice::describe() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return "ipAddr:" + addressText_ + " nickName:" + nickname_ + "Logical Port Name:" + portName_;
}

DWORD TarnDevice::portHandle() const { return portHandle_.load(); }

void TarnDevice::setPortHandle(DWORD handle) {
  portHandle_ = handle;
  Channel::setHandle(handle);
  if (Stack s = channel()) s->setHandle(handle);
}

std::string TarnDevice::portName() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return portName_;
}

void TarnDevice::setPortName(const std::string& name) {
  std::lock_guard<std::mutex> g(identityLock_);
  portName_ = name;
}

void TarnDevice::setAddressText(const std::string& address) {
  std::lock_guard<std::mutex> g(identityLock_);
  addressText_ = address;
  address_ = parseDotted(address);
}

std::string TarnDevice::addressText() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return addressText_;
}

std::string TarnDevice::macText() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return macText_;
}

void TarnDevice::setMacText(const std::string& mac) {
  std::lock_guard<std::mutex> g(identityLock_);
  macText_ = mac;
}

DWORD TarnDevice::numericAddress() const { return address_.load(); }
DWORD TarnDevice::broadcast() const { return broadcast_.load(); }
DWORD TarnDevice::network() const { return network_.load(); }
void TarnDevice::setNumericAddress(DWORD address) { address_ = address; }
void TarnDevice::setBroadcast(DWORD address) { broadcast_ = address; }
void TarnDevice::setNetwork(DWORD address) { network_ = address; }

std::string TarnDevice::nickname() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return nickname_;
}

void TarnDevice::setNickname(const std::string& nickname) {
  std::lock_guard<std::mutex> g(identityLock_);
  nickname_ = nickname;
}

std::string TarnDevice::modelName() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return modelName_;
}

DWORD TarnDevice::modelNumber() const { return modelNumber_.load(); }

void TarnDevice::setModel(DWORD number, const std::string& name) {
  std::lock_guard<std::mutex> g(identityLock_);
  modelNumber_ = number;
  modelName_ = name;
}

std::string TarnDevice::recordText() const {
  std::lock_guard<std::mutex> g(identityLock_);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "handle=%d;ModelNumber=%d;", static_cast<int>(portHandle_.load()),
                static_cast<int>(modelNumber_.load()));
  char tail[160];
  std::snprintf(tail, sizeof tail, "broadcast=%u;network=%u;teojInterval=%d;teojTimeout=%d;",
                static_cast<unsigned>(broadcast_.load()), static_cast<unsigned>(network_.load()),
                static_cast<int>(teojInterval_.load()), static_cast<int>(teojTimeout_.load()));
  return "class=TarnDevice;ip=" + recordSafe(addressText_) + ";macAddr=" + recordSafe(macText_) +
         ";nickname=" + recordSafe(nickname_) + ";port=" + recordSafe(portName_) + ";" + numbers +
         "ModelName=" + recordSafe(modelName_) + ";" + tail;
}

// ---- channel stack ---------------------------------------------------------

TarnDevice::Stack TarnDevice::channel() const {
  std::lock_guard<std::mutex> g(channelLock_);
  return channel_;
}

bool TarnDevice::hasChannel() const { return channel() != nullptr; }

TarnDevice::Stack TarnDevice::buildStack(const std::string& address, bool attach) {
  Stack stack;
  try {
    stack = createNpaTarnUdp(address, services_->timing);
  } catch (const SocketException& e) {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d: cannot build a channel to %s, socket error %u",
                ph(portHandle()), address.c_str(), static_cast<unsigned>(e.code()));
    return nullptr;
  } catch (const std::exception& e) {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d: cannot build a channel to %s: %s", ph(portHandle()),
                address.c_str(), e.what());
    return nullptr;
  }
  stack->setUpper(this);
  stack->setHandle(portHandle());
  if (attach) {
    std::lock_guard<std::mutex> g(channelLock_);
    channel_ = stack;
  }
  return stack;
}

DWORD TarnDevice::openStack(Stack& stack) {
  if (stack == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  return stack->open();
}

// With the open lock held.
void TarnDevice::destroyChannel() {
  Stack stack;
  {
    std::lock_guard<std::mutex> g(channelLock_);
    stack.swap(channel_);
  }
  if (stack != nullptr) stack->close();
}

DWORD TarnDevice::openPort() {
  std::lock_guard<std::recursive_mutex> g(openLock_);
  Logger::log(kLog, LOG_TRACE, "openPort() entry portHandle=%u", static_cast<unsigned>(portHandle()));
  if (openCount_ > 0) {
    ++openCount_;
    Logger::log(kLog, LOG_TRACE, "openPort() exit openCount=%u rc=%u", static_cast<unsigned>(openCount_.load()), 0u);
    return ERROR_SUCCESS;
  }
  destroyChannel();   // a stack left attached by an open another host refused
  Stack stack = buildStack(addressText(), true);
  DWORD rc = openStack(stack);
  if (rc == ERROR_BUSY) {
    // The adapter is held by another host: no rediscovery. The stack stays
    // attached with the count at 0; the next closePort removes it.
    Logger::log(kLog, LOG_TRACE, "openPort() exit rc=%u", static_cast<unsigned>(rc));
    return rc;
  }
  if (rc != ERROR_SUCCESS) {
    destroyChannel();
    if (!rediscover()) {
      Logger::log(kLog, LOG_TRACE, "openPort() exit rc=%u", static_cast<unsigned>(rc));
      return rc;
    }
    stack = buildStack(addressText(), true);
    rc = openStack(stack);
    if (rc != ERROR_SUCCESS) {
      destroyChannel();
      Logger::log(kLog, LOG_TRACE, "openPort() exit rc=%u", static_cast<unsigned>(rc));
      return rc;
    }
  }
  openCount_ = 1;
  Logger::log(kLog, LOG_TRACE, "openPort() exit deviceHandle=%u openCount=%u rc=%u",
              static_cast<unsigned>(portHandle()), static_cast<unsigned>(openCount_.load()), 0u);
  return ERROR_SUCCESS;
}

// Looks for the adapter by its MAC in its last known network; a new address
// replaces the address text. False when it did not answer.
bool TarnDevice::rediscover() {
  if (!services_->findAdapter) return false;
  DWORD found = 0;
  if (!services_->findAdapter(macText(), network(), &found)) return false;
  if (found != numericAddress()) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d: adapter %s moved from %s to %s", ph(portHandle()),
                macText().c_str(), addressText().c_str(), dottedText(found).c_str());
    setAddressText(dottedText(found));
  }
  return true;
}

DWORD TarnDevice::closePort() {
  std::lock_guard<std::recursive_mutex> g(openLock_);
  if (openCount_ >= 1) --openCount_;
  if (openCount_ != 0) return ERROR_SUCCESS;
  Stack stack;
  {
    std::lock_guard<std::mutex> c(channelLock_);
    stack.swap(channel_);
  }
  return stack != nullptr ? stack->close() : ERROR_SUCCESS;
}

// ---- printing --------------------------------------------------------------

void TarnDevice::setState(DWORD state) {
  previousState_ = state_.load();
  state_ = state;
}

void TarnDevice::setPrinterError(bool error) {
  previousPrinterError_ = printerError_.load();
  printerError_ = error;
}

std::array<BYTE, 8> TarnDevice::lastDataBytes() const {
  std::lock_guard<std::mutex> g(lastDataLock_);
  return lastData_;
}

void TarnDevice::keepLastDataBytes(const BYTE* data, DWORD n) {
  const DWORD keep = std::min<DWORD>(8, n);
  std::lock_guard<std::mutex> g(lastDataLock_);
  if (keep > 0) std::memcpy(lastData_.data(), data + (n - keep), keep);
}

DWORD TarnDevice::startPrint() {
  Logger::log(kLog, LOG_TRACE, "startPrint() entry portHandle=%u", static_cast<unsigned>(portHandle()));
  NpaCommand start("Start Job");
  DWORD rc = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    start.reply.reset();
    rc = sendAndReceiveNpa(start);
    Sleep(100);
    if (rc == ERROR_SUCCESS) break;
  }
  if (rc != ERROR_SUCCESS) {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:startPrint() - Exit error:%d", ph(portHandle()), static_cast<int>(rc));
    return rc;
  }
  if (start.expectation == EXPECT_REPLY && start.reply != nullptr) {
    Logger::logText(kLog, LOG_INFO, "startPrint(): repply is: " + hexText(*start.reply));
    jobId_ = NpaTranslator::jobId(start.reply->data(), start.reply->size());
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:startPrint(): jobid: %d", ph(portHandle()), static_cast<int>(jobId_.load()));
  }
  phase_ = kJobStarted;
  if (services_->writeBehindWanted && services_->writeBehindWanted()) {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ == nullptr) {
      try {
        writeBehind_ = std::make_unique<MWOComponent>(this);
      } catch (const std::exception& e) {
        Logger::log(kLog, LOG_ERROR, "PortHandle=%d:startPrint() no write-behind buffer: %s", ph(portHandle()), e.what());
      }
    }
  }
  Logger::log(kLog, LOG_TRACE, "startPrint() rc=ERROR_SUCCESS portHandle=%u", static_cast<unsigned>(portHandle()));
  return ERROR_SUCCESS;
}

DWORD TarnDevice::write(const BYTE* data, DWORD length, DWORD* written) {
  Logger::log(kLog, LOG_INFO, "write:  PortHandle=%d:write() : printData >  TARN_MAX_PRINT_PKT_SIZE (%d) bytes",
              ph(portHandle()), static_cast<int>(kMaxPrintPacket));
  std::lock_guard<std::recursive_mutex> g(bufferLock_);
  if (writeBehind_ != nullptr) {
    writeBehind_->mwoWriteData(data, length, written);
    return ERROR_SUCCESS;
  }
  return writePrintData(data, length, written);
}

DWORD TarnDevice::writePrintData(const BYTE* data, DWORD length, DWORD* written) {
  setState(kStatePrinting);
  phase_ = kDataWritten;
  DWORD done = 0;
  DWORD rc = ERROR_SUCCESS;
  for (int attempts = 3; attempts > 0 && done < length;) {
    Logger::logText(kLog, LOG_INFO, "sendPrintData: about to send " + std::to_string(length - done) +
                                        " bytes attempts remaining=" + std::to_string(attempts));
    DWORD sent = 0;
    if (Stack stack = channel()) stack->send(data + done, length - done, &sent);
    done += std::min(sent, length - done);
    --attempts;
    if (done < length && attempts > 0) Sleep(services_->writeRetryDelayMs);
  }
  keepLastDataBytes(data, done);
  if (done == length) {
    setPrinterError(false);
  } else if (state_ == kStatePrinting) {
    setPrinterError(true);
    if (reportWriteErrors_) rc = ERROR_WRITE_FAULT;
  }
  notifyStateChange();
  Logger::logText(kLog, LOG_INFO, "writePrintData:  rc=" + std::to_string(rc) + " bytesWritten = " + std::to_string(done));
  if (written != nullptr) *written = done;
  return rc;
}

void TarnDevice::destroyWriteBehind() {
  std::unique_ptr<MWOComponent> buffer;
  {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    buffer.swap(writeBehind_);
    buffer.reset();
  }
}

DWORD TarnDevice::stopPrint() {
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:stopPrint() Entering", ph(portHandle()));
  {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ != nullptr) {
      writeBehind_->markEndOfJob(true);
      if (!printerError_) writeBehind_->printLastBuffer();
    }
  }
  if (phase_ == kJobStarted) {
    Logger::log(kLog, LOG_INFO, "PrintPending is TRUE");
    setState(kStateIdle);
    phase_ = kIdlePhase;
    notifyStateChange();
    BYTE id[2];
    const WORD job = jobId_.load();
    std::memcpy(id, &job, 2);
    NpaCommand end("End Job", id, 2);
    sendAndReceiveNpa(end);
    jobId_ = 0;
    if (teojInterval_ != 0 && teojTimeout_ != 0) simulateTEOJ();
    destroyWriteBehind();
    return ERROR_SUCCESS;
  }
  performJobCancellation();
  destroyWriteBehind();
  phase_ = kEnding;
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint(): jobid: %d", ph(portHandle()), static_cast<int>(jobId_.load()));
  BYTE id[2];
  const WORD job = jobId_.load();
  std::memcpy(id, &job, 2);
  NpaCommand end("End Job", id, 2);
  DWORD rc = sendAndReceiveNpa(end);
  if (rc != ERROR_SUCCESS) {
    setState(kStateIdle);
    phase_ = kIdlePhase;
    notifyStateChange();
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:stopPrint() - sendAndReceiveNpa() failed with error:%d",
                ph(portHandle()), static_cast<int>(rc));
    destroyWriteBehind();
    return rc;
  }
  if (teojInterval_ != 0 && teojTimeout_ != 0) waitTrueEndOfJob();
  setState(kStateIdle);
  phase_ = kIdlePhase;
  notifyStateChange();
  jobId_ = 0;
  destroyWriteBehind();
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:stopPrint() - returning ERROR_SUCCESS", ph(portHandle()));
  return ERROR_SUCCESS;
}

DWORD TarnDevice::flushWriteBehind() {
  std::lock_guard<std::recursive_mutex> g(bufferLock_);
  if (writeBehind_ != nullptr) writeBehind_->flushBuffer();
  return ERROR_SUCCESS;
}

// ---- NPA exchange ----------------------------------------------------------

// Replies still queued when a new exchange starts answer nothing that can
// still be asked (an earlier exchange gave up on them, or they are repeats).
void TarnDevice::drainStaleReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  for (auto it = replies_.begin(); it != replies_.end();) {
    if ((*it)->at(4) == 0xFD) {
      ++it;
      continue;
    }
    Logger::logText(kLog, LOG_INFO, "PortHandle=" + std::to_string(portHandle()) +
                                        ": dropping a stale reply " + hexText(**it));
    it = replies_.erase(it);
    if (replyCount_ > 0) --replyCount_;
  }
}

DWORD TarnDevice::sendAndReceiveNpa(NpaCommand& command) {
  Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa() entry deviceHandle=%u", static_cast<unsigned>(portHandle()));
  if (state_ == kStatePrinting && phase_ != kEnding) {
    Logger::log(kLog, LOG_TRACE, "sendAndREceiveNpa() exit PortHandle=%u rc=ERROR_DEVICE_IN_USE",
                static_cast<unsigned>(portHandle()));
    return ERROR_DEVICE_IN_USE;
  }
  std::lock_guard<std::recursive_mutex> npa(npaLock_);
  DWORD rc = NpaTranslator::translate(command);
  if (rc != ERROR_SUCCESS) {
    Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa() exit deviceHandle=%u rc=%u", static_cast<unsigned>(portHandle()),
                static_cast<unsigned>(rc));
    return rc;
  }
  drainStaleReplies();
  replySignal_.reset();
  if (Stack stack = channel()) {
    DWORD written = 0;
    rc = stack->send(command.bytes.data(), static_cast<DWORD>(command.bytes.size()), &written);
    if (rc != ERROR_SUCCESS) {
      Logger::log(kLog, LOG_ERROR, "PortHandle=%d: channel->send() failed with rc:%d ", ph(portHandle()), static_cast<int>(rc));
      return rc;
    }
    Logger::logText(kLog, LOG_PACKET, "Sent:" + hexText(command.bytes.data(), command.bytes.size()));
  }
  if (command.expectation != EXPECT_REPLY) {
    command.reply = std::make_unique<Packet>(std::size_t{0}, BYTE{0});
    return rc;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:we EXPECT_REPLY for this npacmd", ph(portHandle()));
  std::unique_ptr<Packet> reply = receiveNonPayloadAsync(command.bytes);
  if (reply != nullptr) {
    Logger::logText(kLog, LOG_INFO, "sendReceiveNpa() reply is " + hexText(*reply));
    command.reply = std::move(reply);
    rc = ERROR_SUCCESS;
  } else {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:SendAndReceive() : No Npa Cmd", ph(portHandle()));
    rc = ERROR_CONNECTION_UNAVAIL;
  }
  Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa exit rc=%u", static_cast<unsigned>(rc));
  return rc;
}

std::unique_ptr<Packet> TarnDevice::receiveNonPayloadAsync(const std::vector<BYTE>& request) {
  for (int wait = 0; wait < 2; ++wait) {
    if (!replySignal_.wait(replyTimeoutMs_)) {
      Logger::log(kLog, LOG_ERROR, "PortHandle=%d:receiceNonPayloadAsync(): timed out after %d ms", ph(portHandle()),
                  static_cast<int>(kResponseTimeoutMs));
      return nullptr;
    }
    std::lock_guard<std::mutex> g(replyLock_);
    for (auto it = replies_.begin(); it != replies_.end();) {
      Packet& r = **it;
      DWORD verdict = NpaTranslator::confirm(request.data(), request.size(), r.data(), r.size());
      if (verdict == NPA_ALERT) {
        ++it;
        continue;
      }
      if (verdict != NPA_MATCH) {
        Logger::logText(kLog, LOG_INFO, "receiveNonPayloadAsync() wrong resp cleanup " + hexText(r));
        it = replies_.erase(it);
        if (replyCount_ > 0) --replyCount_;
        continue;
      }
      auto copy = std::make_unique<Packet>(r.data(), r.size());
      copy->copyMetadataFrom(r);
      Logger::log(kLog, LOG_INFO, "PortHandle=%d:receiveNonPayloadAsync(right resp) cleaningup:", ph(portHandle()));
      replies_.erase(it);
      if (replyCount_ > 0) --replyCount_;
      replySignal_.reset();
      return copy;
    }
    replySignal_.reset();
  }
  return nullptr;
}

void TarnDevice::acceptData(Packet& packet) {
  Logger::logText(kLog, LOG_TRACE, "acceptData():Entering .." + hexText(packet));
  Logger::logText(kLog, LOG_PACKET, "Rcvd:" + hexText(packet));
  const DWORD sender = packet.peerAddress();
  const DWORD adapter = numericAddress();
  if (sender != 0 && adapter != 0 && sender != adapter && !packet.isStatusPayload()) {
    // Only the adapter speaks on its connection; the channel below hears
    // only its destination, so this is a reply that lost its way.
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d: ignored data from %s, the adapter is %s", ph(portHandle()),
                dottedText(sender).c_str(), dottedText(adapter).c_str());
    return;
  }
  auto copy = std::make_unique<Packet>(packet.data(), packet.size());
  copy->copyMetadataFrom(packet);
  if (packet.isStatusPayload()) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received 'STATUS_payload' ", ph(portHandle()));
    {
      std::lock_guard<std::mutex> g(payloadLock_);
      if (payloads_.size() >= kMaxQueuedPayloads) payloads_.pop_front();
      payloads_.push_back(std::move(copy));
    }
    payloadSignal_.succeed();
    return;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received nonpayload data: ", ph(portHandle()));
  if (NpaTranslator::isAlert(packet.data(), packet.size()) == 1) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received an ALERT ", ph(portHandle()));
    ProcessAlert(packet);
    return;
  }
  {
    std::lock_guard<std::mutex> g(replyLock_);
    if (replies_.size() >= kMaxQueuedReplies) {
      Logger::logText(kLog, LOG_ERROR, "PortHandle=" + std::to_string(portHandle()) +
                                           ": too many unasked replies, dropping " + hexText(*replies_.front()));
      replies_.pop_front();
    } else {
      ++replyCount_;
    }
    replies_.push_back(std::move(copy));
  }
  replySignal_.succeed();
}

std::size_t TarnDevice::queuedReplies() {
  std::lock_guard<std::mutex> g(replyLock_);
  return replies_.size();
}

std::size_t TarnDevice::queuedPayloads() {
  std::lock_guard<std::mutex> g(payloadLock_);
  return payloads_.size();
}

DWORD TarnDevice::acceptVisitor(TarnVisitor* visitor) {
  Logger::log(kLog, LOG_TRACE, "acceptVisitor() entry");
  DWORD rc = visitor->atTarnDevice(this, getNotifier(0));
  Logger::log(kLog, LOG_TRACE, "acceptVisitor() exit");
  return rc;
}

// ---- status payloads -------------------------------------------------------

std::unique_ptr<Packet> TarnDevice::takeStatusPayload(DWORD timeoutMs) {
  payloadSignal_.wait(timeoutMs);
  std::lock_guard<std::mutex> g(payloadLock_);
  if (payloads_.empty()) {
    payloadSignal_.reset();
    return nullptr;
  }
  std::unique_ptr<Packet> p = std::move(payloads_.front());
  payloads_.pop_front();
  return p;
}

// Sends status requests through a temporary stack (1 + extraTries of them,
// each waiting timeoutMs) until a payload comes.
bool TarnDevice::requestStatus(DWORD extraTries, DWORD timeoutMs, std::unique_ptr<Packet>* payload) {
  Stack stack = buildStack(addressText(), false);
  if (stack == nullptr) return false;
  {
    // A payload left over from an earlier open or request is not an answer to this one.
    std::lock_guard<std::mutex> g(payloadLock_);
    payloads_.clear();
  }
  for (DWORD tries = 0; tries <= extraTries; ++tries) {
    payloadSignal_.reset();
    StatusRequestVisitor request;
    stack->acceptVisitor(&request);
    *payload = takeStatusPayload(timeoutMs);
    if (*payload != nullptr) break;
  }
  return *payload != nullptr;
}

DWORD TarnDevice::getPayload(BYTE* buffer, DWORD size, DWORD* needed) {
  Logger::log(kLog, LOG_TRACE, "getPayload entry PortHandle=%u cbData=%u", static_cast<unsigned>(portHandle()),
              static_cast<unsigned>(size));
  std::unique_ptr<Packet> payload;
  if (!requestStatus(0, replyTimeoutMs_, &payload)) {
    rediscover();   // a moved adapter is asked at its new address
    requestStatus(0, replyTimeoutMs_, &payload);
  }
  if (payload == nullptr) {
    Logger::log(kLog, LOG_ERROR, "getPayload rc=%u PortHandle=%u", static_cast<unsigned>(ERROR_WRITE_FAULT),
                static_cast<unsigned>(portHandle()));
    if (needed != nullptr) *needed = 0;
    return ERROR_WRITE_FAULT;
  }
  const DWORD n = static_cast<DWORD>(payload->size());
  if (needed != nullptr) *needed = n;
  if (buffer == nullptr || n > size) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, payload->data(), n);
  return ERROR_SUCCESS;
}

// ---- state and alerts ------------------------------------------------------

void TarnDevice::postEvent(const Event& event) {
  if (services_->postEvent) services_->postEvent(event);
}

void TarnDevice::notifyStateChange() {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d notifyStateChange(): Entering", h);
  const DWORD state = state_.load();
  const bool error = printerError_.load();
  if (previousState_.load() == state && previousPrinterError_.load() == error) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d notifyStateChange(): Exit - no change", h);
    return;
  }
  DWORD code;
  if (state == kStatePrinting) {
    code = error ? PRINTING_AND_ERROR : PRINTING_AND_OKAY;
    Logger::log(kLog, LOG_INFO,
                error ? "PortHandle=%d:notifyStateChange(): passing PRINTING_AND_ERROR (%d)"
                      : "PortHandle=%d:notifyStateChange(): passing PRINTING_AND_OKAY (%d) ",
                h, static_cast<int>(code));
  } else {
    code = error ? NOTPRINTING_AND_ERROR : NOTPRINTING_AND_OKAY;
    Logger::log(kLog, LOG_INFO,
                error ? "PortHandle=%d:notifyStateChange(): passing NOTPRINTING_AND_ERROR(%d)"
                      : "PortHandle=%d:notifyStateChange(): passing NOTPRINTING_AND_OKAY (%d)",
                h, static_cast<int>(code));
  }
  postEvent(Event::notification(portHandle(), code));
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d notifyStateChange(): Exiting", h);
}

void TarnDevice::ProcessAlert(const Packet& packet) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d ProcessAlert: Entering", h);
  if (NpaTranslator::isJobCancelReSyncAlert(packet)) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d ProcessAlert(): got jobCancelReSyncAlert :", h);
    resyncAlertSeen_ = true;
    return;
  }
  postEvent(Event::alert(portHandle(), Event::kAlert, packet.data(), static_cast<DWORD>(packet.size())));
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d ProcessAlert: Exiting", h);
}

DWORD TarnDevice::registerForEvents(DWORD eventType) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:registerForEvents(%d) Entering", h, static_cast<int>(eventType));
  DWORD rc = eventType;
  if (eventType == Event::kNotification) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d:registerForEvents() Exit w/ ERROR_SUCCESS", h);
    return ERROR_SUCCESS;
  }
  if (eventType == Event::kAlert) {
    NpaCommand command("TarnRegisterAlerts");
    rc = sendAndReceiveNpa(command);
  }
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:registerForEvents() Exit w/ %d", h, static_cast<int>(rc));
  return rc;
}

DWORD TarnDevice::unRegisterForEvents(DWORD eventType) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:unRegisterForEvents(%d) Entering", h, static_cast<int>(eventType));
  DWORD rc = eventType;
  if (eventType == Event::kNotification) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d:unRegisterForEvents() Exit w/ ERROR_SUCCESS", h);
    return ERROR_SUCCESS;
  }
  if (eventType == Event::kAlert) {
    NpaCommand command("TarnUnRegisterAlerts");
    rc = sendAndReceiveNpa(command);
  }
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:unRegisterForEvents() Exit %d", h, static_cast<int>(rc));
  return rc;
}

DWORD TarnDevice::setTEOJMode(DWORD interval, DWORD timeout) {
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:setTEOJMode() entering with interval=%d, timeout=%d", ph(portHandle()),
              static_cast<int>(interval), static_cast<int>(timeout));
  teojInterval_ = interval;
  teojTimeout_ = timeout;
  return ERROR_SUCCESS;
}

DWORD TarnDevice::setJobControlMode(DWORD mode) {
  if (mode == eHideErrorsFromPrinter) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d setJobControlMode() called with eHideErrorsFromPrinter", ph(portHandle()));
    reportWriteErrors_ = false;
  } else {
    reportWriteErrors_ = true;
  }
  return ERROR_SUCCESS;
}

DWORD TarnDevice::setJobCancelMode(DWORD mode) {
  if (mode == eAutoSynchronize) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d, setJobCancelMode: Entering w/ eAutoSynchronize", ph(portHandle()));
    autoSynchronize_ = true;
  } else {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d setJobCancelMode: Entering w/ not to AutoSynchnorize", ph(portHandle()));
    autoSynchronize_ = false;
  }
  return ERROR_SUCCESS;
}

void TarnDevice::simulateTEOJ() {
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d simulateTEOJ(): Entering", ph(portHandle()));
  NpaCommand alert("TEOJ Alert");
  NpaTranslator::translate(alert);
  if (alert.reply != nullptr) ProcessAlert(*alert.reply);
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d simulateTEOJ(): Exit", ph(portHandle()));
}

void TarnDevice::waitTrueEndOfJob() {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_INFO, "PortHandle=%d stopPrint(): Starting WEX End-of-Job processing, TEOJ Timeout: %d", h,
              static_cast<int>(teojTimeout_.load()));
  // The deadline is kept in whole seconds.
  using Seconds = std::chrono::seconds;
  const auto now = [] { return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()); };
  const auto deadline = now() + Seconds((teojTimeout_.load() + 999) / 1000);
  for (;;) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint() : About to send query job NPA", h);
    NpaCommand query("Query Job");
    if (sendAndReceiveNpa(query) != ERROR_SUCCESS) {
      Logger::log(kLog, LOG_ERROR, "PortHandle=%d:stopPrint() : Error sending and receiving query job NPA", h);
      break;
    }
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint() : About to confirm job done", h);
    if (NpaTranslator::confirm(query) == ERROR_SUCCESS) {
      Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint() : prt indicated last page ejected", h);
      break;
    }
    if (now() >= deadline) break;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d stopPrint(): About to simulate EOJ", h);
  simulateTEOJ();
  Logger::log(kLog, LOG_INFO, "PortHandle=%d stopPrint(): End WEX End-of-Job processing.", h);
}

DWORD TarnDevice::performJobCancellation() {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d performJobCancellation(): Entering", h);
  if (!(autoSynchronize_ && state_ == kStatePrinting)) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d performJobCancellation(): Exit - no job Cancellation", h);
    return ERROR_SUCCESS;
  }
  if (endsJob(lastDataBytes())) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): EOJ marker found--job ended normally", h);
    return ERROR_SUCCESS;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): no EOJ marker job cancellation in progress", h);
  destroyWriteBehind();
  reportWriteErrors_ = true;
  const std::vector<BYTE> zeros(kPaddingBlock, 0);
  DWORD total = 0;
  while (!resyncAlertSeen_ && total <= kPaddingLimit) {
    DWORD written = 0;
    if (write(zeros.data(), kPaddingBlock, &written) != ERROR_SUCCESS) break;
    total += written;
  }
  resyncAlertSeen_ = true;
  Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): Prt rsp w/ reSyncAlert, ret ERROR_SUCCESS", h);
  resyncAlertSeen_ = false;
  return ERROR_SUCCESS;
}

// ---- maintenance -----------------------------------------------------------

DWORD TarnDevice::exchangeNPAData(const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:exchangeNPAData(): entering ...", h);
  if (state_ == kStatePrinting) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:exchangeNPAData(): printing in progress, so returning", h);
    return ERROR_DEVICE_IN_USE;
  }
  if (request == nullptr || requestLength == 0 || replySize == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> npa(npaLock_);
  DWORD rc = openPort();
  if (rc != ERROR_SUCCESS) {
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:exchangeNPAData(): open() failed with error:%d", h, static_cast<int>(rc));
    return rc;
  }
  NpaCommand command = NpaCommand::raw(request, requestLength);
  rc = sendAndReceiveNpa(command);
  if (rc == ERROR_SUCCESS) {
    const DWORD n = command.reply != nullptr ? static_cast<DWORD>(command.reply->size()) : 0;
    if (command.reply != nullptr) Logger::logText(kLog, LOG_INFO, "PortHandle=" + std::to_string(h) +
                                                                       ":exchangeNpaData(): repply is: " + hexText(*command.reply));
    if (n > *replySize || (reply == nullptr && n > 0)) {
      *replySize = n;
      rc = ERROR_INSUFFICIENT_BUFFER;
    } else {
      if (n > 0) std::memcpy(reply, command.reply->data(), n);
      *replySize = n;
    }
  }
  closePort();
  return rc;
}

DWORD TarnDevice::pingAdapter(DWORD extraTries) {
  Logger::log(kLog, LOG_TRACE, "pingAdapter entry device=%u", static_cast<unsigned>(portHandle()));
  std::unique_ptr<Packet> payload;
  const DWORD rc = requestStatus(extraTries, replyTimeoutMs_, &payload) ? ERROR_SUCCESS : ERROR_NOT_FOUND;
  Logger::log(kLog, LOG_TRACE, "pingAdapter() portHandle=%u, rc=%u", static_cast<unsigned>(portHandle()),
              static_cast<unsigned>(rc));
  return rc;
}

DWORD TarnDevice::setIPAddress(const std::string& mac, const std::string& newAddress) {
  const std::string kept = addressText();
  const unsigned h = static_cast<unsigned>(portHandle());
  Logger::log(kLog, LOG_TRACE, "setIPAddress() entry portHandle=%u", h);
  if (state_ == kStatePrinting) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() rc=%u portHandle=%u printing in progress", 170u, h);
    return ERROR_BUSY;
  }
  const DWORD newNumeric = parseDotted(newAddress);
  if (newNumeric == 0) {
    Logger::log(kLog, LOG_ERROR, "setIPAddress() portHandle=%u bad address \"%s\"", h, newAddress.c_str());
    return ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> npa(npaLock_);
  bool wasOpen = false;
  if (hasChannel()) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() channel exists");
    closePort();
    wasOpen = true;
    if (hasChannel()) {
      openPort();
      return ERROR_BUSY;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(openLock_);
    destroyChannel();
    openCount_ = 0;
  }
  const std::string factory = services_->factoryAddress ? services_->factoryAddress() : std::string();
  if (addressText() != factory) {
    Logger::log(kLog, LOG_INFO, "setIPAddress() device address is not default");
    DWORD rc = openPort();
    if (rc == ERROR_SUCCESS) closePort();
    if (rc == ERROR_BUSY) {
      Logger::log(kLog, LOG_INFO, "setIPAddress() PortHandle=%u,openPort rc=%u", h, static_cast<unsigned>(rc));
      return rc;
    }
  }
  {
    Stack stack = buildStack(dottedText(broadcast()), false);
    if (stack != nullptr) {
      payloadSignal_.reset();
      SetAddressVisitor visitor(mac, newAddress, nickname());
      stack->acceptVisitor(&visitor);
      Sleep(services_->setAddressSettleMs);
    }
  }
  setAddressText(newAddress);
  std::unique_ptr<Packet> payload;
  const DWORD lowered = std::min<DWORD>(1000, replyTimeoutMs_);
  if (!requestStatus(15, lowered, &payload)) {
    setAddressText(kept);
    Logger::log(kLog, LOG_ERROR, "setIPAddress() exit rc=%u", static_cast<unsigned>(ERROR_NOT_FOUND));
    return ERROR_NOT_FOUND;
  }
  DWORD rc = openPort();
  if (rc == ERROR_SUCCESS) {
    const DWORD wire = htonl(newNumeric);
    BYTE bytes[4];
    std::memcpy(bytes, &wire, 4);
    Logger::logText(kLog, LOG_INFO, "resetIpAddr() in network byte order: " + hexText(bytes, 4));
    NpaCommand reset("ResetIpAddr", bytes, 4);
    rc = sendAndReceiveNpa(reset);
    if (wasOpen) {
      registerForEvents(Event::kAlert);
      registerForEvents(Event::kNotification);
    } else {
      closePort();
    }
  }
  Logger::log(kLog, LOG_TRACE, "setIPAddress() exit rc=%u", static_cast<unsigned>(rc));
  return rc;
}

// ---- recovery of a lost channel --------------------------------------------

void TarnDevice::startRecovery() {
  if (destroying_) return;
  std::lock_guard<std::mutex> g(recoveryLock_);
  if (recoveryRunning_) return;
  if (recoveryThread_.joinable()) recoveryThread_.join();
  recoveryRunning_ = true;
  channelLost_ = true;
  try {
    recoveryThread_ = std::thread(&TarnDevice::recoverConnection, this);
  } catch (const std::system_error&) {
    recoveryRunning_ = false;
    channelLost_ = false;
    Logger::log(kLog, LOG_ERROR, "recoverConection() cannot create thread");
  }
}

void TarnDevice::recoverConnection() {
  const unsigned h = static_cast<unsigned>(portHandle());
  Logger::log(kLog, LOG_INFO, "recoverConnection() entry portHandle=%u", h);
  setState(kStateIdle);
  phase_ = kIdlePhase;
  notifyStateChange();
  if (Stack stack = channel()) stack->close();
  {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ != nullptr) {
      writeBehind_->setStopPrint();
      writeBehind_->markEndOfJob(true);
      writeBehind_.reset();
    }
  }
  bool opened = false;
  while (!destroying_) {
    DWORD rc;
    {
      std::lock_guard<std::recursive_mutex> g(openLock_);
      Stack stack = channel();
      if (stack == nullptr) break;   // closed meanwhile: nothing to recover
      rc = stack->open();
    }
    if (rc == ERROR_SUCCESS) {
      opened = true;
      break;
    }
    Logger::log(kLog, LOG_INFO, "recoverConnection() portHandle=%u open rc=%u, trying again", h, static_cast<unsigned>(rc));
    for (DWORD slept = 0; slept < services_->recoveryRetryDelayMs && !destroying_; slept += 50) Sleep(50);
  }
  channelLost_ = false;
  if (opened) {
    Logger::log(kLog, LOG_INFO, "recoverConnection() opened connection successfully");
    postEvent(Event::alert(portHandle(), Event::kAlert2, kPowerOnResetAlert, sizeof kPowerOnResetAlert));
    Logger::log(kLog, LOG_INFO, "POR alert generated, portHandle=%u", h);
  } else {
    Logger::log(kLog, LOG_INFO, "recoverConnection() portHandle=%u ends: the channel was closed", h);
  }
  recoveryRunning_ = false;
}

}  // namespace qul::netdevice
