/*
 * Implements the options dialog of the job status window. Init (modeless, then shown) and
 * InitModal (shown later by DoModal) both go through Prepare, which builds the controls and then
 * loads the display mode, sound and skin from the "JSW" and "KVD" keys. Values that cannot be read
 * are written back with their defaults. FindSkins lists the numbered skin libraries, Step moves
 * Previous/Next through that list, and ShowSkin copies each skin's preview picture. OnOk writes
 * the choices back and names any that did not keep; Close ends the dialog and restores the
 * resource handle saved in Prepare. Mode 2 leaves out the display and sound controls when
 * building, reading and saving.
 */
#include "ui/guikit/jswoptions.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>

#include "platform/library/library.h"
#include "platform/process/process.h"
#include "ui/guikit/locale.h"
#include "ui/guikit/module.h"
#include "ui/guikit/registry.h"
#include "ui/guikit/settings.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"

namespace qul {

namespace {

namespace fs = std::filesystem;

// kSkinBitmap is the preview's resource id, both in the caller's resources and inside each skin
// library; FindSkins tries numbers 0 to kSkinNumbers-1 in each of its two name sets.
constexpr int kSkinBitmap = 1015;
constexpr int kSkinNumbers = 100;
const char kShowWindow[] = "Show Process Window";
const char kMinimized[] = "Job Progress Minimized";
const char kSkinValue[] = "JSW Skin";
const char kSkinChange[] = "JSW Skin Change";
const char kSound[] = "Sound";
constexpr DWORD kLongestSkinName = 50;   // 49 characters and the zero

// The first skin of the utility's own set; with the prefix "qntr" it is "qntrsk0.dll".
std::string defaultSkin() { return std::string(kModelPrefix) + "sk0.dll"; }

// A DWORD setting of `key`, written with its default when it cannot be read.
DWORD readOrDefault(const std::string& friendlyName, const char* key, const char* name, DWORD fallback) {
  CRegistry reg;
  reg.SetFriendlyName(friendlyName);
  // Writing the fallback is inside the outer try, so if that write also fails, the outer catch
  // logs the error and the fallback is still returned.
  try {
    reg.Create(nullptr, nullptr, key, 0, KEY_ALL_ACCESS, nullptr);
    try {
      return ReadDword(reg, name);
    } catch (const CRegistryException&) {
      // A missing value and a value of the wrong type both land here, because ReadDword throws on
      // a type or size mismatch.
      WriteDword(reg, name, fallback);
    }
  } catch (const CRegistryException& e) {
    std::fprintf(stderr, "job status options: %s\\%s cannot be kept (error %d)\n", key, name, e.GetError());
  }
  return fallback;
}

// Same pattern as readOrDefault for the skin name: a missing or non-string value is replaced by
// defaultSkin() and that name is returned.
std::string readSkinName(const std::string& friendlyName) {
  CRegistry reg;
  reg.SetFriendlyName(friendlyName);
  try {
    reg.Create(nullptr, nullptr, "JSW", 0, KEY_ALL_ACCESS, nullptr);
    try {
      return ReadString(reg, kSkinValue, kLongestSkinName);
    } catch (const CRegistryException&) {
      WriteString(reg, kSkinValue, defaultSkin());
    }
  } catch (const CRegistryException& e) {
    std::fprintf(stderr, "job status options: the skin setting cannot be kept (error %d)\n", e.GetError());
  }
  return defaultSkin();
}

bool skinFileExists(const std::string& folder, const std::string& name) {
  std::error_code ec;
  // The error_code overload makes a missing folder or an unreadable path give false instead of
  // throwing.
  return fs::is_regular_file(fs::path(folder) / hostFileName(name), ec);
}

}  // namespace

JSWOptionsDlg::JSWOptionsDlg() = default;

JSWOptionsDlg::~JSWOptionsDlg() = default;

// Build must run before ReadSettings, because ReadSettings sets checks and the picture on the
// dialog Build creates. changed_ is reset so a reused object starts with no pending skin change.
void JSWOptionsDlg::Prepare(const std::string& friendlyName, const std::string& directory, const char* title,
                            int mode) {
  callerResources_ = AfxGetResourceHandle();
  friendlyName_ = friendlyName;
  directory_ = directory;
  // A null or empty title falls back to the printer's friendly name.
  title_ = title != nullptr && *title != '\0' ? title : friendlyName;
  mode_ = mode;
  changed_ = false;
  Build();
  ReadSettings();
}

bool JSWOptionsDlg::Init(const std::string& friendlyName, const std::string& directory, const char* title,
                         int mode, ui::Rect /*rect*/) {
  modal_ = false;
  Prepare(friendlyName, directory, title, mode);
  dlg_->Create();
  return true;
}

// Mode 0 and no title, so the full layout is used under the friendly name; the window is made
// later by DoModal, not here.
void JSWOptionsDlg::InitModal(const std::string& friendlyName, const std::string& directory) {
  modal_ = true;
  Prepare(friendlyName, directory, nullptr, 0);
}

int JSWOptionsDlg::DoModal() { return dlg_->DoModal(); }

// Replaces dlg_ on each call. Without the display block the skin group starts at y 12; with it, at
// 154. The bottom buttons sit 136 below that, at 148 or 290.
void JSWOptionsDlg::Build() {
  auto text = [this](unsigned id) { return LoadResString(callerResources_, id); };
  dlg_ = std::make_unique<ui::Dialog>();
  dlg_->SetTitle(title_);
  const bool skinOnly = mode_ == 2;   // the skin-only layout
  dlg_->SetClientSize(420, skinOnly ? 220 : 330);
  int y = 12;
  if (!skinOnly) {
    dlg_->AddStatic(IDC_GROUP, {12, y, 390, 20}, text(8040), 0, true);
    dlg_->AddRadio(IDC_ALWAYS, {24, y + 24, 370, 24}, text(8041), true);
    dlg_->AddRadio(IDC_MINIMIZED, {24, y + 50, 370, 24}, text(8042), false);
    dlg_->AddRadio(IDC_NEVER, {24, y + 76, 370, 24}, text(8043), false);
    dlg_->AddCheck(IDC_SOUND, {12, y + 108, 370, 24}, text(8044));
    y += 142;
  }
  dlg_->AddStatic(IDC_SKIN_GROUP, {12, y, 120, 20}, text(8045), 0, true);
  dlg_->AddBitmap(IDC_SKIN, {12, y + 24, 160, 100}, callerResources_, kSkinBitmap);
  dlg_->AddButton(IDC_PREVIOUS, {190, y + 30, 100, 30}, text(8046));
  dlg_->AddButton(IDC_NEXT, {300, y + 30, 100, 30}, text(8047));
  dlg_->AddLink(IDC_LINK, {190, y + 76, 220, 22}, text(8002));
  const int by = y + 136;
  dlg_->AddButton(IDC_OKBUTTON, {110, by, 90, 30}, text(8048));
  dlg_->AddButton(IDC_CANCELBUTTON, {210, by, 90, 30}, text(8049));
  dlg_->AddButton(IDC_HELPBUTTON, {310, by, 90, 30}, text(8050));
  dlg_->OnCommand(IDC_ALWAYS, [this] { OnAlwaysShow(); });
  dlg_->OnCommand(IDC_MINIMIZED, [this] { OnShowMinimized(); });
  dlg_->OnCommand(IDC_NEVER, [this] { OnNeverShow(); });
  // Reads the checkbox itself rather than flipping sound_, so the field always follows what the
  // box shows.
  dlg_->OnCommand(IDC_SOUND, [this] { sound_ = dlg_->GetCheck(IDC_SOUND); });
  dlg_->OnCommand(IDC_NEXT, [this] { OnNext(); });
  dlg_->OnCommand(IDC_PREVIOUS, [this] { OnPrevious(); });
  dlg_->OnCommand(IDC_LINK, [this] { OnLink(); });
  dlg_->OnCommand(IDC_OKBUTTON, [this] { OnOk(); });
  dlg_->OnCommand(IDC_CANCELBUTTON, [this] { OnCancel(); });
  dlg_->OnCommand(IDC_HELPBUTTON, [this] {
    std::string why;
    // The help file is directory_ followed by "qntrkvd.hlp"; a start failure is shown to the user,
    // not returned.
    if (!RunHelpViewer("", directory_ + kModelPrefix + "kvd.hlp", &why)) UiMessageBox(why, title_, MB_OK);
  });
  dlg_->OnClose([this] { OnCancel(); });
  dlg_->OnKey([this](int key, bool) {
    // F1 asks for the focused control's topic. The handler reports the key as handled only when a
    // topic exists.
    return key == ui::Dialog::kKeyF1 && ShowPopupHelp(HelpTopic(dlg_->GetFocusId(), false));
  });
  dlg_->OnContextHelp([this](int id) { return ShowPopupHelp(HelpTopic(id, true)); });
}

// Returns true even when the viewer fails to start, since that failure is already shown in a
// message box; topic 71 gives the parameters "-p -N71 ".
bool JSWOptionsDlg::ShowPopupHelp(int topic) {
  if (topic == 0) return false;
  std::string why;
  const std::string popup = "-p -N" + std::to_string(topic) + " ";
  if (!RunHelpViewer(popup, directory_ + kModelPrefix + "kvd.hlp", &why)) UiMessageBox(why, title_, MB_OK);
  return true;
}

void JSWOptionsDlg::ReadSettings() {
  const DWORD minimized = readOrDefault(friendlyName_, "JSW", kMinimized, 0);
  const DWORD show = readOrDefault(friendlyName_, "JSW", kShowWindow, 1);
  sound_ = readOrDefault(friendlyName_, "KVD", kSound, 1) != 0;
  // Minimized wins: a value of 1 gives SHOW_MINIMIZED whatever the show value is. Otherwise show 0
  // gives NEVER_SHOW and any other show value gives ALWAYS_SHOW. Any minimized value other than 1
  // counts as not minimized.
  display_ = minimized == 1 ? SHOW_MINIMIZED : show != 0 ? ALWAYS_SHOW : NEVER_SHOW;
  if (mode_ != 2) {
    dlg_->SetCheck(display_ == SHOW_MINIMIZED ? IDC_MINIMIZED : display_ == ALWAYS_SHOW ? IDC_ALWAYS : IDC_NEVER,
                  true);
    dlg_->SetCheck(IDC_SOUND, sound_);
  }
  const std::string stored = readSkinName(friendlyName_);
  // chosen_ keeps the stored name even when no listed skin matches; it is written back only after
  // Previous/Next sets changed_.
  chosen_ = stored;
  FindSkins();
  current_ = -1;
  // Matching ignores case, and the loop has no break, so a later match would replace an earlier
  // one.
  for (std::size_t i = 0; i < skins_.size(); ++i) {
    if (::strcasecmp(skins_[i].name.c_str(), stored.c_str()) == 0) current_ = static_cast<int>(i);
  }
  // When the name is not in the list, or its library or picture cannot be loaded, a warning is
  // shown and the dialog's own picture stands in. current_ stays -1 or at the matched index.
  if (current_ < 0 || !ShowSkin(skins_[static_cast<std::size_t>(current_)])) {
    UiMessageBox(std::string(kModelPrefix) + "jswr.dll", title_, MB_OK | MB_ICONWARNING);
    ShowOwnPicture();
  }
  UpdateButtons();
}

// Lists the utility folder's "qntrsk<n>.dll" files, then the Windows "QlnSkins" folder's
// "qn1skn<n>.dll" files, each set in rising number with gaps skipped. Previous/Next walk exactly
// this order.
void JSWOptionsDlg::FindSkins() {
  skins_.clear();
  const std::string skinsFolder = GetWindowsDirectory() + "/QlnSkins/";
  for (int set = 0; set < 2; ++set) {
    for (int n = 0; n < kSkinNumbers; ++n) {
      const std::string name = set == 0 ? std::string(kModelPrefix) + "sk" + std::to_string(n) + ".dll"
                                        : "qn1skn" + std::to_string(n) + ".dll";
      const std::string& folder = set == 0 ? directory_ : skinsFolder;
      if (skinFileExists(folder, name)) skins_.push_back({name, folder});
    }
  }
}

// The library is freed right after the picture is copied. On a load failure or an empty picture it
// returns false and leaves the old picture in the control.
bool JSWOptionsDlg::ShowSkin(const Skin& skin) {
  HMODULE library = LoadLibrary((fs::path(skin.folder) / hostFileName(skin.name)).string());
  if (library == nullptr) return false;
  const std::string_view picture = LoadBitmapBytes(resourceBaseOf(library), kSkinBitmap);
  const bool shown = !picture.empty();
  // The picture is kept by value: the skin is unloaded at once.
  if (shown) dlg_->SetBitmapBytes(IDC_SKIN, std::string(picture));
  FreeLibrary(library);
  return shown;
}

void JSWOptionsDlg::ShowOwnPicture() { dlg_->SetBitmap(IDC_SKIN, callerResources_, kSkinBitmap); }

void JSWOptionsDlg::UpdateButtons() {
  // With three skins, last is 2: at index 0 only Next is enabled, and at 2 only Previous. With no
  // skins, last is -1 and current_ is -1, so both are disabled.
  const int last = static_cast<int>(skins_.size()) - 1;
  dlg_->EnableControl(IDC_PREVIOUS, current_ > 0);
  dlg_->EnableControl(IDC_NEXT, current_ < last);
}

void JSWOptionsDlg::Step(int direction) {
  const int next = current_ + direction;
  // Stepping past either end does nothing, which also covers an empty list.
  if (next < 0 || next >= static_cast<int>(skins_.size())) return;
  const Skin& skin = skins_[static_cast<std::size_t>(next)];
  if (!skinFileExists(skin.folder, skin.name)) return;   // gone since the list was made: stay
  current_ = next;
  chosen_ = skin.name;
  // The move counts as a change even if the preview cannot be shown below, so OK still saves the
  // new name.
  changed_ = true;
  if (!ShowSkin(skin)) {
    UiMessageBox(skin.name, "Skin not loaded", MB_OK | MB_ICONWARNING);
    ShowOwnPicture();
  }
  UpdateButtons();
}

// The buffer sizes are the 9 and 17 bytes Get32CountryLanguage requires. The locale part is the
// matched table row's eight-character identifier, not the raw registry value.
std::string JSWOptionsDlg::LinkAddress() const {
  char locale[9] = {};
  char language[17] = {};
  const int number = Get32CountryLanguage(locale, language);
  const int os = CRegistry::GetOSVer();
  // NT4 maps to "2/" and Windows 2000 to "3/"; every other result of GetOSVer, including unknown,
  // maps to "1/".
  const char* osCode = os == OSVER_NT4 ? "2/" : os == OSVER_WIN2000 ? "3/" : "1/";
  return MakerWebAddress() + "NA/" + "wexskin/" + std::to_string(number) + "/" + "4111005" + "/" + locale + "/" +
         osCode + "1/";
}

void JSWOptionsDlg::OnLink() {
  std::string why;
  if (!OpenWithShell(LinkAddress(), &why)) {
    std::fputc('\a', stderr);   // the warning beep
    UiMessageBox(why, title_, MB_OK | MB_ICONWARNING);
  }
}

int JSWOptionsDlg::HelpTopic(int id, bool contextMenu) {
  switch (id) {
    case IDC_ALWAYS: return 71;
    case IDC_MINIMIZED: return 72;
    case IDC_NEVER: return 73;
    case IDC_SOUND: return 252;
    case IDC_PREVIOUS:
    case IDC_NEXT: return 251;
    // The skin picture has an F1 topic but no context-menu topic, so right-click help on it
    // returns false from ShowPopupHelp.
    case IDC_SKIN: return contextMenu ? 0 : 251;
    default: return 0;
  }
}

namespace {

// Saves one setting of the dialog. A registry error is met as everywhere in
// these dialogs: the default is written in its place and saving goes on; the
// setting is named in `notSaved`, because the person's choice did not keep.
template <typename Write>
void saveSetting(const std::string& friendlyName, const char* key, const char* name, Write write,
                 std::vector<std::string>* notSaved) {
  CRegistry reg;
  reg.SetFriendlyName(friendlyName);
  try {
    reg.Create(nullptr, nullptr, key, 0, KEY_ALL_ACCESS, nullptr);
    // The true argument asks the writer for the default value instead of the choice.
    write(reg, false);
    return;
  } catch (const CRegistryException& e) {
    notSaved->push_back(std::string(name) + " (error " + std::to_string(e.GetError()) + ")");
  }
  // When Create itself failed, the key is not open, so this second write throws as well and is
  // swallowed below.
  try {
    write(reg, true);
  } catch (const CRegistryException&) {
    // Neither could be written; the failure is reported above.
  }
}

}  // namespace

void JSWOptionsDlg::OnOk() {
  std::vector<std::string> notSaved;
  // On the first try the chosen value is written; on the retry after an error, the fallback is
  // written.
  auto dword = [&](const char* key, const char* name, DWORD value, DWORD fallback) {
    saveSetting(friendlyName_, key, name,
                [&](CRegistry& reg, bool useDefault) { WriteDword(reg, name, useDefault ? fallback : value); },
                &notSaved);
  };
  if (mode_ != 2) {
    // Show Process Window is 0 only for NEVER_SHOW, so SHOW_MINIMIZED writes show 1 and minimized
    // 1, the pair ReadSettings turns back into SHOW_MINIMIZED.
    dword("JSW", kShowWindow, display_ == NEVER_SHOW ? 0 : 1, 1);
    dword("JSW", kMinimized, display_ == SHOW_MINIMIZED ? 1 : 0, 0);
    dword("KVD", kSound, sound_ ? 1 : 0, 1);
  }
  if (changed_) {
    const std::size_t before = notSaved.size();
    saveSetting(
        friendlyName_, "JSW", kSkinValue,
        [&](CRegistry& reg, bool useDefault) { WriteString(reg, kSkinValue, useDefault ? defaultSkin() : chosen_); },
        &notSaved);
    // The change flag is written only when the skin name itself was saved, that is when no entry
    // was added to notSaved since before.
    if (notSaved.size() == before) dword("JSW", kSkinChange, 1, 0);
  }
  if (!notSaved.empty()) {
    std::string list;
    // Joins the entries with ", ", for example "Sound (error 5), JSW Skin (error 5)".
    for (const std::string& n : notSaved) list += (list.empty() ? "" : ", ") + n;
    UiMessageBox("These settings could not be saved: " + list + ".", title_, MB_OK | MB_ICONWARNING);
  }
  // The dialog closes with IDOK even when some settings did not keep.
  Close(IDOK);
}

void JSWOptionsDlg::OnCancel() { Close(IDCANCEL); }

void JSWOptionsDlg::Close(int code) {
  dlg_->EndDialog(code);
  // Restores the resource handle that Prepare took from the caller.
  AfxSetResourceHandle(callerResources_);
}

}  // namespace qul
