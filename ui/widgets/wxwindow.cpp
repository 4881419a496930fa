// The toolkit side of the widget layer: the only file that speaks to
// wxWidgets (GTK 3). It builds a real window from a Dialog's controls, keeps
// it in step with them and reports what a person does back to the Dialog.
#include <gtk/gtk.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/imaglist.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>
#include <wx/wx.h>

#include <cstdlib>
#include <map>

#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"
#include "ui/widgets/window.h"

namespace qul {

namespace {

// Set only once InitToolkit succeeds. Every free function here and DialogWindow::make check it,
// and without it they act at once or return null.
bool gToolkit = false;

class QulApp : public wxApp {
 public:
  // Returning true lets CallOnInit in InitToolkit succeed.
  bool OnInit() override { return true; }
};

// The low byte is red, the next green, the third blue. For example, 0x0000FF gives pure red (255,
// 0, 0).
wxColour colourOf(COLORREF c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// A bitmap from BMP bytes with `transparent` left out; invalid when the bytes are no bitmap.
wxBitmap bitmapFrom(std::string_view bytes, COLORREF transparent) {
  // Empty bytes give an invalid bitmap without reaching the image reader.
  if (bytes.empty()) return wxBitmap();
  wxMemoryInputStream in(bytes.data(), bytes.size());
  wxImage image(in, wxBITMAP_TYPE_BMP);
  if (!image.IsOk()) return wxBitmap();
  // Pixels of exactly this colour become transparent when the bitmap is drawn with its mask, as
  // every DrawBitmap call here does.
  image.SetMaskColour(transparent & 0xFF, (transparent >> 8) & 0xFF, (transparent >> 16) & 0xFF);
  return wxBitmap(image);
}

// Bitmap buttons, static bitmaps and report-list images all load through here, keying out the
// shared kTransparentColor.
wxBitmap resourceBitmap(ModuleBase module, int id) {
  return bitmapFrom(LoadBitmapBytes(module, id), kTransparentColor);
}

// Draws on a real painting context.
class WxDC : public CDC {
 public:
  // Adapts the CDC calls of canvas paint functions onto the painting context. The reference is
  // only valid while the paint event runs.
  explicit WxDC(wxDC& dc) : dc_(dc) {}
  // Returns false when the resource is no readable bitmap, so the paint function can tell nothing
  // was drawn.
  bool DrawBitmap(ModuleBase module, int id, int x, int y, COLORREF transparent) override {
    wxBitmap bmp = bitmapFrom(LoadBitmapBytes(module, id), transparent);
    if (!bmp.IsOk()) return false;
    dc_.DrawBitmap(bmp, x, y, true);
    return true;
  }
  void DrawText(const std::string& text, int x, int y) override { dc_.DrawText(wxString::FromUTF8(text), x, y); }

 private:
  wxDC& dc_;
};

// A window that paints itself through a function (bitmaps, owner-drawn buttons, canvases).
class PaintPanel : public wxWindow {
 public:
  PaintPanel(wxWindow* parent, const wxPoint& pos, const wxSize& size, std::function<void(wxDC&)> paint)
      : wxWindow(parent, wxID_ANY, pos, size, wxFULL_REPAINT_ON_RESIZE), paint_(std::move(paint)) {
    // The panel erases its own background in the paint handler, not through the toolkit.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxPaintDC dc(this);
      // Clearing with the parent's colour lets the dialog background set on panel_ show through
      // the transparent parts of bitmaps.
      dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
      dc.Clear();
      // paint_ runs on every paint, so it draws the control as it is now.
      paint_(dc);
    });
  }
  std::function<void(wxDC&)> paint_;
};

}  // namespace

