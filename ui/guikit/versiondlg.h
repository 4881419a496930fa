// The version dialog: the utility's version, the file versions of the
// programs beside guikit, and the start of the driver web updater.
#pragma once

#include <memory>
#include <string>

#include "platform/resource/resource.h"
#include "ui/widgets/widgets.h"

namespace qul {

class VersionDlg {
 public:
  static constexpr char kVersion[] = "2.0.1.0";
  enum : int {
    IDC_VERSION = 8070,
    IDC_VERSION2 = 8071,
    IDC_MONITOR_VERSION = 8072,
    IDC_SERVICE_VERSION = 8073,
    IDC_SERVICE_VERSION2 = 8074,
    IDC_NT_NOTE = 8075,
    IDC_MONITOR_LABEL = 8076,
    IDC_SERVICE_LABEL = 8077,
    IDC_DETAILS = 8078,
    IDC_LEGAL = 8079,
    IDC_WEBTUNEUP = 8080,
    IDC_CLOSEBUTTON = 1,
  };

  VersionDlg();
  ~VersionDlg();
  // Builds the dialog from the caller's resources (the current resource module).
  void Create();
  int DoModal();

  // The FileVersion of a file beside guikit, "Unknown" when it has none.
  static std::string GetFileVersion(const std::string& fileName);
  void OnDetails();
  void OnLegal() {}
  void OnWebTuneUp();
  // The updater's command line for this system.
  std::string WebTuneUpCommand() const;
  bool DetailsShown() const { return details_; }
  ui::Dialog& Window() { return *dlg_; }

 private:
  void Build();

  std::unique_ptr<ui::Dialog> dlg_;
  ModuleBase resources_ = nullptr;
  bool details_ = false;
};

}  // namespace qul
