/*
 * Drives every utility window through a fixed script, writing each as a PNG plus a line in
 * shots.txt that describes it. captureAll clicks Search on the adapter page and pumps events until
 * the host reports the search over. It then opens, in turn, the address editor, the subnet editor,
 * the status box, the job status options and the version dialog. Each modal dialog is captured
 * from inside a modal driver set just before the click or DoModal that opens it, and the driver
 * then clicks Cancel or Close so that call returns. A last window draws the ink tank displays from
 * fixed records.
 */
#include "ui/host/shots.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process/process.h"
#include "ui/adaptpage/adaptpage.h"
#include "ui/adaptpage/page.h"
#include "ui/guikit/ink.h"
#include "ui/guikit/jswoptions.h"
#include "ui/guikit/versiondlg.h"
#include "ui/widgets/widgets.h"

namespace qul::shots {

namespace {

namespace fs = std::filesystem;
using namespace qul::adaptpage;

class Shots {
 public:
  // notes_ opens shots.txt inside the directory, which captureAll creates first.
  explicit Shots(const std::string& dir) : dir_(dir), notes_(fs::path(dir) / "shots.txt") {}
  // Turns false after any failed capture, or whenever the notes file is not good.
  bool ok() const { return ok_ && notes_.good(); }

  void take(ui::Dialog& d, const std::string& name, const std::string& what) {
    std::string why;
    const std::string path = (fs::path(dir_) / name).string();
    // A failed capture is noted in shots.txt and on stderr and makes the run exit 1, but the
    // remaining windows are still taken.
    if (d.Capture(path, &why)) {
      notes_ << name << ": " << what << "\n";
      std::printf("qutil: %s written\n", path.c_str());
    } else {
      notes_ << name << ": NOT WRITTEN (" << why << ")\n";
      std::fprintf(stderr, "qutil: %s: %s\n", path.c_str(), why.c_str());
      ok_ = false;
    }
  }
  void note(const std::string& line) { notes_ << line << "\n"; }

