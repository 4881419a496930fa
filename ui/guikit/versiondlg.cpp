/*
 * Builds the version dialog as a ui::Dialog of static texts and buttons, filling two of its lines
 * with the FileVersion strings read from the version resources of executables in the guikit
 * directory. Create and DoModal both rebuild the dialog through Build, which also wires each of
 * the four buttons to a handler. The detail controls start hidden, and OnDetails toggles them
 * together with the Details button's caption. OnWebTuneUp starts the updater at the command line
 * WebTuneUpCommand derives from the OS version, and reports a start failure in a message box.
 */
#include "ui/guikit/versiondlg.h"

#include <strings.h>

#include <cstdio>
#include <sstream>

#include "platform/library/library.h"
#include "platform/process/process.h"
#include "ui/guikit/module.h"
#include "ui/guikit/registry.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"

namespace qul {

namespace {

// OnDetails shows and hides these controls as a group; Build hides all of them at first, matching
// details_ = false.
const int kDetailControls[] = {VersionDlg::IDC_MONITOR_LABEL, VersionDlg::IDC_MONITOR_VERSION,
                               VersionDlg::IDC_SERVICE_LABEL, VersionDlg::IDC_SERVICE_VERSION,
                               VersionDlg::IDC_SERVICE_VERSION2};

// A version block is text, one "query=value" line per entry, queried by the
// paths "\VarFileInfo\Translation" and "\StringFileInfo\<language><code page>\<name>".
std::string queryVersion(const std::string& block, const std::string& query) {
  // Scans line by line and returns the text after the first '=' of the first line whose key
  // matches the query without regard to case; a value may itself contain '=' because only the
  // first one splits. No match, or an empty block, gives an empty string, which GetFileVersion
  // treats as not found.
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && ::strcasecmp(line.substr(0, eq).c_str(), query.c_str()) == 0) {
      return line.substr(eq + 1);
    }
  }
  return {};
}

}  // namespace

VersionDlg::VersionDlg() = default;
VersionDlg::~VersionDlg() = default;

std::string VersionDlg::GetFileVersion(const std::string& fileName) {
  // The file is loaded only to read its resources; once the load succeeds, the single return comes
  // after FreeLibrary.
  HMODULE file = LoadLibrary(GuikitDirectory() + fileName);
  if (file == nullptr) return "Unknown";
  std::string version;
  const ModuleBase base = resourceBaseOf(file);
  // The VERSION resource named "1" is copied whole into a string so queryVersion can search it as
  // text; without a resource base or that resource, the version stays empty.
  if (HRSRC found = base ? FindResource(base, "1", "VERSION") : nullptr) {
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(base, found)));
    const std::string block(bytes, SizeofResource(base, found));
    unsigned language = 0, codePage = 0;
    const std::string translation = queryVersion(block, "\\VarFileInfo\\Translation");
    // The Translation value holds two hex numbers, language then code page; each is masked to 16
    // bits and printed as four hex digits, so 1 and 2 give the key
    // \StringFileInfo\00010002\FileVersion.
    if (std::sscanf(translation.c_str(), "%x %x", &language, &codePage) == 2) {
      char query[64];
      std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\FileVersion", language & 0xFFFF,
                    codePage & 0xFFFF);
      version = queryVersion(block, query);
    }
  }
  FreeLibrary(file);
  // An empty FileVersion value and a missing one both read as Unknown, the same answer as a file
  // that will not load.
  return version.empty() ? "Unknown" : version;
}

