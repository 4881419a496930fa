/*
 * Keeps a model of a dialog's controls, keyed by number, with the order in which they were first
 * added, and mirrors it onto a native window when DialogWindow::make supplies one. Setters change
 * the model and then push the control to the window. The Note methods record changes that come
 * from the window and push nothing back, except where a checked radio has to clear its neighbours.
 * Clicks and commands run copies of registered handlers. Modal runs hand the dialog to one
 * process-wide driver, which is simply called in place when there is no window. Every lookup by
 * number throws std::out_of_range when the control was never added.
 */
#include <stdexcept>

#include "platform/ui/messagebox.h"
#include "ui/widgets/widgets.h"
#include "ui/widgets/window.h"

namespace qul::ui {

namespace {

// There is one driver for every dialog in the process; it is a function-local static so that it
// exists before first use.
std::function<void(Dialog&)>& modalDriver() {
  static std::function<void(Dialog&)> driver;
  return driver;
}

}  // namespace

Dialog::Dialog() = default;

Dialog::~Dialog() { DestroyWindow(); }

void Dialog::SetModalDriver(std::function<void(Dialog&)> driver) { modalDriver() = std::move(driver); }

void Dialog::SetTitle(const std::string& title) { title_ = title; }

void Dialog::SetClientSize(int w, int h) {
  width_ = w;
  height_ = h;
}

// Adding a number that already exists resets that control to defaults but keeps its first place in
// order_, which radio groups rely on.
Control& Dialog::Add(int id, Kind kind, Rect r) {
  if (controls_.count(id) == 0) order_.push_back(id);
  Control& c = controls_[id];
  c = Control{};
  c.kind = kind;
  c.rect = r;
  return c;
}

Control& Dialog::Get(int id) {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw std::out_of_range("no control " + std::to_string(id));
  return it->second;
}

const Control& Dialog::GetControl(int id) const {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw std::out_of_range("no control " + std::to_string(id));
  return it->second;
}

void Dialog::AddStatic(int id, Rect r, const std::string& text, int pointTenths, bool bold) {
  Control& c = Add(id, Kind::Static, r);
  c.text = text;
  c.pointTenths = pointTenths;
  c.bold = bold;
}

void Dialog::AddButton(int id, Rect r, const std::string& text) { Add(id, Kind::Button, r).text = text; }

void Dialog::AddBitmapButton(int id, Rect r, const std::string& text, ModuleBase module, int up, int down) {
  Control& c = Add(id, Kind::BitmapButton, r);
  c.text = text;
  c.module = module;
  c.bitmap = up;
  c.bitmapDown = down;
}

void Dialog::AddRadio(int id, Rect r, const std::string& text, bool groupStart) {
  Control& c = Add(id, Kind::Radio, r);
  c.text = text;
  c.groupStart = groupStart;
}

void Dialog::AddCheck(int id, Rect r, const std::string& text) { Add(id, Kind::Check, r).text = text; }

void Dialog::AddBitmap(int id, Rect r, ModuleBase module, int bitmap) {
  Control& c = Add(id, Kind::Bitmap, r);
  c.module = module;
  c.bitmap = bitmap;
}

void Dialog::AddIpAddress(int id, Rect r) { Add(id, Kind::IpAddress, r); }

void Dialog::AddListBox(int id, Rect r) { Add(id, Kind::ListBox, r); }

void Dialog::AddReportList(int id, Rect r, int iconColumnWidth, std::vector<Column> columns, ModuleBase module,
                           std::vector<int> images) {
  Control& c = Add(id, Kind::ReportList, r);
  c.iconColumnWidth = iconColumnWidth;
  c.columns = std::move(columns);
  c.module = module;
  c.images = std::move(images);
}

void Dialog::AddLink(int id, Rect r, const std::string& text) { Add(id, Kind::Link, r).text = text; }

void Dialog::AddCanvas(int id, Rect r, std::function<void(CDC&)> paint) {
  Add(id, Kind::Canvas, r).paint = std::move(paint);
}

void Dialog::Open(bool modal) {
  // Any earlier window is destroyed first, so reopening builds a fresh one; exists_ is set even
  // when make() returns no window.
  DestroyWindow();
  modal_ = modal;
  exists_ = true;
  window_ = DialogWindow::make(*this, modal);
}

void Dialog::Create() {
  Open(false);
  if (window_) window_->showModeless();
}

int Dialog::DoModal() {
  Open(true);
  // A run that ends without EndDialog reports IDCANCEL.
  result_ = IDCANCEL;
  modalRunning_ = true;
  // The driver is copied before the run starts, so replacing it during the run does not change the
  // one this run uses.
  auto driver = modalDriver();
  if (window_) {
    result_ = window_->runModal([this, driver] {
      if (driver) driver(*this);
    });
  } else if (driver) {
    // Without a window, the driver is called once in place, and result_ is whatever EndDialog set
    // in the meantime.
    driver(*this);
  }
  modalRunning_ = false;
  const int result = result_;
  DestroyWindow();
  return result;
}

void Dialog::EndDialog(int code) {
  result_ = code;
  // A running modal window is stopped through endModal and left for DoModal to destroy. A modeless
  // dialog is destroyed at once. A modal one that is not running only stops counting as open.
  if (modal_ && window_ && modalRunning_) {
    window_->endModal(code);
    return;
  }
  if (!modal_) DestroyWindow();
  else exists_ = false;
}

void Dialog::DestroyWindow() {
  window_.reset();
  exists_ = false;
}

void Dialog::Push(int id) {
  // With no window there is nothing to update; every caller has just looked the number up through
  // Get, so at() finds it.
  if (window_) window_->push(id, controls_.at(id));
}

void Dialog::SetText(int id, const std::string& text) {
  Get(id).text = text;
  Push(id);
}

std::string Dialog::GetText(int id) const { return GetControl(id).text; }

void Dialog::ShowControl(int id, bool shown) {
  Get(id).visible = shown;
  Push(id);
}

bool Dialog::IsVisible(int id) const { return GetControl(id).visible; }

void Dialog::EnableControl(int id, bool enabled) {
  Get(id).enabled = enabled;
  Push(id);
}

bool Dialog::IsEnabled(int id) const { return GetControl(id).enabled; }

void Dialog::SetCheck(int id, bool checked) {
  Control& c = Get(id);
  if (c.kind == Kind::Radio && checked) {
    // The group runs from its first button to the next group start.
    std::size_t at = 0;
    while (at < order_.size() && order_[at] != id) ++at;
    // Walk back from the button to the nearest group start, or to the first control. With order 10
    // (start), 11, 12, 20 (start), 21, checking 12 gives at = 2 and first = 0, so 10 and 11 are
    // cleared and the loop stops at 20.
    std::size_t first = at;
    while (first > 0 && !controls_[order_[first]].groupStart) --first;
    for (std::size_t i = first; i < order_.size(); ++i) {
      Control& other = controls_[order_[i]];
      if (i > first && other.groupStart) break;
      // Only radios that actually change are cleared and pushed; check boxes and other kinds
      // inside the span are left alone.
      if (other.kind == Kind::Radio && order_[i] != id && other.checked) {
        other.checked = false;
        Push(order_[i]);
      }
    }
  }
  c.checked = checked;
  Push(id);
}

bool Dialog::GetCheck(int id) const { return GetControl(id).checked; }

void Dialog::SetBitmap(int id, ModuleBase module, int bitmap) {
  Control& c = Get(id);
  c.module = module;
  c.bitmap = bitmap;
  // Drops any bytes stored by SetBitmapBytes, so the control is described only by its module and
  // number again.
  c.bitmapBytes.clear();
  Push(id);
}

void Dialog::SetBitmapBytes(int id, std::string bmp) {
  Control& c = Get(id);
  c.bitmapBytes = std::move(bmp);
  Push(id);
}

void Dialog::Invalidate(int id) {
  if (window_) window_->refresh(id);
}

void Dialog::SetRows(int id, std::vector<Row> rows) {
  Control& c = Get(id);
  c.rows = std::move(rows);
  // New rows reset both the selection and the focus to −1.
  c.selected = -1;
  c.focused = -1;
  Push(id);
}

const std::vector<Row>& Dialog::GetRows(int id) const { return GetControl(id).rows; }

void Dialog::AddItem(int id, const std::string& item) {
  Get(id).items.push_back(item);
  Push(id);
}

void Dialog::DeleteItem(int id, int index) {
  Control& c = Get(id);
  if (index < 0 || index >= static_cast<int>(c.items.size())) return;
  c.items.erase(c.items.begin() + index);
  // A selection past the new end moves to the last item. With three items and 2 selected, deleting
  // 0 leaves two items and selection 1; emptying the list gives −1.
  if (c.selected >= static_cast<int>(c.items.size())) c.selected = static_cast<int>(c.items.size()) - 1;
  Push(id);
}

const std::vector<std::string>& Dialog::GetItems(int id) const { return GetControl(id).items; }

void Dialog::SetSelection(int id, int index, bool focus) {
  Control& c = Get(id);
  // Report lists count rows and other kinds count items; an index outside that range, such as 5
  // among 3, selects nothing (−1).
  const int size = static_cast<int>(c.kind == Kind::ReportList ? c.rows.size() : c.items.size());
  c.selected = index >= 0 && index < size ? index : -1;
  if (focus) c.focused = c.selected;
  Push(id);
}

int Dialog::GetSelection(int id) const { return GetControl(id).selected; }

void Dialog::SetAddress(int id, const std::array<std::string, 4>& parts) {
  Get(id).ip = parts;
  Push(id);
}

std::array<std::string, 4> Dialog::GetAddress(int id) const { return GetControl(id).ip; }

bool Dialog::IsAddressBlank(int id) const {
  for (const std::string& p : GetControl(id).ip) {
    if (!p.empty()) return false;
  }
  return true;
}

bool Dialog::Click(int id) {
  auto it = controls_.find(id);
  // Unknown, disabled or hidden controls ignore the click. Radio buttons and check boxes change
  // state before the handler runs, so the handler reads the new value, and they report true even
  // when no handler is registered.
  if (it == controls_.end() || !it->second.enabled || !it->second.visible) return false;
  if (it->second.kind == Kind::Radio) SetCheck(id, true);
  if (it->second.kind == Kind::Check) SetCheck(id, !it->second.checked);
  auto handler = commands_.find(id);
  if (handler == commands_.end()) return it->second.kind == Kind::Radio || it->second.kind == Kind::Check;
  Handler copy = handler->second;   // the handler may close and rebuild the dialog
  copy();
  return true;
}

bool Dialog::RunCommand(int id) {
  auto handler = commands_.find(id);
  // Unlike Click, this ignores the enabled and visible state and changes no check.
  if (handler == commands_.end()) return false;
  Handler copy = handler->second;
  copy();
  return true;
}

bool Dialog::PressKey(int key, bool alt) { return keyHandler_ ? keyHandler_(key, alt) : false; }

void Dialog::SetFocusId(int id) {
  focus_ = id;
  if (window_) window_->setFocus(id);
}

bool Dialog::Capture(const std::string& pngPath, std::string* why) {
  if (!window_) {
    if (why) *why = "the dialog has no window (no display)";
    return false;
  }
  return window_->capture(pngPath, why);
}

// The Note methods record what the window already shows, so they update the model without pushing
// it back.
void Dialog::NoteText(int id, const std::string& text) { Get(id).text = text; }

void Dialog::NoteCheck(int id, bool checked) {
  Control& c = Get(id);
  if (c.kind == Kind::Radio && checked) {
    // A radio checked on screen still goes through SetCheck, so the other radios in its group are
    // cleared and pushed.
    SetCheck(id, true);
    return;
  }
  c.checked = checked;
}

void Dialog::NoteSelection(int id, int index) {
  Control& c = Get(id);
  // The index is stored as given, without the range check that SetSelection applies.
  c.selected = index;
  c.focused = index;
}

void Dialog::NoteAddress(int id, int part, const std::string& text) {
  // Parts outside 0..3 are ignored.
  if (part >= 0 && part < 4) Get(id).ip[static_cast<std::size_t>(part)] = text;
}

void Dialog::NoteClosedByPerson() {
  // A registered close handler decides what closing means; without one, the dialog ends as
  // cancelled.
  if (closeHandler_) {
    Handler copy = closeHandler_;
    copy();
  } else {
    EndDialog(IDCANCEL);
  }
}

}  // namespace qul::ui
