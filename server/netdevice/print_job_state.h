// The state of a device's print job and the modes that steer it: printing or
// idle with the state before the last change, the print phase, the printer
// error with its previous value, the job id, the last data bytes, and the job
// control, job cancel and true-end-of-job modes.
//
// One lock guards all of it, so a state and the previous state (and the
// printer error with its previous value) always change together: the writer,
// the end of the job and the recovery thread change them from different
// threads, and a state-change report must see a pair from one change.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/base/win32.h"

namespace qul::netdevice {

class PrintJobState {
 public:
  static constexpr DWORD kStatePrinting = 1;
  static constexpr DWORD kStateIdle = 3;
  enum PrintPhase : DWORD { kJobStarted = 0, kDataWritten = 1, kEnding = 2, kIdlePhase = 3 };

  // What notifyStateChange reports: whether the state or the printer error
  // differs from its previous value, and the current pair.
  struct Change {
    bool changed;
    DWORD state;
    bool printerError;
  };

  DWORD state() const;
  DWORD phase() const;
  void setPhase(DWORD phase);
  // Previous state := state; state := printing; phase := data written.
  void beginWrite();
  // Previous state := state; state := idle; phase := idle.
  void becomeIdle();
  // A write delivered everything (printer error := false) or not (printer
  // error := true while printing); the previous error keeps the old value.
  // True when this call set the printer error.
  bool writeOutcome(bool complete);
  Change change() const;
  // Data is being written: NPA exchanges other than those of the job's end
  // are refused.
  bool writingData() const;

  bool printerError() const;
  WORD jobId() const;
  void setJobId(WORD id);
  std::array<BYTE, 8> lastDataBytes() const;
  // Copies the last min(8, n) bytes of `data` into the front of the last data bytes.
  void keepLastDataBytes(const BYTE* data, DWORD n);

  // A new job on the current connection: nothing acknowledged, nothing lost.
  void startJob();
  // Bytes of the job's print data the printer acknowledged.
  void addAcknowledged(DWORD n);
  std::uint64_t acknowledged() const;
  // The connection the job was started on is gone (the channel was lost or
  // the adapter restarted): the adapter knows the job no more, so nothing of
  // it may be sent again and it can only fail. False when no job was running.
  bool loseJob();
  bool jobLost() const;
  // The job is over (ended or failed): a lost job is forgotten.
  void forgetLoss();

  bool reportWriteErrors() const;
  void setReportWriteErrors(bool on);
  bool autoSynchronize() const;
  void setAutoSynchronize(bool on);
  bool resyncAlertSeen() const;
  void setResyncAlertSeen(bool seen);
  DWORD teojInterval() const;
  DWORD teojTimeout() const;
  void setTeoj(DWORD interval, DWORD timeout);
  // True end of job is on only when both times are non-zero.
  bool teojOn() const;

 private:
  mutable std::mutex lock_;
  DWORD state_ = kStateIdle;
  DWORD previousState_ = kStateIdle;
  DWORD phase_ = kIdlePhase;
  bool printerError_ = false;
  bool previousPrinterError_ = false;
  WORD jobId_ = 0;
  std::array<BYTE, 8> lastData_{};
  bool reportWriteErrors_ = false;
  bool autoSynchronize_ = false;
  bool resyncAlertSeen_ = false;
  DWORD teojInterval_ = 0;
  DWORD teojTimeout_ = 0;
  std::uint64_t acknowledged_ = 0;
  bool jobLost_ = false;
};

}  // namespace qul::netdevice
