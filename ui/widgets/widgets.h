// The window classes the utility components stand on: modeless and modal
// dialogs holding static texts, push buttons, owner-drawn bitmap buttons,
// option buttons, check boxes, transparent static bitmaps, address fields,
// list boxes, report list views with an image list, links and painted areas.
//
// A Dialog keeps the state of its controls itself (texts, checks, rows,
// selection, visibility) and mirrors it into a real window when the window
// toolkit runs on a display. Without a display the dialog works the same way
// with no window, so the code that decides what is shown can be driven and
// checked by tests: Click() presses a button as a person would.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/widgets/dc.h"

namespace qul::ui {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// Starts the toolkit once for the process when a display is there. False (with
// the reason in `why`) when there is none; dialogs then run without windows.
bool InitToolkit(std::string* why = nullptr);
bool ToolkitActive();
// Handles what is waiting in the toolkit's queue (no-op without a toolkit).
void PumpEvents();
// Runs the toolkit's loop until QuitLoop() is called.
void RunLoop();
void QuitLoop();
// Calls `work` from the toolkit's loop once it runs (at once without a toolkit).
void CallAfter(std::function<void()> work);

enum class Kind { Static, Button, BitmapButton, Radio, Check, Bitmap, IpAddress, ListBox, ReportList, Link, Canvas };

struct Column {
  std::string title;
  int width = 0;
};

struct Row {
  int image = 0;
  std::vector<std::string> cells;   // one per column after the icon column
};

struct Control {
  Kind kind = Kind::Static;
  Rect rect;
  std::string text;
  bool visible = true;
  bool enabled = true;
  bool checked = false;
  bool groupStart = false;
  int pointTenths = 0;   // font size in tenths of a point; 0 keeps the default
  bool bold = false;
  ModuleBase module = nullptr;
  int bitmap = 0;        // bitmap id (up picture of a bitmap button)
  int bitmapDown = 0;
  std::string bitmapBytes;          // a bitmap kept by value (from a module since unloaded)
  std::vector<Column> columns;      // report list: after the icon column
  int iconColumnWidth = 0;
  std::vector<int> images;          // report list: image list bitmaps (ids in `module`)
  std::vector<Row> rows;
  std::vector<std::string> items;   // list box
  int selected = -1;                // list selection
  int focused = -1;
  std::array<std::string, 4> ip;    // address fields
  std::function<void(CDC&)> paint;
};

class DialogWindow;   // the real window (toolkit side)

class Dialog {
 public:
  using Handler = std::function<void()>;
  // A key pressed in the dialog: the key (upper-case letter, or the codes
  // below) and whether Alt was held. True when it was handled.
  using KeyHandler = std::function<bool(int key, bool alt)>;
  // Help asked for a control through its context menu (a right click); true when shown.
  using ContextHelpHandler = std::function<bool(int controlId)>;
  static constexpr int kKeyReturn = 0x0D;
  static constexpr int kKeyF1 = 0x70;

  Dialog();
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // ---- layout (before Create or DoModal) ----
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const { return title_; }
  void SetClientSize(int w, int h);
  void SetBackground(COLORREF color) { background_ = color; hasBackground_ = true; }
  void AddStatic(int id, Rect r, const std::string& text, int pointTenths = 0, bool bold = false);
  void AddButton(int id, Rect r, const std::string& text);
  void AddBitmapButton(int id, Rect r, const std::string& text, ModuleBase module, int up, int down);
  void AddRadio(int id, Rect r, const std::string& text, bool groupStart);
  void AddCheck(int id, Rect r, const std::string& text);
  void AddBitmap(int id, Rect r, ModuleBase module, int bitmap);
  void AddIpAddress(int id, Rect r);
  void AddListBox(int id, Rect r);
  void AddReportList(int id, Rect r, int iconColumnWidth, std::vector<Column> columns, ModuleBase module,
                     std::vector<int> images);
  void AddLink(int id, Rect r, const std::string& text);
  void AddCanvas(int id, Rect r, std::function<void(CDC&)> paint);

