/*
 * Checks the widget layer with no display. A helper builds BMP headers by hand, and bmpSize must
 * accept only a complete uncompressed 24-bit picture. Dialogs are then driven through Click,
 * option groups, list boxes, enabling and showing, and modal runs. Each dialog test clears DISPLAY
 * first, so its dialog is expected to keep all state itself and have no real window.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"
#include "ui/widgets/widgets.h"

using namespace qul;
using namespace qul::ui;

namespace {

// A BMP header for a w x h picture of 24 bits with `data` bytes of pixels after it.
std::string bmp(int w, int h, std::size_t data, int bits = 24, int compression = 0) {
  // The 54 bytes of headers come before the pixel bytes. A case that asks for 16 bytes of data is
  // therefore 70 bytes long.
  std::string b(54 + data, '\0');
  // Writes `v` little-endian, lowest byte first, into the four bytes starting at `at`.
  auto put32 = [&b](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  b[26] = 1;
  b[28] = static_cast<char>(bits);
  put32(30, static_cast<std::uint32_t>(compression));
  return b;
}

}  // namespace

// Only the first case describes pixel bytes that match its header. Each other case breaks one
// condition the reader is expected to check.
TEST(Widgets, BitmapHeadersAreCheckedAgainstTheirBytes) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {bmp(2, 2, 16), true},           // rows of 6 bytes padded to 8
      {bmp(2, 2, 15), false},          // one byte short of the pixels the header promises
      {bmp(2, 2, 16, 8), false},       // palette pictures are not read
      {bmp(2, 2, 16, 24, 1), false},   // compressed
      {bmp(0, 2, 16), false},
      {bmp(-2, 2, 16), false},
      {bmp(100000, 1, 16), false},
      {"BM", false},
      {"", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int w = 0, h = 0;
    // The case index is streamed into the failure message, so a failing row can be found.
    EXPECT_EQ(bmpSize(cases[i].bytes, &w, &h), cases[i].ok) << i;
  }
}

TEST(Widgets, DialogStateWithoutADisplay) {
  ::unsetenv("DISPLAY");
  Dialog d;
  // Radios 1 and 3 each start a group, so {1,2} and {3,4} choose independently.
  d.AddRadio(1, {}, "a", true);
  d.AddRadio(2, {}, "b", false);
  d.AddRadio(3, {}, "c", true);   // a second group
  d.AddRadio(4, {}, "d", false);
  d.AddListBox(5, {});
  d.AddButton(6, {}, "go");
  int pressed = 0;
  d.OnCommand(6, [&] { ++pressed; });
  d.Create();
  EXPECT_TRUE(d.IsWindow());
  EXPECT_FALSE(d.HasRealWindow());
  // Clicking 1, then 3, then 2 should leave 2 chosen in the first group and 3 still chosen in the
  // second.
  d.Click(1);
  d.Click(3);
  d.Click(2);
  EXPECT_FALSE(d.GetCheck(1));
  EXPECT_TRUE(d.GetCheck(2));
  EXPECT_TRUE(d.GetCheck(3));   // the other group keeps its choice
  d.AddItem(5, "x");
  d.SetSelection(5, 3);         // past the end: nothing selected
  EXPECT_EQ(d.GetSelection(5), -1);
  // Deleting at -1 or past the end should change nothing, so the single item stays.
  d.DeleteItem(5, -1);
  d.DeleteItem(5, 9);
  EXPECT_EQ(d.GetItems(5).size(), 1u);
  // A disabled button and then a hidden button must both refuse a click. Only the final click
  // reaches the handler, so `pressed` ends at 1.
  d.EnableControl(6, false);
  EXPECT_FALSE(d.Click(6));
  d.EnableControl(6, true);
  d.ShowControl(6, false);
  EXPECT_FALSE(d.Click(6));
  d.ShowControl(6, true);
  EXPECT_TRUE(d.Click(6));
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(d.Click(99));
  // An unknown id makes Click report false, but SetText throws.
  EXPECT_THROW(d.SetText(99, "x"), std::out_of_range);
  std::string why;
  EXPECT_FALSE(d.Capture("/tmp/never.png", &why));
  EXPECT_NE(why.find("no display"), std::string::npos);
  // Ending a modeless dialog also ends its existence, as IsWindow then shows.
  d.EndDialog(1);
  EXPECT_FALSE(d.IsWindow());
}

TEST(Widgets, AModalRunWithoutADriverEndsAsCancelled) {
  ::unsetenv("DISPLAY");
  Dialog d;
  d.AddButton(1, {}, "OK");
  d.OnCommand(1, [&d] { d.EndDialog(IDOK); });
  // With no driver and no toolkit, the modal run ends at once as cancelled, and the OK handler
  // never runs.
  EXPECT_EQ(d.DoModal(), IDCANCEL);
  // The driver clicks button 1, whose handler ends the run with IDOK.
  Dialog::SetModalDriver([](Dialog& running) { running.Click(1); });
  EXPECT_EQ(d.DoModal(), IDOK);
  // The driver is static, shared by every Dialog, so it is cleared to keep later tests undriven.
  Dialog::SetModalDriver(nullptr);
}