 private:
  std::string dir_;
  std::ofstream notes_;
  bool ok_ = true;
};

// One line per row: its image index, then each cell after " | ".
std::string rowsText(const std::vector<ui::Row>& rows) {
  std::string out;
  for (const ui::Row& r : rows) {
    out += "  row image=" + std::to_string(r.image);
    for (const std::string& c : r.cells) out += " | " + c;
    out += "\n";
  }
  return out;
}

// Waits, handling the window's events, until `done` holds or the bound passes.
bool pumpUntil(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polls every 20 ms and returns false once the bound has passed with done still false; with a
  // bound of 0 and a done that never holds, it pumps events at most once before giving up.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ui::PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last pump after done holds, so events posted by the finished work are handled too.
  ui::PumpEvents();
  return true;
}

// Only the ink percent fields and cartridge ids are set, each logical id equal to its physical
// one; everything else stays zero.
INKINFO inkRecord(int style, int black, int c1, int c2, int c3, int p1, int p2, int log1, int log2) {
  INKINFO i{};
  i.InkStyle = style;
  i.InkPercent1 = black;
  i.InkPercent2 = c1;
  i.InkPercent3 = c2;
  i.InkPercent4 = c3;
  i.InkPercent6 = p1;
  i.InkPercent7 = p2;
  i.iLogCartID1 = i.iPhysCartID1 = log1;
  i.iLogCartID2 = i.iPhysCartID2 = log2;
  return i;
}

// Both generations of the ink display, one row per cartridge set.
void inkTanks(Shots& shots) {
  struct Set {
    const char* title;
    INKINFO info;
    int bmpType;
  };
  const Set sets[] = {
      {"Four inks: black 100, cyan 62, magenta 30, yellow 5", inkRecord(1, 100, 62, 30, 5, 0, 0, 48, 80), BMP_SMALL},
      {"Two cartridges: colour (40/30/20 -> 20), photo (60/45 -> 45)", inkRecord(2, 0, 40, 30, 20, 60, 45, 80, 112),
       BMP_LARGE},
      {"One cartridge: black at 45", inkRecord(0, 45, 0, 0, 0, 0, 0, 48, 32), BMP_LARGE},
      {"One cartridge: none in position 1 (unknown level)", inkRecord(0, 45, 0, 0, 0, 0, 0, 32, 48), BMP_LARGE},
  };
  // Four sets, each drawn by both a current and an older display of four tanks.
  constexpr int kSets = 4;
  // The tanks and displays live for the whole function, because the canvas callback draws them
  // until the capture.
  CGUIInkTank current[kSets][4];
  InkTank older[kSets][4];
  CGUIInkDisplay currentDisplays[kSets];
  InkDisplay olderDisplays[kSets];
  for (int s = 0; s < kSets; ++s) {
    // Each set takes a 120-pixel band, with tanks 64 pixels apart, the current ones from x 20 and
    // the older ones from x 360; set 2's band starts at y 280.
    const int y = 40 + s * 120;
    for (int t = 0; t < 4; ++t) {
      current[s][t].SetPosition(20 + t * 64, y + 20);
      older[s][t].SetPosition(360 + t * 64, y + 20);
    }
    const int b = sets[s].bmpType;
    currentDisplays[s].SetInkInfo(&sets[s].info);
    currentDisplays[s].InitializeInkTanks(&current[s][0], b, &current[s][1], b, &current[s][2], b, &current[s][3], b);
    olderDisplays[s].SetInkInfo(&sets[s].info);
    olderDisplays[s].InitializeInkTanks(&older[s][0], b, &older[s][1], b, &older[s][2], b, &older[s][3], b);
  }
  ui::Dialog window;
  window.SetTitle("Ink levels");
  window.SetClientSize(680, 40 + kSets * 120);
  window.SetBackground(RGB(255, 255, 255));
  window.AddCanvas(1, {0, 0, 680, 40 + kSets * 120}, [&](CDC& dc) {
    dc.DrawText("Current display", 20, 8);
    dc.DrawText("Older display", 360, 8);
    for (int s = 0; s < kSets; ++s) {
      // The title sits 26 pixels above the next band's top, so set 0's title is at y 134.
      dc.DrawText(sets[s].title, 20, 40 + s * 120 - 18 + 120 - 8);
      currentDisplays[s].DrawTanks(&dc);
      olderDisplays[s].DrawTanks(&dc);
    }
  });
  window.Create();
  shots.take(window, "ink-tanks.png",
             "both generations of the ink display for four cartridge sets; current on the left, older on the right");
}

}  // namespace

int captureAll(const std::string& dir, const std::function<bool()>& searching) {
  fs::create_directories(dir);
  Shots shots(dir);
  // Without a current adapter page nothing can be captured, and the run exits 1.
  Page* page = CurrentPage();
  if (page == nullptr) return 1;
  ui::Dialog& w = page->Window();
  // Lets pending events settle before the first click.
  pumpUntil([] { return false; }, 0);
  w.Click(IDC_SEARCH);
  // A search still running after 180 s is noted, and capturing continues with whatever rows are
  // listed.
  if (!pumpUntil([&] { return !searching(); }, 180)) shots.note("the search did not end within 180 s");
  pumpUntil([] { return false; }, 0);
  const std::vector<ui::Row>& rows = w.GetRows(IDC_ADAPTERS);
  shots.note("adapters listed: " + std::to_string(rows.size()) + "\n" + rowsText(rows));
  // The first row is selected so that Properties opens the editor for the first adapter.
  w.SetSelection(IDC_ADAPTERS, 0);
  shots.take(w, "adapter-page.png", "the adapter page after a search through the print server");

  // Set before the click that opens the modal dialog so that the driver runs inside it; clicking
  // Cancel ends the dialog and lets Click return.
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    shots.take(d, "address-editor.png", "the address editor for the first adapter");
    d.Click(IDC_CANCEL);
  });
  w.Click(IDC_PROPERTIES);
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    d.SetSelection(IDC_SUBNET_LIST, 0);
    std::string offered;
    for (const std::string& item : d.GetItems(IDC_SUBNET_LIST)) offered += " " + item;
    shots.note("subnets offered:" + offered);
    shots.take(d, "subnet-editor.png", "the subnet editor with the server's discovery list");
    d.Click(IDC_CANCEL);
  });
  w.Click(IDC_SUBNETS);
  // The status box is captured, if the page has one, while status 1 is set, and status 0 is set
  // afterwards.
  CUUpdateStatus(1);
  if (ui::Dialog* status = page->StatusBox()) shots.take(*status, "status-box.png", "the status box (code 1)");
  CUUpdateStatus(0);

  const std::string program = GetModuleFileName(nullptr);
  // The directory part of the program path, ending in '/', or empty when the path has no '/'.
  const std::string programDir = program.substr(0, program.find_last_of('/') + 1);
  JSWOptionsDlg jsw;
  jsw.InitModal("K31 Net", programDir);
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    shots.take(d, "job-status-options.png", "the job status options with the first skin");
    d.Click(JSWOptionsDlg::IDC_CANCELBUTTON);
  });
  jsw.DoModal();
  VersionDlg version;
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    // Details are toggled on before the capture so the hidden group shows.
    d.Click(VersionDlg::IDC_DETAILS);
    shots.take(d, "version.png", "the version dialog with its details shown");
    d.Click(VersionDlg::IDC_CLOSEBUTTON);
  });
  version.DoModal();
  // The driver is cleared so that later modal dialogs run normally.
  ui::Dialog::SetModalDriver(nullptr);
  inkTanks(shots);
  return shots.ok() ? 0 : 1;
}

}  // namespace qul::shots
