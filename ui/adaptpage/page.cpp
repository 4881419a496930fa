/*
 * Shows the adapter page for the host and carries the user's edits back through the host callback.
 * The constructor lays out every control once through Build. SetData copies the host's records and
 * subnet entries. Show creates the window and Fill turns the copies into list rows, and Refresh
 * fills them again. The buttons open modal editors or call callback_ with a CU_ code. UpdateStatus
 * keeps a modeless status box in status_ between the host's calls. The free helpers split, join
 * and check dotted decimal addresses for the editors.
 */
#include "ui/adaptpage/page.h"

#include <cctype>
#include <cstring>

#include "ui/guikit/module.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"

namespace qul::adaptpage {

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
// String numbers of the page's module beyond those the host relies on.
constexpr unsigned kPageTitle = 16;
constexpr unsigned kListHeading = 17;
constexpr unsigned kSubnetTitle = 18;
constexpr unsigned kAddressTitle = 19;
constexpr unsigned kSubnetOption = 20;
constexpr unsigned kAddressOption = 21;
constexpr unsigned kNewAddress = 22;
constexpr unsigned kStatusText = 6;
constexpr unsigned kSearchingText = 13;
// The text of this string is read as a point size for the heading. Build passes ten times it, so
// "14" gives 140, and it passes 0 when the text is not a number from 1 to 99.
constexpr unsigned kTitleSize = 8005;
// Build reads kCaptionBase + 0 to 5 for the page buttons. The editors read 7107 (OK), 7108
// (Cancel), 7109 (Remove), 7110 (Restore) and 7102 (Help) directly, and each of these is
// kCaptionBase plus its index into kFallbackCaptions.
constexpr unsigned kCaptionBase = 7101;   // Close, Help, Search, Properties, Subnets, Extra, OK, Cancel, Remove, Restore

// Index i here matches places[i] and accelerators_[i] in Build, and PreTranslate clicks
// kButtonOrder[i] when accelerators_[i] matches.
const int kButtonOrder[6] = {IDC_CLOSE, IDC_HELP, IDC_SEARCH, IDC_PROPERTIES, IDC_SUBNETS, IDC_EXTRA};
// Used wherever the module's string for a caption is empty, at the same index as its offset from
// kCaptionBase.
const char* const kFallbackCaptions[10] = {"&Close", "&Help", "&Search", "&Properties", "S&ubnets",
                                           "E&xtra", "OK", "Cancel", "&Remove", "R&estore"};

std::string helpFile() { return GuikitDirectory() + kModelPrefix + "kvd.hlp"; }

// Gives the upper-case character after the first '&', so "S&ubnets" gives 'U'. It gives ' ' when
// there is no '&' or the '&' is last, which keeps one character per button in accelerators_.
char acceleratorOf(const std::string& caption) {
  const std::size_t amp = caption.find('&');
  if (amp == std::string::npos || amp + 1 >= caption.size()) return ' ';
  return static_cast<char>(std::toupper(static_cast<unsigned char>(caption[amp + 1])));
}

// Zero-fills the whole field and then copies at most size - 1 bytes, so the field always ends in a
// zero. For example, a 15-character text in a 16-byte field fills 15 bytes and leaves the last one
// zero. size must be at least 1.
void copyText(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// strnlen stops at size, so a field with no zero byte is read as exactly size bytes. A null field
// gives "".
std::string FieldText(const char* field, std::size_t size) {
  if (field == nullptr) return {};
  return std::string(field, strnlen(field, size));
}

// Parts beyond the fourth are ignored and parts past the end stay "". For example, "10.1" gives
// "10", "1", "", "": after the second part start is 5, past the size of 4, and the loop stops.
std::array<std::string, 4> SplitAddress(const std::string& text) {
  std::array<std::string, 4> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4 && start <= text.size(); ++i) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const std::string piece = text.substr(start, dot - start);
    // Each part is read as a decimal number, as far as it goes.
    std::size_t digits = 0;
    while (digits < piece.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
    // An empty piece stays "", so "1..2" leaves the second part blank. A piece with no leading
    // digit becomes "0", and leading zeros go, so "01" becomes "1". Values above 255 are kept for
    // JoinAddress to reject. Reading at most 9 digits keeps stoul in range.
    parts[i] = piece.empty() ? "" : std::to_string(digits == 0 ? 0 : std::stoul(piece.substr(0, digits)));
    start = dot + 1;
  }
  return parts;
}

bool JoinAddress(const std::array<std::string, 4>& parts, std::string* text) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const int value = std::stoi(p);
    if (value > 255) return false;
    out += (i ? "." : "") + std::to_string(value);
  }
  *text = out;
  return true;
}