  // ---- handlers ----
  void OnCommand(int id, Handler handler) { commands_[id] = std::move(handler); }
  void OnKey(KeyHandler handler) { keyHandler_ = std::move(handler); }
  void OnContextHelp(ContextHelpHandler handler) { contextHelpHandler_ = std::move(handler); }
  void OnClose(Handler handler) { closeHandler_ = std::move(handler); }

  // ---- life ----
  // Creates the dialog modeless and shows it (a window when the toolkit runs).
  void Create();
  // Runs the dialog modal; the code given to EndDialog.
  int DoModal();
  void EndDialog(int code);
  void DestroyWindow();
  bool IsWindow() const { return exists_; }
  bool IsModal() const { return modal_; }
  bool HasRealWindow() const { return window_ != nullptr; }
  // Tests and tools may drive every modal run: the driver is called once the
  // dialog is up (from the toolkit's loop when there is one) and presses its
  // buttons; without a driver and without a toolkit a modal run ends at once
  // with IDCANCEL (2).
  static void SetModalDriver(std::function<void(Dialog&)> driver);

  // ---- controls ----
  bool HasControl(int id) const { return controls_.count(id) != 0; }
  const Control& GetControl(int id) const;
  void SetText(int id, const std::string& text);
  std::string GetText(int id) const;
  void ShowControl(int id, bool shown);
  bool IsVisible(int id) const;
  void EnableControl(int id, bool enabled);
  bool IsEnabled(int id) const;
  void SetCheck(int id, bool checked);   // an option button unchecks the rest of its group
  bool GetCheck(int id) const;
  void SetBitmap(int id, ModuleBase module, int bitmap);
  void SetBitmapBytes(int id, std::string bmp);
  void Invalidate(int id);

  // report list
  void SetRows(int id, std::vector<Row> rows);
  const std::vector<Row>& GetRows(int id) const;
  // list box
  void AddItem(int id, const std::string& item);
  void DeleteItem(int id, int index);
  const std::vector<std::string>& GetItems(int id) const;
  // report list or list box
  void SetSelection(int id, int index, bool focus = true);
  int GetSelection(int id) const;
  // address fields
  void SetAddress(int id, const std::array<std::string, 4>& parts);
  std::array<std::string, 4> GetAddress(int id) const;
  bool IsAddressBlank(int id) const;

  // ---- acting as a person ----
  // Presses button `id` (or clicks a link); false when there is no such enabled control.
  bool Click(int id);
  bool PressKey(int key, bool alt);
  // Asks for help on control `id` as its context menu does; false when none is shown.
  bool ContextHelp(int id) { return contextHelpHandler_ ? contextHelpHandler_(id) : false; }
  // Runs the handler of `id` without touching the control's state.
  bool RunCommand(int id);
  // The control with the keyboard focus (-1 when none is known).
  int GetFocusId() const { return focus_; }
  void SetFocusId(int id);

  // Writes what the window shows now to a PNG file; false without a real window.
  bool Capture(const std::string& pngPath, std::string* why = nullptr);

  // Called by the toolkit side when a person changed a control.
  void NoteText(int id, const std::string& text);
  void NoteCheck(int id, bool checked);
  void NoteSelection(int id, int index);
  void NoteAddress(int id, int part, const std::string& text);
  void NoteClosedByPerson();
  void NoteFocus(int id) { focus_ = id; }

 private:
  Control& Add(int id, Kind kind, Rect r);
  Control& Get(int id);
  void Push(int id);
  void Open(bool modal);

  std::string title_;
  int width_ = 300;
  int height_ = 200;
  COLORREF background_ = 0;
  bool hasBackground_ = false;
  std::map<int, Control> controls_;
  std::vector<int> order_;   // creation order (tab order)
  std::map<int, Handler> commands_;
  KeyHandler keyHandler_;
  ContextHelpHandler contextHelpHandler_;
  Handler closeHandler_;
  bool exists_ = false;
  bool modal_ = false;
  bool modalRunning_ = false;
  int result_ = 0;
  int focus_ = -1;
  std::unique_ptr<DialogWindow> window_;

  friend class DialogWindow;
};

}  // namespace qul::ui
