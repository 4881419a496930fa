/*
 * A network print adapter seen as a channel. It opens and closes an NPA/UDP stack under an open
 * count, and runs print jobs: Start Job, then data sent directly with retries or through a
 * write-behind buffer, then End Job with optional padding for job cancellation and true-end-of-job
 * polling. What the stack receives is sorted into status payloads, alerts and replies for the
 * NpaExchange, and state changes and alerts leave as events through the services. openLock_ guards
 * the open count and the stack's lifetime, channelLock_ only the pointer, and bufferLock_ the
 * write-behind buffer. A recovery thread reopens a lost channel and fails the job it carried.
 */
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
#include "server/netdevice/address_change.h"
#include "server/netdevice/mwo_component.h"
#include "server/transport/channel_factory.h"
#include "server/transport/udp_socket.h"

namespace qul::netdevice {

using namespace transport;
using events::Event;

namespace {

constexpr const char* kLog = "TarnDevice";
constexpr DWORD ERROR_DEVICE_IN_USE = 2404;
constexpr DWORD kMaxPrintPacket = 4096;
constexpr DWORD kPaddingBlock = 1024;
// With full writes the padding loop sends at most 257 blocks of 1024 zero bytes, since it still
// runs when the total equals 0x40000.
constexpr DWORD kPaddingLimit = 0x40000;
constexpr BYTE kPowerOnResetAlert[8] = {0xA5, 0x00, 0x05, 0x04, 0xFF, 0x01, 0x00, 0x00};

// For the %d slots of the log lines.
int ph(DWORD handle) { return static_cast<int>(handle); }


}  // namespace

// True for the exact end-of-job marker, or when bytes 0, 1, 3 and 4 match the pattern below; bytes
// 2 and 5 to 7 are not looked at.
bool endsJob(const std::array<BYTE, 8>& b) {
  if (b == kEojMarker) return true;
  return b[0] == 0x00 && b[1] == 0x06 && b[3] == 0x05 && b[4] == 0x01;
}

// ---- construction ----------------------------------------------------------

TarnDevice::TarnDevice(std::shared_ptr<TarnDeviceServices> services)
    : services_(std::move(services)), npa_(identity_, services_->replyTimeoutMs) {}

TarnDevice::TarnDevice(const std::string& record, std::shared_ptr<TarnDeviceServices> services)
    : TarnDevice(std::move(services)) {
  parseRecord(record);
}

// A record of another class is logged and not read, so identity_ is not filled from it and the
// true-end-of-job times stay 0. A time that atoi can't read gives 0, which leaves true end of job
// off.
void TarnDevice::parseRecord(const std::string& record) {
  const std::string className = recordItem(record, "class");
  if (className != getClassName()) {
    Logger::log(kLog, LOG_ERROR, "Error in the constructor, getClassName() returned %s", className.c_str());
    return;
  }
  identity_.readRecord(record);
  setPortHandle(identity_.portHandle());
  job_.setTeoj(static_cast<DWORD>(std::atoi(recordItem(record, "teojInterval").c_str())),
               static_cast<DWORD>(std::atoi(recordItem(record, "teojTimeout").c_str())));
}

TarnDevice::~TarnDevice() {
  recovery_.stop();   // no recovery starts from here on; a running one ends
  {
    // Held so no openPort can attach a stack while it is being torn down; the buffer goes after
    // the lock is released.
    std::lock_guard<std::recursive_mutex> g(openLock_);
    if (openCount_ != 0) {
      Logger::log(kLog, LOG_INFO, "TarnDevice:  ~TarnDevice(), Open Count: %d", static_cast<int>(openCount_.load()));
      openCount_ = 0;
    }
    destroyChannel();
  }
  destroyWriteBehind();
}

std::string TarnDevice::recordText() const { return identity_.recordText(job_.teojInterval(), job_.teojTimeout()); }

// The identity, the channel base and any attached stack carry the same handle, so their log lines
// agree.
void TarnDevice::setPortHandle(DWORD handle) {
  identity_.setPortHandle(handle);
  Channel::setHandle(handle);
  if (Stack s = channel()) s->setHandle(handle);
}

// ---- channel stack ---------------------------------------------------------

TarnDevice::Stack TarnDevice::channel() const {
  // Read under channelLock_ only, so a swap in destroyChannel or closePort is never seen half
  // done; callers keep using the value they got.
  std::lock_guard<std::mutex> g(channelLock_);
  return channel_;
}

bool TarnDevice::hasChannel() const { return channel() != nullptr; }

// Any failure to build becomes nullptr after a log line. With attach false the stack is only
// handed back, as requestStatus needs, and channel_ is left alone.
TarnDevice::Stack TarnDevice::buildStack(const std::string& address, bool attach) {
  Stack stack;
  try {
    stack = createNpaTarnUdp(address, services_->timing);
  } catch (const SocketException& e) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d: cannot build a channel to %s, socket error %u",
                ph(portHandle()), address.c_str(), static_cast<unsigned>(e.code()));
    return nullptr;
  } catch (const std::exception& e) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d: cannot build a channel to %s: %s", ph(portHandle()),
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
  // A stack that could not be built looks to callers like an open that failed.
  if (stack == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  return stack->open();
}

