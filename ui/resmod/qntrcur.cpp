// Stand-in for the adapter page's resource module: placeholder texts and
// pictures under the numbers the page asks for.
#include "ui/resmod/table.h"

namespace {

using qul::resmod::Colour;
using qul::resmod::kSeeThrough;
using qul::resmod::Picture;
using qul::resmod::Table;

// A 96×26 button face: the gradient fills the inside one pixel in from each edge and the frame
// takes the outer ring, so the two never overlap.
Picture button(Colour top, Colour bottom, Colour border) {
  Picture p(96, 26, kSeeThrough);
  p.gradient(1, 1, 94, 24, top, bottom);
  p.frame(0, 0, 96, 26, border);
  // Rounded corners: the corner pixels stay see-through.
  for (int x : {0, 95}) {
    // This runs after frame() because the frame paints all four corners; done any earlier, the
    // border would cover them again.
    for (int y : {0, 25}) p.set(x, y, kSeeThrough);
  }
  return p;
}

// A small printer: body, paper, and a status light.
Picture printerIcon(Colour body, Colour light, int size) {
  Picture p(size, size, kSeeThrough);
  // Every coordinate scales by u = size / 16, so at size 16 u is 1 and the paper spans x 4..11. A
  // size below 16 gives u = 0: every rectangle is then empty and the whole picture stays
  // see-through.
  const int u = size / 16;
  p.rect(4 * u, 1 * u, 8 * u, 5 * u, Colour{250, 250, 250});
  p.frame(4 * u, 1 * u, 8 * u, 5 * u, Colour{90, 90, 90});
  p.rect(1 * u, 6 * u, 14 * u, 7 * u, body);
  p.frame(1 * u, 6 * u, 14 * u, 7 * u, Colour{40, 40, 40});
  p.rect(11 * u, 8 * u, 2 * u, 2 * u, light);
  // The lower sheet overlaps the body's bottom rows (11 and 12 at u = 1) and is drawn after the
  // body, so it covers it there.
  p.rect(4 * u, 11 * u, 8 * u, 4 * u, Colour{250, 250, 250});
  p.frame(4 * u, 11 * u, 8 * u, 4 * u, Colour{90, 90, 90});
  return p;
}

Table& build() {
  // The table is static because the exported directory points into its strings, so it has to last
  // for the whole process.
  static Table t;
  t.text(1, "Port");
  t.text(2, "IP address");
  t.text(3, "Printer");
  t.text(4, "MAC address");
  t.text(5, "No address");
  t.text(6, "Please wait: the adapter is being set up.");
  t.text(7, "The address is already used by another device on the network.");
  t.text(8, "The adapter did not accept the new address.");
  t.text(9, "Select an adapter first, or the action could not be carried out.");
  t.text(10, "Select an adapter in the list first.");
  t.text(11, "The address does not belong to this computer's network.");
  t.text(12, "No printer");
  t.text(13, "Searching the network for adapters...");
  t.text(14, "The adapter did not answer. Check that it is switched on and connected.");
  t.text(15, "Network adapter");
  t.text(16, "Network adapters");
  t.text(17, "Printers connected through a network adapter");
  t.text(18, "Subnets searched");
  t.text(19, "Adapter address");
  t.text(20, "Subnet:");
  t.text(21, "Address:");
  t.text(22, "New IP address:");
  t.text(8005, "12");
  // Button captions: Close, Help, Search, Properties, Subnets, Extra, then
  // the editors' OK, Cancel, Remove and Restore.
  t.text(7101, "&Close");
  t.text(7102, "&Help");
  t.text(7103, "&Search");
  t.text(7104, "&Properties");
  t.text(7105, "S&ubnets");
  t.text(7106, "P&ing");
  t.text(7107, "OK");
  t.text(7108, "Cancel");
  t.text(7109, "&Remove");
  t.text(7110, "R&estore");

  // The gradient covers the whole banner; the 4-pixel band over rows 60..63 is drawn afterwards,
  // so it replaces the gradient's bottom rows.
  Picture banner(560, 64, Colour{255, 255, 255});
  banner.gradient(0, 0, 560, 64, Colour{22, 78, 150}, Colour{120, 170, 225});
  banner.rect(0, 60, 560, 4, Colour{250, 190, 40});
  t.bitmap(9004, banner);
  Picture network(48, 48, kSeeThrough);
  // The two 8-pixel bars cross at 20..27, and the white squares sit at (4,4), (36,4), (4,36) and
  // (36,36); every other pixel keeps the see-through fill.
  network.rect(20, 4, 8, 40, Colour{250, 190, 40});
  network.rect(4, 20, 40, 8, Colour{250, 190, 40});
  for (int c : {4, 36}) {
    network.rect(c, 4, 8, 8, Colour{255, 255, 255});
    network.rect(c, 36, 8, 8, Colour{255, 255, 255});
  }
  t.bitmap(9027, network);
  t.bitmap(9005, button(Colour{250, 250, 252}, Colour{200, 210, 228}, Colour{90, 110, 150}));
  t.bitmap(9003, button(Colour{170, 185, 210}, Colour{215, 225, 240}, Colour{60, 80, 120}));
  t.bitmap(9028, printerIcon(Colour{70, 130, 200}, Colour{40, 200, 60}, 16));
  t.bitmap(9026, printerIcon(Colour{170, 170, 170}, Colour{230, 60, 40}, 16));
  return t;
}

}  // namespace

// Runs build() while the module is loaded and exports the directory it returns.
QUL_RESOURCE_TABLE(build);