bool IsDottedAddress(const std::string& text) {
  std::array<std::string, 4> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', start);
    // The first three parts must end at a dot and the fourth must not, so "1.2.3" fails at the
    // third part and "1.2.3.4.5" fails at the fourth.
    if ((dot == std::string::npos) != (i == 3)) return false;
    parts[i] = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // When dot is npos the loop is at its last pass, so the wrapped start is never used.
    start = dot + 1;
  }
  std::string joined;
  return JoinAddress(parts, &joined);
}

// The controls and handlers exist before Show creates the window. The handlers capture this, which
// stays valid because page_ is a member and dies with the Page.
Page::Page(ModuleBase resources, CUHostCallback callback, bool extraAction)
    : res_(resources), callback_(callback), extraAction_(extraAction) {
  Build();
}

Page::~Page() = default;

std::string Page::Text(unsigned id) const { return LoadResString(res_, id); }

int Page::Message(unsigned textId, DWORD type) {
  return UiMessageBox(Text(textId), page_.GetTitle(), type);
}

void Page::Build() {
  page_.SetTitle(Text(kPageTitle));
  page_.SetClientSize(560, 396);
  page_.SetBackground(kWhite);
  page_.AddBitmap(IDC_BACKGROUND, {0, 0, 560, 64}, res_, 9004);
  page_.AddBitmap(IDC_LOGO, {496, 8, 48, 48}, res_, 9027);
  const std::string size = Text(kTitleSize);
  const int points = std::atoi(size.c_str());
  // The heading gets the point size worked out from kTitleSize.
  page_.AddStatic(IDC_TITLE, {16, 72, 520, 26}, Text(kListHeading), points > 0 && points < 100 ? points * 10 : 0,
                  true);
  // Four columns take their headings from strings 1 to 4. Fill sets each row's image to 0 or 1, a
  // position in the {9028, 9026} pair.
  page_.AddReportList(IDC_ADAPTERS, {16, 104, 528, 180}, 20,
                      {{Text(1), 90}, {Text(2), 95}, {Text(3), 75}, {Text(4), 90}}, res_, {9028, 9026});
  page_.AddStatic(IDC_SEARCHING, {16, 290, 400, 20}, Text(kSearchingText));
  // The searching notice stays hidden until OnSearch shows it, and Refresh hides it again.
  page_.ShowControl(IDC_SEARCHING, false);
  const ui::Rect places[6] = {{448, 356, 96, 26}, {348, 356, 96, 26}, {16, 316, 96, 26},
                          {116, 316, 96, 26}, {216, 316, 96, 26}, {316, 316, 96, 26}};
  // Cleared so that a second Build still leaves exactly six characters, one per entry of
  // kButtonOrder.
  accelerators_.clear();
  for (int i = 0; i < 6; ++i) {
    std::string caption = Text(kCaptionBase + static_cast<unsigned>(i));
    if (caption.empty()) caption = kFallbackCaptions[i];
    page_.AddBitmapButton(kButtonOrder[i], places[i], caption, res_, 9005, 9003);
    accelerators_ += acceleratorOf(caption);
  }
  // Extra still gets a character in accelerators_, but PreTranslate looks only at the first five,
  // so Extra cannot be pressed with Alt.
  page_.ShowControl(IDC_EXTRA, extraAction_);
  page_.OnCommand(IDC_CLOSE, [this] { OnClose(); });
  page_.OnCommand(IDC_HELP, [this] { OnHelp(); });
  page_.OnCommand(IDC_SEARCH, [this] { OnSearch(); });
  page_.OnCommand(IDC_PROPERTIES, [this] { OnProperties(); });
  page_.OnCommand(IDC_SUBNETS, [this] { OnSubnets(); });
  page_.OnCommand(IDC_EXTRA, [this] { OnExtra(); });
  // Closing the window from its frame takes the same path as the Close button, so the host gets
  // CU_CLOSED either way.
  page_.OnClose([this] { OnClose(); });
  page_.OnKey([this](int key, bool alt) { return PreTranslate(key, alt); });
}