// With the open lock held.
void TarnDevice::destroyChannel() {
  // Swapped out under channelLock_ and closed after it is released, so a slow close doesn't hold
  // up readers of channel().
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
  // A nested open only counts; the stack is built on the first.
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
  // Any other failure: the stack goes and the adapter is looked for by its MAC, and only when it
  // is found is a second stack tried, at the address that gives. Example: an adapter that moved
  // from .130 to .140 fails the first open, rediscover sets .140, and the second open goes there.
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
  // The count becomes 1 only after an open succeeded, so a failed open leaves it at 0.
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
  // The count never goes below 0, and a close at 0 still removes the stack, such as one left
  // attached by an ERROR_BUSY open.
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

DWORD TarnDevice::startPrint() {
  Logger::log(kLog, LOG_TRACE, "startPrint() entry portHandle=%u", static_cast<unsigned>(portHandle()));
  NpaCommand start("Start Job");
  DWORD rc = ERROR_SUCCESS;
  // Two tries, each followed by a 100 ms sleep, the successful one included.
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
  // Without a reply the job id keeps the value it had.
  if (start.expectation == EXPECT_REPLY && start.reply != nullptr) {
    Logger::logText(kLog, LOG_INFO, "startPrint(): repply is: " + hexText(*start.reply));
    job_.setJobId(NpaTranslator::jobId(start.reply->data(), start.reply->size()));
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:startPrint(): jobid: %d", ph(portHandle()), static_cast<int>(job_.jobId()));
  }
  job_.startJob();
  // The phase stays kJobStarted until the first writePrintData, which is how stopPrint tells apart
  // a job that sent no data.
  job_.setPhase(kJobStarted);
  // A buffer already there is kept; if one can't be made, writes go straight to the stack.
  if (services_->writeBehindWanted && services_->writeBehindWanted()) {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ == nullptr) {
      try {
        writeBehind_ = std::make_unique<MWOComponent>(this);
      } catch (const std::exception& e) {
        Logger::log(kLog, LOG_INFO, "PortHandle=%d:startPrint() no write-behind buffer: %s", ph(portHandle()), e.what());
      }
    }
  }
  Logger::log(kLog, LOG_TRACE, "startPrint() rc=ERROR_SUCCESS portHandle=%u", static_cast<unsigned>(portHandle()));
  return ERROR_SUCCESS;
}

DWORD TarnDevice::write(const BYTE* data, DWORD length, DWORD* written) {
  Logger::log(kLog, LOG_INFO, "write:  PortHandle=%d:write() : printData >  TARN_MAX_PRINT_PKT_SIZE (%d) bytes",
              ph(portHandle()), static_cast<int>(kMaxPrintPacket));
  // With the write-behind buffer the call always returns ERROR_SUCCESS, and *written is handed to
  // the buffer.
  if (job_.jobLost()) return refuseLostJob(written);
  std::lock_guard<std::recursive_mutex> g(bufferLock_);
  if (writeBehind_ != nullptr) {
    writeBehind_->mwoWriteData(data, length, written);
    return ERROR_SUCCESS;
  }
  return writePrintData(data, length, written);
}

