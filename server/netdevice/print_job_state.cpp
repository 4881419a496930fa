/*
 * Keeps a device's job state behind one mutex that every accessor takes, so each transition writes
 * its pair of values in one locked step. beginWrite and becomeIdle move the state and keep the old
 * one as previousState_, writeOutcome does the same for the printer error, and change() compares
 * both pairs for the state-change report. startJob, loseJob and forgetLoss bracket one job's
 * acknowledged count and loss flag.
 */
#include "server/netdevice/print_job_state.h"

#include <algorithm>
#include <cstring>

namespace qul::netdevice {

using Guard = std::lock_guard<std::mutex>;

DWORD PrintJobState::state() const {
  Guard g(lock_);
  return state_;
}

DWORD PrintJobState::phase() const {
  Guard g(lock_);
  return phase_;
}

void PrintJobState::setPhase(DWORD phase) {
  Guard g(lock_);
  phase_ = phase;
}

// A second write in a row sees printing before and after, so change() reports nothing unless the
// printer error flips.
void PrintJobState::beginWrite() {
  Guard g(lock_);
  previousState_ = state_;
  state_ = kStatePrinting;
  phase_ = kDataWritten;
}

void PrintJobState::becomeIdle() {
  Guard g(lock_);
  previousState_ = state_;
  state_ = kStateIdle;
  phase_ = kIdlePhase;
}

// An incomplete write outside printing changes nothing, the previous value included. Example: with
// the error true, a complete write leaves previous true and current false, so change() reports a
// change.
bool PrintJobState::writeOutcome(bool complete) {
  Guard g(lock_);
  if (complete) {
    previousPrinterError_ = printerError_;
    printerError_ = false;
    return false;
  }
  if (state_ != kStatePrinting) return false;
  previousPrinterError_ = printerError_;
  printerError_ = true;
  return true;
}

PrintJobState::Change PrintJobState::change() const {
  Guard g(lock_);
  return {previousState_ != state_ || previousPrinterError_ != printerError_, state_, printerError_};
}

bool PrintJobState::writingData() const {
  Guard g(lock_);
  // Phase kEnding lets the End Job and Query Job exchanges of a job's end through while the state
  // is still printing.
  return state_ == kStatePrinting && phase_ != kEnding;
}

bool PrintJobState::printerError() const {
  Guard g(lock_);
  return printerError_;
}

WORD PrintJobState::jobId() const {
  Guard g(lock_);
  return jobId_;
}

void PrintJobState::setJobId(WORD id) {
  Guard g(lock_);
  jobId_ = id;
}

std::array<BYTE, 8> PrintJobState::lastDataBytes() const {
  Guard g(lock_);
  return lastData_;
}

void PrintJobState::keepLastDataBytes(const BYTE* data, DWORD n) {
  // Example: n = 3 copies data[0..2] into bytes 0 to 2 and leaves bytes 3 to 7 as they were; n =
  // 20 copies data[12..19]; n = 0 copies nothing.
  const DWORD keep = std::min<DWORD>(8, n);
  Guard g(lock_);
  if (keep > 0) std::memcpy(lastData_.data(), data + (n - keep), keep);
}

void PrintJobState::startJob() {
  Guard g(lock_);
  acknowledged_ = 0;
  jobLost_ = false;
}

void PrintJobState::addAcknowledged(DWORD n) {
  Guard g(lock_);
  acknowledged_ += n;
}

std::uint64_t PrintJobState::acknowledged() const {
  Guard g(lock_);
  return acknowledged_;
}

bool PrintJobState::loseJob() {
  Guard g(lock_);
  // In the idle phase there is no job to lose, so the flag stays as it is.
  if (phase_ == kIdlePhase) return false;
  jobLost_ = true;
  return true;
}

bool PrintJobState::jobLost() const {
  Guard g(lock_);
  return jobLost_;
}

void PrintJobState::forgetLoss() {
  Guard g(lock_);
  jobLost_ = false;
}

bool PrintJobState::reportWriteErrors() const {
  Guard g(lock_);
  return reportWriteErrors_;
}

void PrintJobState::setReportWriteErrors(bool on) {
  Guard g(lock_);
  reportWriteErrors_ = on;
}

bool PrintJobState::autoSynchronize() const {
  Guard g(lock_);
  return autoSynchronize_;
}

void PrintJobState::setAutoSynchronize(bool on) {
  Guard g(lock_);
  autoSynchronize_ = on;
}

bool PrintJobState::resyncAlertSeen() const {
  Guard g(lock_);
  return resyncAlertSeen_;
}

void PrintJobState::setResyncAlertSeen(bool seen) {
  Guard g(lock_);
  resyncAlertSeen_ = seen;
}

DWORD PrintJobState::teojInterval() const {
  Guard g(lock_);
  return teojInterval_;
}

DWORD PrintJobState::teojTimeout() const {
  Guard g(lock_);
  return teojTimeout_;
}

void PrintJobState::setTeoj(DWORD interval, DWORD timeout) {
  Guard g(lock_);
  teojInterval_ = interval;
  teojTimeout_ = timeout;
}

bool PrintJobState::teojOn() const {
  Guard g(lock_);
  return teojInterval_ != 0 && teojTimeout_ != 0;
}

}  // namespace qul::netdevice