// Counts are taken as given, and exports clamps them first. hostAdapters_ keeps the host's own
// pointer, and OnExtra passes &hostAdapters_[i] at the index the copies share. The host array must
// therefore stay valid until the next SetData. Each subnet entry is read as at most 16 bytes.
void Page::SetData(PRINTERPORTINFO* adapters, int adapterCount, char (*subnets)[16], int subnetCount) {
  adapters_.clear();
  subnets_.clear();
  hostAdapters_ = adapters;
  if (adapters != nullptr) {
    for (int i = 0; i < adapterCount; ++i) adapters_.push_back(adapters[i]);
  }
  if (subnets != nullptr) {
    for (int i = 0; i < subnetCount; ++i) subnets_.push_back(FieldText(subnets[i], 16));
  }
}

void Page::Show() {
  page_.Create();
  Fill();
}

// A row gets image 0 only when the record is both configured and installed. Configured but not
// installed shows Text(12) with the address and no model. Not configured shows Text(5) with no
// address.
void Page::Fill() {
  std::vector<ui::Row> rows;
  for (const PRINTERPORTINFO& a : adapters_) {
    const bool configured = a.Printer_configured != 0;
    const bool installed = a.Printer_installed != 0;
    ui::Row row;
    row.image = configured && installed ? 0 : 1;
    row.cells.push_back(!configured ? Text(5) : installed ? FieldText(a.PortName, sizeof(a.PortName)) : Text(12));
    row.cells.push_back(configured ? FieldText(a.IPAddress, sizeof(a.IPAddress)) : "");
    row.cells.push_back(installed ? FieldText(a.Model, sizeof(a.Model)) : "");
    row.cells.push_back(FieldText(a.MACAddress, sizeof(a.MACAddress)));
    rows.push_back(std::move(row));
  }
  page_.SetRows(IDC_ADAPTERS, std::move(rows));
  // A lone adapter is selected at once, so Properties and Extra work without a click.
  if (adapters_.size() == 1) page_.SetSelection(IDC_ADAPTERS, 0, true);
}

// searching_ is reset and the notice hidden even when the window is gone. Fill runs only while the
// window exists.
void Page::Refresh() {
  if (page_.IsWindow()) Fill();
  page_.ShowControl(IDC_SEARCHING, false);
  searching_ = false;
}

bool Page::PreTranslate(int key, bool alt) {
  if (alt) {
    // Rejecting ' ' first means the placeholder for a caption without '&' never matches.
    if (key == ' ') return false;
    // Alt and a letter press the button with that accelerator; Extra has none.
    for (int i = 0; i < 5; ++i) {
      // toupper makes 'u' and 'U' both press Subnets.
      if (accelerators_[static_cast<std::size_t>(i)] == std::toupper(key)) {
        page_.Click(kButtonOrder[i]);
        return true;
      }
    }
    return false;
  }
  // Return in the adapter list opens the address editor for the selected row.
  if (key == ui::Dialog::kKeyReturn && page_.GetFocusId() == IDC_ADAPTERS) {
    OnProperties();
    return true;
  }
  return false;
}

void Page::OnClose() {
  // The host is told before the window goes. The Page object stays in gPage, and IsOpen turns
  // false, so CUFilterDllMsg then ignores messages.
  callback_(CU_CLOSED, 0, 0);
  page_.DestroyWindow();
}

void Page::OnHelp() {
  std::string why;
  if (!RunHelpViewer("-N992 -wmain2 ", helpFile(), &why)) UiMessageBox(why, page_.GetTitle(), MB_OK | MB_ICONWARNING);
}

void Page::OnSearch() {
  searching_ = true;
  page_.ShowControl(IDC_SEARCHING, true);
  page_.Invalidate(IDC_SEARCHING);
  // searching_ stays true until the host's data comes back through Refresh.
  ui::PumpEvents();   // the notice shows before the host starts its search
  callback_(CU_REFRESH, 0, 2);
}

void Page::OnProperties() {
  const int selected = page_.GetSelection(IDC_ADAPTERS);
  // Any selection outside the copied records, including none, shows string 10 instead of opening
  // the editor.
  if (selected < 0 || selected >= static_cast<int>(adapters_.size())) {
    Message(10, MB_OK | MB_ICONINFORMATION);
    return;
  }
  EditAddress(adapters_[static_cast<std::size_t>(selected)]);
}

void Page::OnSubnets() {
  callback_(CU_REFRESH, 0, 1);
  EditSubnets();
}