// The job's connection is gone: nothing of it is sent on the next one (the
// adapter would print it as data without a job), and the writer learns that
// the job failed.
DWORD TarnDevice::refuseLostJob(DWORD* written) {
  if (written != nullptr) *written = 0;
  Logger::log(kLog, LOG_DETAIL, "PortHandle=%d:write() refused: the job was lost with its connection",
              ph(portHandle()));
  return ERROR_WRITE_FAULT;
}

DWORD TarnDevice::writePrintData(const BYTE* data, DWORD length, DWORD* written) {
  // The recovery thread may mark the loss after write() checked it, so it is checked again before
  // the state turns to printing.
  if (job_.jobLost()) return refuseLostJob(written);
  job_.beginWrite();
  DWORD done = 0;
  DWORD rc = ERROR_SUCCESS;
  // Up to three sends, each starting where the last stopped. The send's return code is not used;
  // progress is what it reports as sent, clamped to what is left. Example: for 5000 bytes, 4096
  // are sent and then 904, so it is done after two tries with one sleep in between. With no stack
  // all three tries send 0 and sleep twice.
  for (int attempts = 3; attempts > 0 && done < length && !job_.jobLost();) {
    Logger::logText(kLog, LOG_INFO, "sendPrintData: about to send " + std::to_string(length - done) +
                                        " bytes attempts remaining=" + std::to_string(attempts));
    DWORD sent = 0;
    if (Stack stack = channel()) stack->send(data + done, length - done, &sent);
    sent = std::min(sent, length - done);
    done += sent;
    job_.addAcknowledged(sent);
    --attempts;
    if (done < length && attempts > 0) Sleep(services_->writeRetryDelayMs);
  }
  // Keeps the tail of what was delivered, not of what was asked for.
  job_.keepLastDataBytes(data, done);
  // A short write sets the printer error while printing, but that becomes the return code only
  // with error reporting on; a short write of a lost job fails in either mode.
  if (job_.writeOutcome(done == length) && job_.reportWriteErrors()) rc = ERROR_WRITE_FAULT;
  if (done < length && job_.jobLost()) rc = ERROR_WRITE_FAULT;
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

// Sends "End Job" with the job id and gives the exchange's result.
DWORD TarnDevice::sendEndJob() {
  // The two id bytes are in the host's byte order.
  BYTE id[2];
  const WORD job = job_.jobId();
  std::memcpy(id, &job, 2);
  NpaCommand end("End Job", id, 2);
  return sendAndReceiveNpa(end);
}

DWORD TarnDevice::stopPrint() {
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:stopPrint() Entering", ph(portHandle()));
  {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ != nullptr) {
      writeBehind_->markEndOfJob(true);
      // The last buffer is printed only when no printer error is set.
      if (!job_.printerError()) writeBehind_->printLastBuffer();
    }
  }
  if (job_.jobLost()) return endLostJob();
  // No data was written: the device goes idle first, End Job's result is not used, and a simulated
  // true end of job replaces the wait.
  if (job_.phase() == kJobStarted) {
    Logger::log(kLog, LOG_INFO, "PrintPending is TRUE");
    job_.becomeIdle();
    notifyStateChange();
    sendEndJob();
    job_.setJobId(0);
    if (job_.teojOn()) simulateTEOJ();
    destroyWriteBehind();
    return ERROR_SUCCESS;
  }
  // Padding, if any, is written before the phase moves to kEnding. kEnding is needed before End
  // Job because sendAndReceiveNpa refuses any exchange with ERROR_DEVICE_IN_USE while printing in
  // another phase.
  performJobCancellation();
  destroyWriteBehind();
  job_.setPhase(kEnding);
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint(): jobid: %d", ph(portHandle()), static_cast<int>(job_.jobId()));
  const DWORD rc = sendEndJob();
  if (rc != ERROR_SUCCESS) {
    job_.becomeIdle();
    notifyStateChange();
    Logger::log(kLog, LOG_ERROR, "PortHandle=%d:stopPrint() - sendAndReceiveNpa() failed with error:%d",
                ph(portHandle()), static_cast<int>(rc));
    destroyWriteBehind();
    return rc;
  }
  // The Query Job polling runs while still in kEnding, before the device goes idle.
  if (job_.teojOn()) waitTrueEndOfJob();
  job_.becomeIdle();
  notifyStateChange();
  job_.setJobId(0);
  destroyWriteBehind();
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:stopPrint() - returning ERROR_SUCCESS", ph(portHandle()));
  return ERROR_SUCCESS;
}