int UiMessageBox(const std::string& text, const std::string& caption, DWORD type) {
  // With no toolkit, or when QUL_MSGBOX_ANSWER is set, the call goes to MessageBox instead of
  // showing a window.
  if (!gToolkit || std::getenv("QUL_MSGBOX_ANSWER") != nullptr) return MessageBox(text, caption, type);
  long style = wxCENTRE;
  // The low four bits choose the buttons. Only MB_YESNO and MB_OKCANCEL get their own buttons, and
  // any other value shows OK alone.
  const DWORD buttons = type & 0xF;
  style |= buttons == MB_YESNO ? wxYES_NO : buttons == MB_OKCANCEL ? (wxOK | wxCANCEL) : wxOK;
  // The next four bits choose the icon; a value matching none of the four adds no icon.
  const DWORD icon = type & 0xF0;
  if (icon == MB_ICONERROR) style |= wxICON_ERROR;
  if (icon == MB_ICONWARNING) style |= wxICON_WARNING;
  if (icon == MB_ICONINFORMATION) style |= wxICON_INFORMATION;
  if (icon == MB_ICONQUESTION) style |= wxICON_QUESTION;
  wxMessageDialog box(nullptr, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
  // Any answer other than yes, no or cancel reports IDOK.
  switch (box.ShowModal()) {
    case wxID_YES: return IDYES;
    case wxID_NO: return IDNO;
    case wxID_CANCEL: return IDCANCEL;
    default: return IDOK;
  }
}

namespace ui {

bool InitToolkit(std::string* why) {
  // Later calls return at once once the toolkit has started.
  if (gToolkit) return true;
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (display == nullptr || *display == '\0') {
    if (why) *why = "no display (DISPLAY is not set)";
    return false;
  }
  // Kept static so the arguments handed to wxEntryStart stay valid after this function returns.
  static int argc = 1;
  static char name[] = "qul";
  static char* argv[] = {name, nullptr};
  // The instance must be set before wxEntryStart, which then starts this app object.
  wxApp::SetInstance(new QulApp());
  // On failure gToolkit stays false, so dialogs keep running without windows.
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
    if (why) *why = std::string("the window toolkit could not open display ") + display;
    return false;
  }
  // Registers the image handlers that bitmapFrom needs to decode BMP bytes from memory.
  wxInitAllImageHandlers();
  gToolkit = true;
  return true;
}

bool ToolkitActive() { return gToolkit; }

void PumpEvents() {
  if (!gToolkit) return;
  // Three rounds let work queued by one stage, such as an idle handler posting an event, run in
  // the next round. The bound keeps the call from spinning forever.
  for (int round = 0; round < 3; ++round) {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Idle handling comes last in each round, after the wx and GTK queues are drained.
    wxTheApp->ProcessIdle();
  }
}

void RunLoop() {
  if (gToolkit) wxTheApp->MainLoop();
}

void QuitLoop() {
  if (gToolkit) wxTheApp->ExitMainLoop();
}

// Without a toolkit the work runs synchronously inside this call.
void CallAfter(std::function<void()> work) {
  if (gToolkit) {
    wxTheApp->CallAfter(std::move(work));
  } else {
    work();
  }
}

namespace {

class WxDialog : public wxDialog {
 public:
  WxDialog(const std::string& title, int w, int h)
      : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(title), wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE) {
    // Sizes the inside area, not the frame, to the dialog's width and height.
    SetClientSize(w, h);
  }
};

// True when every pixel of the surface has the colour of the first.
bool blank(cairo_surface_t* surface) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  // An RGB24 pixel takes 32 bits with the top byte unused, so only the low 24 bits are compared.
  const auto first = reinterpret_cast<const std::uint32_t*>(data)[0] & 0xFFFFFF;
  for (int y = 0; y < h; ++y) {
    // Rows are reached through the stride, which may be wider than four bytes per pixel.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      if ((row[x] & 0xFFFFFF) != first) return false;
    }
  }
  return true;
}