void Page::OnExtra() {
  const int selected = page_.GetSelection(IDC_ADAPTERS);
  // The || chain calls back only when the selection is valid and the host pointer is set. A
  // refusal (0) and a bad selection both end in message 9.
  if (selected < 0 || selected >= static_cast<int>(adapters_.size()) || hostAdapters_ == nullptr ||
      callback_(CU_EXTRA, reinterpret_cast<std::uintptr_t>(&hostAdapters_[selected]), 0) == 0) {
    Message(9, MB_OK | MB_ICONWARNING);
  }
}

// Modal editor for one record's address. Its handlers capture dlg by reference, which holds
// because DoModal returns before dlg leaves scope. adapters_ is not changed here, so a new address
// shows only after the host refreshes the page.
void Page::EditAddress(const PRINTERPORTINFO& record) {
  ui::Dialog dlg;
  dlg.SetTitle(Text(kAddressTitle));
  dlg.SetClientSize(340, 170);
  dlg.AddStatic(IDC_STATUS_TEXT, {16, 16, 300, 20}, Text(kNewAddress));
  dlg.AddIpAddress(IDC_ADDRESS, {16, 42, 220, 32});
  dlg.AddButton(IDC_RESTORE, {248, 44, 80, 28}, Text(7110).empty() ? kFallbackCaptions[9] : Text(7110));
  dlg.AddButton(IDC_OK, {40, 120, 80, 30}, Text(7107).empty() ? kFallbackCaptions[6] : Text(7107));
  dlg.AddButton(IDC_CANCEL, {130, 120, 80, 30}, Text(7108).empty() ? kFallbackCaptions[7] : Text(7108));
  dlg.AddButton(IDC_EDITOR_HELP, {220, 120, 80, 30}, Text(7102).empty() ? kFallbackCaptions[1] : Text(7102));
  const std::string current = FieldText(record.IPAddress, sizeof(record.IPAddress));
  dlg.SetAddress(IDC_ADDRESS, SplitAddress(current));
  dlg.OnCommand(IDC_RESTORE, [&dlg, current] { dlg.SetAddress(IDC_ADDRESS, SplitAddress(current)); });
  dlg.OnCommand(IDC_CANCEL, [&dlg] { dlg.EndDialog(IDCANCEL); });
  dlg.OnCommand(IDC_EDITOR_HELP, [&dlg] {
    std::string why;
    if (!RunHelpViewer("-N983 ", helpFile(), &why)) UiMessageBox(why, dlg.GetTitle(), MB_OK | MB_ICONWARNING);
  });
  dlg.OnCommand(IDC_OK, [this, &dlg, &record] {
    std::string text;
    if (!JoinAddress(dlg.GetAddress(IDC_ADDRESS), &text)) {
      UiMessageBox("Enter a number from 0 to 255 in each of the four fields.", dlg.GetTitle(),
                   MB_OK | MB_ICONWARNING);
      return;
    }
    // The host gets a copy carrying the new address, and the copy lives only for the duration of
    // the callback.
    PRINTERPORTINFO copy = record;
    copyText(copy.IPAddress, sizeof(copy.IPAddress), text);
    const int result = callback_(CU_SET_ADDRESS, reinterpret_cast<std::uintptr_t>(&copy), 0);
    // A refused address keeps the editor open so that it can be corrected.
    switch (result) {
      case 0:
      case 3: UiMessageBox(Text(8), page_.GetTitle(), MB_OK | MB_ICONWARNING); return;
      case 2: UiMessageBox(Text(7), page_.GetTitle(), MB_OK | MB_ICONWARNING); return;
      case 4: UiMessageBox(Text(11), page_.GetTitle(), MB_OK | MB_ICONWARNING); return;
      // Any result other than 0, 2, 3 or 4, such as 1, counts as accepted: the page asks for a
      // refresh and the editor closes.
      default:
        callback_(CU_REFRESH, 0, 1);
        dlg.EndDialog(IDOK);
    }
  });
  dlg.DoModal();
}