// The end of a job whose connection was lost: the adapter that took its
// Start Job is gone, so no End Job is sent (the adapter on the current
// connection never started it); the job fails.
DWORD TarnDevice::endLostJob() {
  destroyWriteBehind();
  job_.becomeIdle();
  notifyStateChange();
  job_.setJobId(0);
  // The loss is forgotten last, so writes stay refused until the device is idle.
  job_.forgetLoss();
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:stopPrint() the job failed with its connection, no End Job sent; "
              "the printer acknowledged %llu bytes", ph(portHandle()),
              static_cast<unsigned long long>(job_.acknowledged()));
  return ERROR_WRITE_FAULT;
}

DWORD TarnDevice::flushWriteBehind() {
  std::lock_guard<std::recursive_mutex> g(bufferLock_);
  if (writeBehind_ != nullptr) writeBehind_->flushBuffer();
  return ERROR_SUCCESS;
}

// ---- NPA exchange ----------------------------------------------------------

DWORD TarnDevice::sendAndReceiveNpa(NpaCommand& command) {
  Logger::log(kLog, LOG_TRACE, "sendAndReceiveNpa() entry deviceHandle=%u", static_cast<unsigned>(portHandle()));
  // Checked before the NPA lock, so a refused call doesn't wait for a running exchange.
  if (job_.writingData()) {
    Logger::log(kLog, LOG_TRACE, "sendAndREceiveNpa() exit PortHandle=%u rc=ERROR_DEVICE_IN_USE",
                static_cast<unsigned>(portHandle()));
    return ERROR_DEVICE_IN_USE;
  }
  std::lock_guard<std::recursive_mutex> npa(npa_.npaLock());
  Stack stack = channel();
  return npa_.exchange(stack.get(), command);
}

void TarnDevice::acceptData(Packet& packet) {
  Logger::logText(kLog, LOG_TRACE, "acceptData():Entering .." + hexText(packet));
  Logger::logText(kLog, LOG_PACKET, "Rcvd:" + hexText(packet));
  const DWORD sender = packet.peerAddress();
  const DWORD adapter = numericAddress();
  // A packet from another sender is dropped unless it is a status payload; a sender or adapter
  // address of 0 turns the check off.
  if (sender != 0 && adapter != 0 && sender != adapter && !packet.isStatusPayload()) {
    // Only the adapter speaks on its connection; the channel below hears
    // only its destination, so this is a reply that lost its way.
    Logger::log(kLog, LOG_INFO, "PortHandle=%d: ignored data from %s, the adapter is %s", ph(portHandle()),
                dottedText(sender).c_str(), dottedText(adapter).c_str());
    return;
  }
  if (packet.isStatusPayload()) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received 'STATUS_payload' ", ph(portHandle()));
    npa_.queuePayload(packet);
    return;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received nonpayload data: ", ph(portHandle()));
  // Alerts go to ProcessAlert and never reach the reply queue.
  if (NpaTranslator::isAlert(packet.data(), packet.size()) == 1 ||
      NpaTranslator::isAlertClass(packet.data(), packet.size())) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:Received an ALERT ", ph(portHandle()));
    ProcessAlert(packet);
    return;
  }
  npa_.queueReply(packet);
}

DWORD TarnDevice::acceptVisitor(TarnVisitor* visitor) {
  Logger::log(kLog, LOG_TRACE, "acceptVisitor() entry");
  DWORD rc = visitor->atTarnDevice(this, getNotifier(0));
  Logger::log(kLog, LOG_TRACE, "acceptVisitor() exit");
  return rc;
}

