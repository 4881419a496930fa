// The utility's diagnostic tracer. When HKEY_LOCAL_MACHINE "SOFTWARE\QUILLON"
// "GUILOG" switches it on (1 file, 2 message box, 3 both), every OutputData
// call writes one time-stamped, typed entry to c:\qntrgui.log and/or shows it
// in a "GUI debug" box. Text fields of records are read only up to their size.
#pragma once

#include <ctime>
#include <string>

#include "platform/base/win32.h"
#include "ui/guikit/records.h"

namespace qul {

class CSpy {
 public:
  CSpy();
  virtual ~CSpy();
  CSpy(const CSpy&) = delete;
  CSpy& operator=(const CSpy&) = delete;

  void OutputData(int value);
  void OutputData(DWORD value);
  void OutputData(long value);
  void OutputData(const std::string& text);
  void OutputData(const char* text);
  void OutputData(const BYTE* bytes, int count);
  void OutputData(const INKINFO* info);
  void OutputData(const ALIGNINFO* info);
  void OutputData(const STATUSINFO* info);
  void OutputData(const PORTINFO* info);
  void OutputData(const LCDEVMODE* info);
  void OutputData(const UPDPROXYINFO* info);
  void OutputData(const SUBNETINFO* info);
  void OutputData(const PRINTERPORTINFO* info);

  bool LogsToFile() const { return m_logToFile; }
  bool ShowsMessageBox() const { return m_showBox; }
  bool IsActive() const { return m_active; }
  const std::string& LogPath() const { return m_logPath; }

 protected:
  // The local time an entry is stamped with.
  virtual std::tm Now() const;
  // Shows an entry in a box.
  virtual void ShowBox(const std::string& entry);

 private:
  void ReadSwitch();
  void Begin();
  void Flush();
  void AppendInk(const INKINFO* info);
  void AppendAlign(const ALIGNINFO* info);

  std::string m_logPath;
  std::string m_buffer;
  int m_fd = -1;
  bool m_logToFile = false;
  bool m_showBox = false;
  bool m_active = false;
};

}  // namespace qul