// Modal editor for the subnet list. It starts with subnets_ as it stands when the editor opens.
// The radio buttons only switch which field is enabled.
void Page::EditSubnets() {
  ui::Dialog dlg;
  dlg.SetTitle(Text(kSubnetTitle));
  dlg.SetClientSize(380, 300);
  dlg.AddListBox(IDC_SUBNET_LIST, {16, 16, 220, 148});
  dlg.AddButton(IDC_REMOVE, {250, 16, 110, 30}, Text(7109).empty() ? kFallbackCaptions[8] : Text(7109));
  dlg.AddRadio(IDC_OPTION_SUBNET, {16, 178, 150, 26}, Text(kSubnetOption), true);
  dlg.AddIpAddress(IDC_SUBNET_FIELD, {170, 176, 196, 32});
  dlg.AddRadio(IDC_OPTION_ADDRESS, {16, 216, 150, 26}, Text(kAddressOption), false);
  dlg.AddIpAddress(IDC_ADDRESS_FIELD, {170, 214, 196, 32});
  dlg.AddButton(IDC_OK, {100, 258, 80, 30}, Text(7107).empty() ? kFallbackCaptions[6] : Text(7107));
  dlg.AddButton(IDC_CANCEL, {200, 258, 80, 30}, Text(7108).empty() ? kFallbackCaptions[7] : Text(7108));
  // Every entry of the host is listed and sent back as it came, also one that
  // is no dotted address (the host may know what it means): the user removes
  // what should go, nothing is dropped unseen.
  for (const std::string& s : subnets_) dlg.AddItem(IDC_SUBNET_LIST, s);
  auto options = [&dlg] {
    const bool subnet = dlg.GetCheck(IDC_OPTION_SUBNET);
    dlg.EnableControl(IDC_SUBNET_FIELD, subnet);
    dlg.EnableControl(IDC_ADDRESS_FIELD, !subnet);
  };
  dlg.SetCheck(IDC_OPTION_SUBNET, true);
  options();
  dlg.OnCommand(IDC_OPTION_SUBNET, options);
  dlg.OnCommand(IDC_OPTION_ADDRESS, options);
  dlg.OnCommand(IDC_REMOVE, [&dlg] { dlg.DeleteItem(IDC_SUBNET_LIST, dlg.GetSelection(IDC_SUBNET_LIST)); });
  dlg.OnCommand(IDC_CANCEL, [&dlg] { dlg.EndDialog(IDCANCEL); });
  dlg.OnCommand(IDC_OK, [this, &dlg] {
    // The field is picked by whether it is blank, not by the radio. The subnet field wins when
    // both hold text, and 0 means nothing new to add.
    const int field = !dlg.IsAddressBlank(IDC_SUBNET_FIELD) ? IDC_SUBNET_FIELD
                      : !dlg.IsAddressBlank(IDC_ADDRESS_FIELD) ? IDC_ADDRESS_FIELD
                                                               : 0;
    if (field != 0) {
      std::string text;
      if (!JoinAddress(dlg.GetAddress(field), &text)) {
        UiMessageBox("Enter a number from 0 to 255 in each of the four fields.", dlg.GetTitle(),
                     MB_OK | MB_ICONWARNING);
        return;
      }
      dlg.AddItem(IDC_SUBNET_LIST, text);
      // The new entry joins the list and the field is cleared before the whole list is sent.
      dlg.SetAddress(field, {});
    }
    const std::vector<std::string>& items = dlg.GetItems(IDC_SUBNET_LIST);
    // 16 bytes each, zero-filled; a host entry that filled all 16 goes back whole.
    std::vector<char> entries(items.size() * 16 + 16, '\0');
    for (std::size_t i = 0; i < items.size(); ++i)
      std::memcpy(&entries[i * 16], items[i].data(), std::min<std::size_t>(items[i].size(), 16));
    callback_(CU_SET_SUBNETS, reinterpret_cast<std::uintptr_t>(entries.data()), items.size());
    dlg.EndDialog(IDOK);
  });
  dlg.DoModal();
}

// Code 0 destroys the status box and 1 opens it, while repeated 1s keep the box already shown.
// Code 2 shows the warning, and any other code returns 0. exports mirrors codes 0 to 2 when there
// is no page.
int Page::UpdateStatus(int code) {
  switch (code) {
    case 0:
      status_.reset();
      return 1;
    case 1:
      if (!status_ || !status_->IsWindow()) {
        status_ = std::make_unique<ui::Dialog>();
        status_->SetTitle(page_.GetTitle());
        status_->SetClientSize(340, 80);
        status_->AddStatic(IDC_STATUS_TEXT, {16, 24, 308, 40}, Text(kStatusText));
        // The empty close handler leaves the box open until code 0 comes.
        status_->OnClose([] {});   // it closes when the host says so
        status_->Create();
      }
      return 1;
    case 2:
      UiMessageBox(Text(14), Text(15), MB_OK | MB_ICONWARNING);
      return 1;
    default:
      return 0;
  }
}

}  // namespace qul::adaptpage
