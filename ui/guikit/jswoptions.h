// The options dialog of the job status window: whether and how the window is
// shown while a job prints, sound, and the skin that dresses it. The settings
// live under the printer-relative keys "JSW" and "KVD".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/resource/resource.h"
#include "ui/widgets/widgets.h"

namespace qul {

class JSWOptionsDlg {
 public:
  enum Display { ALWAYS_SHOW, SHOW_MINIMIZED, NEVER_SHOW };
  // Controls.
  enum : int {
    IDC_PREVIOUS = 8026,
    IDC_NEXT = 8027,
    IDC_SKIN = 8028,
    IDC_HELPBUTTON = 8029,
    IDC_ALWAYS = 8030,
    IDC_MINIMIZED = 8031,
    IDC_NEVER = 8032,
    IDC_SOUND = 8034,
    IDC_LINK = 8036,
    IDC_GROUP = 8022,
    IDC_SKIN_GROUP = 8025,
    IDC_OKBUTTON = 1,
    IDC_CANCELBUTTON = 2,
  };
  struct Skin {
    std::string name;     // file name as stored ("qntrsk0.dll")
    std::string folder;   // where it was found
  };

  JSWOptionsDlg();
  ~JSWOptionsDlg();

  // Creates the dialog modeless and shows it; mode 2 is the skin-only layout.
  bool Init(const std::string& friendlyName, const std::string& directory, const char* title, int mode,
            ui::Rect rect);
  // Prepares a modal run (DoModal runs it).
  void InitModal(const std::string& friendlyName, const std::string& directory);
  int DoModal();

  void OnAlwaysShow() { display_ = ALWAYS_SHOW; }
  void OnShowMinimized() { display_ = SHOW_MINIMIZED; }
  void OnNeverShow() { display_ = NEVER_SHOW; }
  void OnSound() { sound_ = !sound_; }
  void OnNext() { Step(+1); }
  void OnPrevious() { Step(-1); }
  void OnLink();
  void OnOk();
  void OnCancel();
  void SaveSettings() {}

  // The skin page's address for this user's language and system.
  std::string LinkAddress() const;
  // The pop-up help topic of a control (0: none); the context menu knows fewer controls.
  static int HelpTopic(int controlId, bool contextMenu);
  // Shows help topic `topic` as a pop-up; false for topic 0 (none).
  bool ShowPopupHelp(int topic);

  Display GetDisplay() const { return display_; }
  bool GetSound() const { return sound_; }
  const std::vector<Skin>& Skins() const { return skins_; }
  int CurrentSkin() const { return current_; }
  const std::string& ChosenSkin() const { return chosen_; }
  bool SkinChanged() const { return changed_; }
  ui::Dialog& Window() { return *dlg_; }
  const std::string& Title() const { return title_; }

 private:
  void Prepare(const std::string& friendlyName, const std::string& directory, const char* title, int mode);
  void Build();
  void ReadSettings();
  void FindSkins();
  bool ShowSkin(const Skin& skin);
  void ShowOwnPicture();
  void UpdateButtons();
  void Step(int direction);
  void Close(int code);

  std::unique_ptr<ui::Dialog> dlg_ = std::make_unique<ui::Dialog>();
  ModuleBase callerResources_ = nullptr;
  std::string friendlyName_;
  std::string directory_;
  std::string title_;
  int mode_ = 0;
  bool modal_ = false;
  Display display_ = ALWAYS_SHOW;
  bool sound_ = true;
  std::vector<Skin> skins_;
  int current_ = -1;
  std::string chosen_;
  bool changed_ = false;
};

}  // namespace qul
