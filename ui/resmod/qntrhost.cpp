// Stand-in for the utility host program's resources that guikit draws from:
// the ink tank pictures, the tank labels and the texts of the job status
// options and version dialogs.
#include "ui/resmod/table.h"

namespace {

using qul::resmod::Colour;
using qul::resmod::kSeeThrough;
using qul::resmod::Picture;
using qul::resmod::Table;

constexpr Colour kBlack{35, 35, 35};
constexpr Colour kCyan{0, 170, 230};
constexpr Colour kMagenta{220, 0, 130};
constexpr Colour kYellow{250, 215, 0};
constexpr Colour kLightCyan{130, 215, 245};
constexpr Colour kLightMagenta{245, 140, 200};
constexpr Colour kGlass{235, 238, 242};
constexpr Colour kEdge{80, 80, 90};

// One tank picture: `step` of 8 filled from the bottom (step -1: unknown level,
// a grey tank with a question mark). Inks side by side share the width.
Picture tank(int w, int h, const std::vector<Colour>& inks, int step) {
  // For the small size (24×48), the cap covers x 8..15 over rows 0..3, top is 4, and the glass
  // with its frame fills rows 4..47.
  Picture p(w, h, kSeeThrough);
  p.rect(w / 3, 0, w / 3, h / 12, kEdge);   // the cap
  const int top = h / 12;
  p.rect(0, top, w, h - top, kGlass);
  p.frame(0, top, w, h - top, kEdge);
  // inner counts the rows between the frame's top and bottom lines: 48 − 4 − 2 = 42 for the small
  // tank.
  const int inner = h - top - 2;
  if (step < 0) {
    const Colour grey{150, 150, 150};
    // u is an eighth of the width (3 at width 24) but never below 1, so very narrow tanks still
    // get visible strokes.
    const int cx = w / 2, u = w / 8 > 0 ? w / 8 : 1;
    p.rect(cx - 2 * u, top + inner / 4, 4 * u, u, grey);
    p.rect(cx + u, top + inner / 4, u, inner / 6, grey);
    p.rect(cx - u / 2, top + inner / 4 + inner / 6, 2 * u, u, grey);
    p.rect(cx - u / 2, top + inner / 4 + inner / 6, u, inner / 8, grey);
    p.rect(cx - u / 2, top + (inner * 3) / 4, u, u, grey);
    return p;
  }
  // The level rounds down. Step 3 of a 42-row tank fills 126 / 8 = 15 rows, starting at row 4 + 1
  // + 42 − 15 = 32 and ending on row 46, just above the bottom frame line.
  const int filled = inner * step / 8;
  // Lanes share the width inside the frame in whole pixels: three inks at width 24 get 22 / 3 = 7
  // pixels each, at x 1, 8 and 15, which leaves column 22 as glass.
  const int lane = (w - 2) / static_cast<int>(inks.size());
  for (std::size_t i = 0; i < inks.size(); ++i) {
    p.rect(1 + static_cast<int>(i) * lane, top + 1 + inner - filled, lane, filled, inks[i]);
  }
  // Seven marks sit at eighths of the inner height; they are drawn after the ink so they stay
  // visible on top of it.
  for (int y = 1; y < 8; ++y) p.rect(w - 5, top + 1 + inner * y / 8, 4, 1, kEdge);   // scale marks
  return p;
}

void series(Table& t, int first, int w, int h, const std::vector<Colour>& inks) {
  // Each series takes ten numbers: first − 1 for the unknown level and first .. first + 8 for
  // steps 0..8, so series 181 uses 180..189.
  t.bitmap(first - 1, tank(w, h, inks, -1));
  for (int k = 0; k <= 8; ++k) t.bitmap(first + k, tank(w, h, inks, k));
}

Table& build() {
  static Table t;
  const int sw = 24, sh = 48, lw = 36, lh = 72;
  // The first numbers below keep these ten-number ranges apart. When a number repeats, Table adds
  // a second entry with the same name rather than replacing the first.
  series(t, 181, sw, sh, {kBlack});
  series(t, 134, sw, sh, {kCyan});
  series(t, 151, sw, sh, {kMagenta});
  series(t, 166, sw, sh, {kYellow});
  series(t, 201, sw, sh, {kCyan, kMagenta, kYellow});
  series(t, 211, sw, sh, {kLightCyan, kLightMagenta, kBlack});
  series(t, 381, lw, lh, {kBlack});
  series(t, 334, lw, lh, {kCyan});
  series(t, 351, lw, lh, {kMagenta});
  series(t, 366, lw, lh, {kCyan, kMagenta, kYellow});

  const char* labels[] = {"Black", "Cyan", "Magenta", "Yellow", "Colour", "Photo", "None", "Unknown"};
  // The labels land on 8100..8107 in array order.
  for (int i = 0; i < 8; ++i) t.text(8100 + i, labels[i]);

  t.text(8000, "&Details >>");
  t.text(8001, "<< &Details");
  t.text(8002, "More skins on the web");
  t.text(8003, "EN");
  t.text(8011, "The driver files are kept in the printer driver folder of this system.");
  // Job status options.
  t.text(8040, "Job status window");
  t.text(8041, "&Always show it while a job prints");
  t.text(8042, "Show it &minimized");
  t.text(8043, "&Never show it");
  t.text(8044, "Play &sounds");
  t.text(8045, "Skin");
  t.text(8046, "< &Previous");
  t.text(8047, "&Next >");
  t.text(8048, "OK");
  t.text(8049, "Cancel");
  t.text(8050, "&Help");
  // Version dialog.
  t.text(8060, "About the printer utility");
  t.text(8061, "Version");
  t.text(8062, "Printer utility:");
  t.text(8063, "Status monitor:");
  t.text(8064, "Background service:");
  t.text(8065, "&Legal");
  t.text(8066, "&Web tune-up");
  t.text(8067, "Close");

  // 1015 is also the number under which the skin modules supply their picture.
  Picture fallback(160, 100, Colour{245, 245, 245});
  fallback.gradient(4, 4, 152, 92, Colour{200, 200, 200}, Colour{240, 240, 240});
  fallback.frame(0, 0, 160, 100, kEdge);
  t.bitmap(1015, fallback);
  return t;
}

}  // namespace

QUL_RESOURCE_TABLE(build);