// Mirrors one Dialog in a wxDialog. It maps control ids to their wx windows and reports what a
// person does back through owner_.
class WxDialogWindow : public DialogWindow {
 public:
  WxDialogWindow(Dialog& owner, const std::string& title, int w, int h, bool hasBackground, COLORREF background)
      : owner_(&owner), dlg_(new WxDialog(title, w, h)) {
    // The controls sit on one panel: a dialog with a single child would stretch
    // that child over its whole area.
    panel_ = new wxPanel(dlg_, wxID_ANY, wxPoint(0, 0), wxSize(w, h));
    if (hasBackground) panel_->SetBackgroundColour(colourOf(background));
    // The close box is vetoed and handed to the Dialog, which decides what closing means. Once
    // owner_ is null during teardown, the close goes through normally.
    dlg_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
      if (owner_ == nullptr) {
        e.Skip();
        return;
      }
      e.Veto();
      owner_->NoteClosedByPerson();
    });
    // The char hook sees keys before the focused control does, so dialog shortcuts work wherever
    // the focus is.
    dlg_->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) { onKey(e); });
  }

  ~WxDialogWindow() override {
    // Cleared first so handlers fired by EndModal, Hide or Destroy do not reach a Dialog that is
    // going away.
    owner_ = nullptr;
    // Ends a running modal loop, so ShowModal returns before the window is destroyed.
    if (dlg_->IsModal()) dlg_->EndModal(wxID_CANCEL);
    dlg_->Hide();
    dlg_->Destroy();   // deleted once the toolkit is idle: it may be inside one of its own handlers
  }

  void build(const std::vector<int>& order, const std::map<int, Control>& controls) {
    // Every window is created before any state is pushed, and creation follows order_, so the tab
    // order follows it too.
    for (int id : order) add(id, controls.at(id));
    for (int id : order) push(id, controls.at(id));
  }

  void push(int id, const Control& c) override {
    auto it = windows_.find(id);
    // Ids with no wx window are ignored.
    if (it == windows_.end()) return;
    wxWindow* w = it->second;
    w->Show(c.visible);
    w->Enable(c.enabled);
    switch (c.kind) {
      case Kind::Static:
      case Kind::Link:
        // Skips SetLabel when the text is unchanged, so repeated pushes do not relabel and redraw.
        if (static_cast<wxStaticText*>(w)->GetLabel() != wxString::FromUTF8(c.text)) {
          static_cast<wxStaticText*>(w)->SetLabel(wxString::FromUTF8(c.text));
        }
        break;
      case Kind::Button: static_cast<wxButton*>(w)->SetLabel(wxString::FromUTF8(c.text)); break;
      case Kind::Radio: static_cast<wxRadioButton*>(w)->SetValue(c.checked); break;
      case Kind::Check: static_cast<wxCheckBox*>(w)->SetValue(c.checked); break;
      case Kind::ListBox: pushListBox(static_cast<wxListBox*>(w), c); break;
      case Kind::ReportList: pushReport(static_cast<wxListCtrl*>(w), c); break;
      case Kind::IpAddress: pushAddress(id, c); break;
      // Bitmaps, bitmap buttons and canvases paint from the control's current state, so a refresh
      // is enough.
      default: w->Refresh(); break;
    }
  }

  void showModeless() override {
    dlg_->Show();
    dlg_->Raise();
  }

  int runModal(std::function<void()> started) override {
    // Queued so it runs once ShowModal's loop turns. PumpEvents first lets the window map and lay
    // out before the driver presses anything.
    wxTheApp->CallAfter([started] {
      PumpEvents();
      started();
    });
    return dlg_->ShowModal();
  }

  void endModal(int code) override {
    // Ending a dialog that is not running modally does nothing.
    if (dlg_->IsModal()) dlg_->EndModal(code);
  }

  void setFocus(int id) override {
    auto it = windows_.find(id);
    if (it != windows_.end()) it->second->SetFocus();
  }

  void refresh(int id) override {
    auto it = windows_.find(id);
    if (it != windows_.end()) it->second->Refresh();
  }

  bool capture(const std::string& pngPath, std::string* why) override {
    GtkWidget* widget = static_cast<GtkWidget*>(dlg_->GetHandle());
    GtkWidget* content = static_cast<GtkWidget*>(panel_->GetHandle());
    // A window just shown is mapped and laid out over a few turns of the loop.
    for (int turn = 0; turn < 200; ++turn) {
      PumpEvents();
      if (gtk_widget_get_mapped(widget) && gtk_widget_get_mapped(content) &&
          gtk_widget_get_allocated_width(content) > 1) {
        break;
      }
      // Waits at most 200 turns of 10 ms, about 2 s, for the window to map and get a width.
      g_usleep(10000);
    }
    dlg_->Refresh();
    dlg_->Update();
    PumpEvents();
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    // A width or height of 1 or less means GTK has not allocated the window yet.
    if (widget == nullptr || w <= 1 || h <= 1) {
      if (why) *why = "the window has no size yet";
      return false;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    // A window whose first frame is still pending draws nothing: draw again
    // (bounded) until the picture holds more than the blank page.
    for (int attempt = 0; attempt < 100; ++attempt) {
      cairo_t* cr = cairo_create(surface);
      // The surface is painted white first, so a frame that drew nothing comes out uniform and
      // `blank` detects it.
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      gtk_widget_draw(widget, cr);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      if (!blank(surface)) break;
      PumpEvents();
      g_usleep(20000);
    }
    // After 100 attempts of about 20 ms each, a still blank picture is written anyway.
    const cairo_status_t status = cairo_surface_write_to_png(surface, pngPath.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      if (why) *why = pngPath + ": " + cairo_status_to_string(status);
      return false;
    }
    return true;
  }

 private:
  wxPoint pos(const Rect& r) const { return wxPoint(r.x, r.y); }
  wxSize size(const Rect& r) const { return wxSize(r.w, r.h); }

  void add(int id, const Control& c) {
    wxWindow* w = nullptr;
    switch (c.kind) {
      case Kind::Static: {
        auto* t = new wxStaticText(panel_, wxID_ANY, wxString::FromUTF8(c.text), pos(c.rect), size(c.rect),
                                   wxST_NO_AUTORESIZE);
        if (c.pointTenths > 0 || c.bold) {
          wxFont font = t->GetFont();
          // For example, pointTenths 95 becomes a 9.5 pt font.
          if (c.pointTenths > 0) font.SetFractionalPointSize(c.pointTenths / 10.0);
          if (c.bold) font.SetWeight(wxFONTWEIGHT_BOLD);
          t->SetFont(font);
        }
        w = t;
        break;
      }
      case Kind::Link: {
        auto* t = new wxStaticText(panel_, wxID_ANY, wxString::FromUTF8(c.text), pos(c.rect), size(c.rect));
        wxFont font = t->GetFont();
        font.SetUnderlined(true);
        t->SetFont(font);
        t->SetForegroundColour(*wxBLUE);
        t->SetCursor(wxCursor(wxCURSOR_HAND));
        // A link acts on mouse release, running its command without touching any control state.
        t->Bind(wxEVT_LEFT_UP, [this, id](wxMouseEvent&) { command(id); });
        w = t;
        break;
      }
      case Kind::Button: {
        auto* b = new wxButton(panel_, wxID_ANY, wxString::FromUTF8(c.text), pos(c.rect), size(c.rect));
        b->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { command(id); });
        w = b;
        break;
      }
      case Kind::BitmapButton: w = ownerDrawnButton(id, c); break;
      case Kind::Radio: {
        auto* r = new wxRadioButton(panel_, wxID_ANY, wxString::FromUTF8(c.text), pos(c.rect), size(c.rect),
                                    c.groupStart ? wxRB_GROUP : 0);
        r->Bind(wxEVT_RADIOBUTTON, [this, id](wxCommandEvent&) {
          if (owner_ == nullptr) return;
          // The check is noted before the handler runs, so the handler reads the new state.
          owner_->NoteCheck(id, true);
          owner_->RunCommand(id);
        });
        w = r;
        break;
      }
      case Kind::Check: {
        auto* b = new wxCheckBox(panel_, wxID_ANY, wxString::FromUTF8(c.text), pos(c.rect), size(c.rect));
        b->Bind(wxEVT_CHECKBOX, [this, id, b](wxCommandEvent&) {
          if (owner_ == nullptr) return;
          // The new value is read from the box itself, since a check box can turn either way.
          owner_->NoteCheck(id, b->GetValue());
          owner_->RunCommand(id);
        });
        w = b;
        break;
      }
      case Kind::Bitmap:
      case Kind::Canvas: {
        // Bitmaps and canvases share PaintPanel. The control is looked up on each paint, so a
        // later SetBitmap or SetBitmapBytes shows after a refresh.
        w = new PaintPanel(panel_, pos(c.rect), size(c.rect), [this, id](wxDC& dc) {
          if (owner_ == nullptr) return;
          const Control& now = owner_->GetControl(id);
          if (now.kind == Kind::Canvas) {
            WxDC cdc(dc);
            if (now.paint) now.paint(cdc);
            return;
          }
          // Bytes kept by value win over the module resource.
          wxBitmap bmp = now.bitmapBytes.empty() ? resourceBitmap(now.module, now.bitmap)
                                                 : bitmapFrom(now.bitmapBytes, kTransparentColor);
          if (bmp.IsOk()) dc.DrawBitmap(bmp, 0, 0, true);
        });
        break;
      }
      case Kind::IpAddress: w = addressFields(id, c); break;
      case Kind::ListBox: {
        auto* l = new wxListBox(panel_, wxID_ANY, pos(c.rect), size(c.rect), 0, nullptr, wxLB_SINGLE);
        l->Bind(wxEVT_LISTBOX, [this, id, l](wxCommandEvent&) {
          // When nothing is selected, GetSelection gives wxNOT_FOUND (-1), matching the Dialog's
          // "no selection".
          if (owner_ != nullptr) owner_->NoteSelection(id, l->GetSelection());
        });
        w = l;
        break;
      }
      case Kind::ReportList: w = reportList(id, c); break;
    }
    if (w == nullptr) return;
    // Skip keeps the toolkit's own focus handling running.
    w->Bind(wxEVT_SET_FOCUS, [this, id](wxFocusEvent& e) {
      if (owner_ != nullptr) owner_->NoteFocus(id);
      e.Skip();
    });
    // A right click on a control offers its help, as "What's This?" does.
    w->Bind(wxEVT_CONTEXT_MENU, [this, id](wxContextMenuEvent& e) {
      // When no help is shown, Skip lets the event take its usual course.
      if (owner_ == nullptr || !owner_->ContextHelp(id)) e.Skip();
    });
    windows_[id] = w;
  }

  wxWindow* ownerDrawnButton(int id, const Control& c) {
    // A heap flag shared by the paint, mouse and destroy handlers. It is freed when the panel is
    // destroyed.
    auto* pressed = new bool(false);
    auto* panel = new PaintPanel(panel_, pos(c.rect), size(c.rect), [this, id, pressed](wxDC& dc) {
      if (owner_ == nullptr) return;
      const Control& now = owner_->GetControl(id);
      // The down picture shows while the mouse is held on the button.
      wxBitmap bmp = resourceBitmap(now.module, *pressed ? now.bitmapDown : now.bitmap);
      if (bmp.IsOk()) dc.DrawBitmap(bmp, 0, 0, true);
      // The caption without its accelerator marker, centred on the picture.
      wxString label = wxString::FromUTF8(now.text);
      // For example, "&Go" is drawn as "Go".
      label.Replace("&", "");
      dc.SetFont(dc.GetFont().Bold());
      dc.SetTextForeground(now.enabled ? *wxBLACK : *wxLIGHT_GREY);
      const wxSize extent = dc.GetTextExtent(label);
      const wxSize area = dc.GetSize();
      // For an 80x24 area and 30x12 text, the text lands at (25, 6), or at (26, 7) while pressed,
      // so it seems to sink with the picture.
      dc.DrawText(label, (area.x - extent.x) / 2 + (*pressed ? 1 : 0), (area.y - extent.y) / 2 + (*pressed ? 1 : 0));
    });
    panel->Bind(wxEVT_DESTROY, [pressed](wxWindowDestroyEvent& e) {
      delete pressed;
      e.Skip();
    });
    panel->SetCursor(wxCursor(wxCURSOR_HAND));
    panel->Bind(wxEVT_LEFT_DOWN, [panel, pressed](wxMouseEvent&) {
      *pressed = true;
      panel->Refresh();
    });
    panel->Bind(wxEVT_LEFT_UP, [this, panel, pressed, id](wxMouseEvent&) {
      const bool was = *pressed;
      *pressed = false;
      panel->Refresh();
      // The command runs only when the press also began on this panel. A release that started
      // elsewhere does nothing.
      if (was) command(id);
    });
    return panel;
  }

  wxWindow* addressFields(int id, const Control& c) {
    auto* panel = new wxPanel(panel_, wxID_ANY, pos(c.rect), size(c.rect));
    wxTextValidator digits(wxFILTER_DIGITS);
    constexpr int kDot = 10;
    // Three 10-px dots separate four equal fields. With a 150-px rect, each field is 30 px wide
    // and they start at x 0, 40, 80 and 120.
    const int fieldWidth = (c.rect.w - 3 * kDot) / 4;
    for (int part = 0; part < 4; ++part) {
      const int x = part * (fieldWidth + kDot);
      auto* field = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(x, 0), wxSize(fieldWidth, c.rect.h), wxTE_CENTRE,
                                   digits);
      field->SetMinSize(wxSize(fieldWidth, c.rect.h));
      // Three characters at most; the validator lets only digits through.
      field->SetMaxLength(3);
      field->Bind(wxEVT_TEXT, [this, id, part, field](wxCommandEvent&) {
        // Each change to one part is reported with that part's index.
        if (owner_ != nullptr) owner_->NoteAddress(id, part, field->GetValue().ToStdString());
      });
      if (part < 3) {
        // Each dot sits 3 px after its field and is 16 px high, centred on the row's mid-height.
        new wxStaticText(panel, wxID_ANY, ".", wxPoint(x + fieldWidth + 3, c.rect.h / 2 - 8), wxSize(kDot - 3, 16));
      }
      // Kept per id so pushAddress can write each part.
      fields_[id][static_cast<std::size_t>(part)] = field;
    }
    return panel;
  }

  wxWindow* reportList(int id, const Control& c) {
    auto* list = new wxListCtrl(panel_, wxID_ANY, pos(c.rect), size(c.rect),
                                wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SUNKEN);
    // An unreadable bitmap is replaced by a blank 16x16 one, so image indices stay aligned with
    // the ids in Control::images that Row::image refers to.
    auto* images = new wxImageList(16, 16, true);
    for (int bitmap : c.images) {
      wxBitmap bmp = resourceBitmap(c.module, bitmap);
      if (!bmp.IsOk()) bmp = wxBitmap(16, 16);
      images->Add(bmp);
    }
    // The list takes ownership of the image list.
    list->AssignImageList(images, wxIMAGE_LIST_SMALL);
    // Column 0 holds only the icon. Row::cells[i] goes into column i + 1.
    list->InsertColumn(0, "", wxLIST_FORMAT_LEFT, c.iconColumnWidth);
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      list->InsertColumn(static_cast<long>(i + 1), wxString::FromUTF8(c.columns[i].title), wxLIST_FORMAT_LEFT,
                         c.columns[i].width);
    }
    list->Bind(wxEVT_LIST_ITEM_SELECTED, [this, id](wxListEvent& e) {
      // pushing_ drops the selection events raised while pushReport rebuilds the rows, so they do
      // not write back into the Dialog mid-push.
      if (owner_ != nullptr && !pushing_) owner_->NoteSelection(id, static_cast<int>(e.GetIndex()));
    });
    list->Bind(wxEVT_LIST_ITEM_DESELECTED, [this, id](wxListEvent&) {
      if (owner_ != nullptr && !pushing_) owner_->NoteSelection(id, -1);
    });
    // Activating a row counts as Return pressed with the list focused.
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this, id](wxListEvent&) {
      if (owner_ == nullptr) return;
      owner_->NoteFocus(id);
      owner_->PressKey(Dialog::kKeyReturn, false);
    });
    return list;
  }

  void pushListBox(wxListBox* l, const Control& c) {
    wxArrayString items;
    for (const std::string& s : c.items) items.Add(wxString::FromUTF8(s));
    l->Set(items);
    // A selection of -1 is not pushed to the box.
    if (c.selected >= 0) l->SetSelection(c.selected);
  }

  void pushReport(wxListCtrl* list, const Control& c) {
    pushing_ = true;
    // Every push rebuilds all rows from the Control.
    list->DeleteAllItems();
    for (std::size_t r = 0; r < c.rows.size(); ++r) {
      const Row& row = c.rows[r];
      const long at = list->InsertItem(static_cast<long>(r), "", row.image);
      for (std::size_t col = 0; col < row.cells.size(); ++col) {
        list->SetItem(at, static_cast<int>(col + 1), wxString::FromUTF8(row.cells[col]));
      }
    }
    // Setting the state raises the selection event, which pushing_ silences.
    if (c.selected >= 0) list->SetItemState(c.selected, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    if (c.focused >= 0) list->SetItemState(c.focused, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    pushing_ = false;
  }

  void pushAddress(int id, const Control& c) {
    for (int part = 0; part < 4; ++part) {
      wxTextCtrl* field = fields_[id][part];
      const wxString want = wxString::FromUTF8(c.ip[static_cast<std::size_t>(part)]);
      // ChangeValue raises no text event, so no NoteAddress echo occurs. Equal parts are skipped
      // entirely.
      if (field->GetValue() != want) field->ChangeValue(want);
    }
  }

  void onKey(wxKeyEvent& e) {
    if (owner_ == nullptr) return e.Skip();
    const int code = e.GetKeyCode();
    int key = 0;
    // Letters are upper-cased, so 'g' and 'G' both arrive as 'G'. Return and keypad Enter become
    // kKeyReturn, and F1 becomes kKeyF1.
    if (code >= 'a' && code <= 'z') key = code - 'a' + 'A';
    else if (code >= 'A' && code <= 'Z') key = code;
    else if (code == WXK_RETURN || code == WXK_NUMPAD_ENTER) key = Dialog::kKeyReturn;
    else if (code == WXK_F1) key = Dialog::kKeyF1;
    // Keys with no mapping, or left unhandled by the Dialog, go on to the focused control.
    if (key != 0 && owner_->PressKey(key, e.AltDown())) return;
    e.Skip();
  }

  // Goes through RunCommand, not Click, so the Dialog's control state is left as the toolkit set
  // it.
  void command(int id) {
    if (owner_ != nullptr) owner_->RunCommand(id);
  }

  // Nulled in the destructor; every handler checks it before calling the Dialog.
  Dialog* owner_;
  // Not deleted here; the destructor hands it to Destroy.
  WxDialog* dlg_;
  wxPanel* panel_;
  std::map<int, wxWindow*> windows_;
  // The four text fields of each address control, indexed by part.
  std::map<int, std::array<wxTextCtrl*, 4>> fields_;
  // True only while pushReport rebuilds a list.
  bool pushing_ = false;
};

}  // namespace

std::unique_ptr<DialogWindow> DialogWindow::make(Dialog& dialog, bool /*modal*/) {
  // Without a toolkit the Dialog gets no window and runs on its own state.
  if (!gToolkit) return nullptr;
  auto window = std::make_unique<WxDialogWindow>(dialog, dialog.title_, dialog.width_, dialog.height_,
                                                 dialog.hasBackground_, dialog.background_);
  // Reads the Dialog's private layout through friendship.
  window->build(dialog.order_, dialog.controls_);
  return window;
}

}  // namespace ui
}  // namespace qul