void VersionDlg::Build() {
  // The resource module current at build time supplies every caption; it is kept in resources_ so
  // OnDetails and WebTuneUpCommand later load their strings from the same module.
  resources_ = AfxGetResourceHandle();
  auto text = [this](unsigned id) { return LoadResString(resources_, id); };
  dlg_ = std::make_unique<ui::Dialog>();
  dlg_->SetTitle(text(8060));
  dlg_->SetClientSize(440, 260);
  dlg_->AddStatic(IDC_VERSION, {16, 16, 400, 28}, text(8062) + " " + kVersion, 130, true);
  dlg_->AddStatic(IDC_VERSION2, {16, 48, 400, 20}, text(8061) + " " + kVersion);
  dlg_->AddStatic(IDC_MONITOR_LABEL, {16, 80, 170, 20}, text(8063));
  dlg_->AddStatic(IDC_MONITOR_VERSION, {190, 80, 230, 20}, GetFileVersion("qntrpswx.exe"));
  dlg_->AddStatic(IDC_SERVICE_LABEL, {16, 104, 170, 20}, text(8064));
  // Read once and shown twice, plainly and in parentheses, both inside the detail group.
  const std::string service = GetFileVersion("QulBces.exe");
  dlg_->AddStatic(IDC_SERVICE_VERSION, {190, 104, 110, 20}, service);
  dlg_->AddStatic(IDC_SERVICE_VERSION2, {310, 104, 110, 20}, "(" + service + ")");
  dlg_->AddStatic(IDC_NT_NOTE, {16, 132, 408, 40}, text(8011));
  // The note shows only on the two OS versions for which WebTuneUpCommand also picks the spooler
  // driver folder.
  const int os = CRegistry::GetOSVer();
  dlg_->ShowControl(IDC_NT_NOTE, os == OSVER_NT4 || os == OSVER_WIN2000);
  dlg_->AddButton(IDC_DETAILS, {16, 214, 120, 30}, text(8000));
  dlg_->AddButton(IDC_LEGAL, {144, 214, 80, 30}, text(8065));
  dlg_->AddButton(IDC_WEBTUNEUP, {232, 214, 110, 30}, text(8066));
  dlg_->AddButton(IDC_CLOSEBUTTON, {350, 214, 74, 30}, text(8067));
  for (int id : kDetailControls) dlg_->ShowControl(id, false);
  // Reset here because a rebuild by a second Create or DoModal would otherwise leave the flag out
  // of step with the fresh, hidden controls.
  details_ = false;
  dlg_->OnCommand(IDC_DETAILS, [this] { OnDetails(); });
  dlg_->OnCommand(IDC_LEGAL, [this] { OnLegal(); });
  dlg_->OnCommand(IDC_WEBTUNEUP, [this] { OnWebTuneUp(); });
  // Close ends the dialog with IDOK, which DoModal then returns.
  dlg_->OnCommand(IDC_CLOSEBUTTON, [this] { dlg_->EndDialog(IDOK); });
}

void VersionDlg::Create() {
  Build();
  dlg_->Create();
}

int VersionDlg::DoModal() {
  Build();
  return dlg_->DoModal();
}

void VersionDlg::OnDetails() {
  // The flag is toggled first, then the controls and the caption follow it: string 8001 while
  // details show, 8000 while hidden, the same caption Build gives.
  details_ = !details_;
  for (int id : kDetailControls) dlg_->ShowControl(id, details_);
  dlg_->SetText(IDC_DETAILS, LoadResString(resources_, details_ ? 8001 : 8000));
}

std::string VersionDlg::WebTuneUpCommand() const {
  const int os = CRegistry::GetOSVer();
  std::string folder = GuikitDirectory();
  // On those two OS versions the updater is looked for in the spooler's driver folder, subfolder 2
  // or 3 by version; on any other it is looked for beside guikit.
  if (os == OSVER_NT4 || os == OSVER_WIN2000) {
    folder = GetSystemDirectory() + "/spool/drivers/w32x86/" + (os == OSVER_NT4 ? "2/" : "3/");
  }
  // The language argument comes from a resource string, so it follows whichever resource module
  // Build found current.
  const std::string language = LoadResString(resources_, 8003);
  return ArgvToCommandLine({folder + "qntrweb.exe", "/u", "/L:" + language});
}

void VersionDlg::OnWebTuneUp() {
  std::string why;
  // StartProgram's failure text is shown under the dialog's title; a successful start shows
  // nothing.
  if (!StartProgram(WebTuneUpCommand(), nullptr, &why)) UiMessageBox(why, dlg_->GetTitle(), MB_OK | MB_ICONWARNING);
}

}  // namespace qul