// ---- status payloads -------------------------------------------------------

// Sends status requests through a temporary stack (1 + extraTries of them,
// each waiting timeoutMs) until a payload comes.
bool TarnDevice::requestStatus(DWORD extraTries, DWORD timeoutMs, std::unique_ptr<Packet>* payload) {
  // The temporary stack is not attached, so a status request leaves channel_ and the open count
  // alone. Old payloads are dropped first, and each try clears the payload signal, passes a status
  // request to the stack and waits timeoutMs. Example: extraTries = 2 gives up to three requests.
  Stack stack = buildStack(addressText(), false);
  if (stack == nullptr) return false;
  npa_.dropPayloads();
  for (DWORD tries = 0; tries <= extraTries; ++tries) {
    npa_.resetPayloadSignal();
    StatusRequestVisitor request;
    stack->acceptVisitor(&request);
    *payload = npa_.takeStatusPayload(timeoutMs);
    if (*payload != nullptr) break;
  }
  return *payload != nullptr;
}

DWORD TarnDevice::getPayload(BYTE* buffer, DWORD size, DWORD* needed) {
  Logger::log(kLog, LOG_TRACE, "getPayload entry PortHandle=%u cbData=%u", static_cast<unsigned>(portHandle()),
              static_cast<unsigned>(size));
  std::unique_ptr<Packet> payload;
  // One more request follows rediscover, whose result is not checked: an adapter that was not
  // found is asked again at the same address.
  if (!requestStatus(0, npa_.replyTimeoutMs(), &payload)) {
    rediscover();   // a moved adapter is asked at its new address
    requestStatus(0, npa_.replyTimeoutMs(), &payload);
  }
  if (payload == nullptr) {
    Logger::log(kLog, LOG_ERROR, "getPayload rc=%u PortHandle=%u", static_cast<unsigned>(ERROR_WRITE_FAULT),
                static_cast<unsigned>(portHandle()));
    if (needed != nullptr) *needed = 0;
    return ERROR_WRITE_FAULT;
  }
  const DWORD n = static_cast<DWORD>(payload->size());
  // needed is set even when the buffer is too small. Example: a 300-byte payload and a size of 256
  // give needed = 300 and ERROR_INSUFFICIENT_BUFFER, with nothing copied.
  if (needed != nullptr) *needed = n;
  if (buffer == nullptr || n > size) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, payload->data(), n);
  return ERROR_SUCCESS;
}

// ---- state and alerts ------------------------------------------------------

void TarnDevice::postEvent(const Event& event) {
  // Without a postEvent service the event is dropped.
  if (services_->postEvent) services_->postEvent(event);
}

void TarnDevice::notifyStateChange() {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d notifyStateChange(): Entering", h);
  const PrintJobState::Change change = job_.change();
  const DWORD state = change.state;
  const bool error = change.printerError;
  // Example: a second complete write in a row leaves both pairs equal, so nothing is posted.
  if (!change.changed) {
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
  // The resync alert is not posted; it only ends the padding loop of performJobCancellation.
  if (NpaTranslator::isJobCancelReSyncAlert(packet)) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d ProcessAlert(): got jobCancelReSyncAlert :", h);
    job_.setResyncAlertSeen(true);
    return;
  }
  postEvent(Event::alert(portHandle(), Event::kAlert, packet.data(), static_cast<DWORD>(packet.size())));
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d ProcessAlert: Exiting", h);
}

DWORD TarnDevice::registerForEvents(DWORD eventType) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:registerForEvents(%d) Entering", h, static_cast<int>(eventType));
  // A type that is neither notification nor alert comes back as the result unchanged.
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
  job_.setTeoj(interval, timeout);
  return ERROR_SUCCESS;
}

DWORD TarnDevice::setJobControlMode(DWORD mode) {
  // Every mode other than eHideErrorsFromPrinter turns error reporting on.
  if (mode == eHideErrorsFromPrinter) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d setJobControlMode() called with eHideErrorsFromPrinter", ph(portHandle()));
    job_.setReportWriteErrors(false);
  } else {
    job_.setReportWriteErrors(true);
  }
  return ERROR_SUCCESS;
}

DWORD TarnDevice::setJobCancelMode(DWORD mode) {
  if (mode == eAutoSynchronize) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d, setJobCancelMode: Entering w/ eAutoSynchronize", ph(portHandle()));
    job_.setAutoSynchronize(true);
  } else {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d setJobCancelMode: Entering w/ not to AutoSynchnorize", ph(portHandle()));
    job_.setAutoSynchronize(false);
  }
  return ERROR_SUCCESS;
}

void TarnDevice::simulateTEOJ() {
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d simulateTEOJ(): Entering", ph(portHandle()));
  NpaCommand alert("TEOJ Alert");
  // Nothing is sent: the translator's reply for the command is handled as if the adapter had sent
  // it as an alert, and without a reply nothing happens.
  NpaTranslator::translate(alert);
  if (alert.reply != nullptr) ProcessAlert(*alert.reply);
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d simulateTEOJ(): Exit", ph(portHandle()));
}

void TarnDevice::waitTrueEndOfJob() {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_INFO, "PortHandle=%d stopPrint(): Starting WEX End-of-Job processing, TEOJ Timeout: %d", h,
              static_cast<int>(job_.teojTimeout()));
  // The deadline is kept in whole seconds.
  using Seconds = std::chrono::seconds;
  const auto now = [] { return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()); };
  // The timeout is rounded up to whole seconds, so 2500 ms gives a deadline 3 s ahead. The
  // deadline is checked after each query, so at least one query is sent, and there is no pause
  // between queries. The simulated end of job follows whichever way the loop ends.
  const auto deadline = now() + Seconds((job_.teojTimeout() + 999) / 1000);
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
  // Only with auto-synchronize on and a job printing.
  if (!(job_.autoSynchronize() && job_.state() == kStatePrinting)) {
    Logger::log(kLog, LOG_TRACE, "PortHandle=%d performJobCancellation(): Exit - no job Cancellation", h);
    return ERROR_SUCCESS;
  }
  if (endsJob(lastDataBytes())) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): EOJ marker found--job ended normally", h);
    return ERROR_SUCCESS;
  }
  Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): no EOJ marker job cancellation in progress", h);
  // The buffer goes so that padding is written straight to the stack. Error reporting is turned on
  // so a failed write returns an error and ends the loop, and the mode stays on afterwards.
  destroyWriteBehind();
  job_.setReportWriteErrors(true);
  const std::vector<BYTE> zeros(kPaddingBlock, 0);
  DWORD total = 0;
  // The flag is set when ProcessAlert sees the resync alert.
  while (!job_.resyncAlertSeen() && total <= kPaddingLimit) {
    DWORD written = 0;
    if (write(zeros.data(), kPaddingBlock, &written) != ERROR_SUCCESS) break;
    total += written;
  }
  // Set and then cleared, so it leaves this call false for the next job.
  job_.setResyncAlertSeen(true);
  Logger::log(kLog, LOG_INFO, "PortHandle=%d performJobCancellation(): Prt rsp w/ reSyncAlert, ret ERROR_SUCCESS", h);
  job_.setResyncAlertSeen(false);
  return ERROR_SUCCESS;
}

// ---- maintenance -----------------------------------------------------------

DWORD TarnDevice::exchangeNPAData(const BYTE* request, DWORD requestLength, BYTE* reply, DWORD* replySize) {
  const int h = ph(portHandle());
  Logger::log(kLog, LOG_TRACE, "PortHandle=%d:exchangeNPAData(): entering ...", h);
  // Refused while printing. After that the NPA lock is held across open, exchange and close so no
  // other exchange gets in between; sendAndReceiveNpa can take it again because it is recursive.
  if (job_.state() == kStatePrinting) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%d:exchangeNPAData(): printing in progress, so returning", h);
    return ERROR_DEVICE_IN_USE;
  }
  if (request == nullptr || requestLength == 0 || replySize == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> npa(npa_.npaLock());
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
    // A reply too large, or any reply with no buffer, sets *replySize to the size needed; an empty
    // reply with a null buffer succeeds.
    if (n > *replySize || (reply == nullptr && n > 0)) {
      *replySize = n;
      rc = ERROR_INSUFFICIENT_BUFFER;
    } else {
      if (n > 0) std::memcpy(reply, command.reply->data(), n);
      *replySize = n;
    }
  }
  // Every path past a successful open closes once, which keeps the open count balanced.
  closePort();
  return rc;
}

DWORD TarnDevice::pingAdapter(DWORD extraTries) {
  Logger::log(kLog, LOG_TRACE, "pingAdapter entry device=%u", static_cast<unsigned>(portHandle()));
  std::unique_ptr<Packet> payload;
  // A status payload that answers is what counts as the adapter answering.
  const DWORD rc = requestStatus(extraTries, npa_.replyTimeoutMs(), &payload) ? ERROR_SUCCESS : ERROR_NOT_FOUND;
  Logger::log(kLog, LOG_TRACE, "pingAdapter() portHandle=%u, rc=%u", static_cast<unsigned>(portHandle()),
              static_cast<unsigned>(rc));
  return rc;
}

DWORD TarnDevice::setIPAddress(const std::string& mac, const std::string& newAddress) {
  return AddressChange(*this, mac, newAddress).run();
}

// ---- recovery of a lost channel --------------------------------------------

void TarnDevice::startRecovery() {
  // Logged when the recovery thread can't be started.
  if (!recovery_.start([this] { recoverConnection(); })) {
    Logger::log(kLog, LOG_ERROR, "recoverConection() cannot create thread");
  }
}

void TarnDevice::recoverConnection() {
  const unsigned h = static_cast<unsigned>(portHandle());
  Logger::log(kLog, LOG_INFO, "recoverConnection() entry portHandle=%u", h);
  // The adapter forgets the connection and with it the job: before the
  // phase goes idle, the running job is marked lost so that no more of it is
  // sent and its end sends no End Job.
  const bool lostJob = job_.loseJob();
  job_.becomeIdle();
  notifyStateChange();
  // The stack is closed but stays attached, so the loop below can reopen it; a closePort that
  // removes it ends the loop.
  if (Stack stack = channel()) stack->close();
  DWORD unwritten = 0;
  {
    std::lock_guard<std::recursive_mutex> g(bufferLock_);
    if (writeBehind_ != nullptr) {
      // The bytes the buffer still held are counted for the log, then the buffer is stopped and
      // destroyed.
      unwritten = writeBehind_->queuedBytes();
      writeBehind_->setStopPrint();
      writeBehind_->markEndOfJob(true);
      writeBehind_.reset();
    }
  }
  if (lostJob) {
    Logger::log(kLog, LOG_INFO, "PortHandle=%u: the job failed with the connection: the printer acknowledged %llu "
                "bytes, %u bytes the write-behind buffer held were not written", h,
                static_cast<unsigned long long>(job_.acknowledged()), static_cast<unsigned>(unwritten));
  }
  bool opened = false;
  while (!recovery_.stopping()) {
    DWORD rc;
    {
      // The open runs under the open lock so it doesn't interleave with openPort or closePort.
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
    // Sleeps in 50 ms steps so a stop is seen within about 50 ms; a 1000 ms delay is up to 20
    // naps.
    for (DWORD slept = 0; slept < services_->recoveryRetryDelayMs && !recovery_.stopping(); slept += 50) Sleep(50);
  }
  // Called whether or not the channel came back.
  recovery_.channelBack();
  if (opened) {
    Logger::log(kLog, LOG_INFO, "recoverConnection() opened connection successfully");
    // Listeners get the fixed alert bytes as a kAlert2 event, once per successful recovery.
    postEvent(Event::alert(portHandle(), Event::kAlert2, kPowerOnResetAlert, sizeof kPowerOnResetAlert));
    Logger::log(kLog, LOG_INFO, "POR alert generated, portHandle=%u", h);
  } else {
    Logger::log(kLog, LOG_INFO, "recoverConnection() portHandle=%u ends: the channel was closed", h);
  }
}

}  // namespace qul::netdevice
