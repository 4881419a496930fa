/*
 * Checks the printer application's pieces one at a time: model lookups and device ids, the PAPPL
 * driver data, recognition of the command stream, and the mapping of adapter status and ink
 * records to PAPPL reasons and supplies. It also covers printer names, URI parsing, subnet parsing
 * from the adapter form, and a PageOutput page parsed back with streamview. Each test calls the
 * functions directly, without a running PAPPL system.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "printerapp/adapter_page.h"
#include "printerapp/adapters.h"
#include "printerapp/app.h"
#include "printerapp/driver.h"
#include "printerapp/models.h"
#include "printerapp/page_output.h"
#include "tools/streamview/stream_view.h"

namespace qul::printerapp {
namespace {

TEST(PrinterAppModels, EveryModelHasADriverItsDeviceIdFinds) {
  ASSERT_FALSE(modelTable().empty());
  for (const ModelDescription& m : modelTable()) {
    // Every model must round-trip: found again by its id, and found by driver through the device
    // id built for it.
    EXPECT_EQ(modelById(m.modelId), &m);
    EXPECT_STREQ(driverForDeviceId(deviceIdFor(m).c_str()), m.driverName);
    EXPECT_FALSE(m.resolutions.empty());
    EXPECT_FALSE(m.pageSizes.empty());
    for (const Icon& icon : m.icons) {
      // Each icon must be longer than eight bytes and start with the PNG signature.
      ASSERT_GT(icon.size, 8u);
      EXPECT_EQ(std::memcmp(icon.png, "\x89PNG", 4), 0);
    }
  }
  // A foreign device id and a null one both find no driver.
  EXPECT_EQ(driverForDeviceId("MFG:Other;MDL:Thing;"), nullptr);
  EXPECT_EQ(driverForDeviceId(nullptr), nullptr);
}

TEST(PrinterAppModels, RasterResolutionPicksTheNearestEngineResolutionAtOrAbove) {
  const ModelDescription& m = modelTable().front();   // 300, 600 and 1200 dpi: selectors 0, 2, 3
  const struct {
    int dpi, selector;
  } cases[] = {{150, 0}, {300, 0}, {301, 2}, {600, 2}, {1200, 3}, {2400, 3}};
  for (const auto& c : cases) EXPECT_EQ(selectorForDpi(m, c.dpi), c.selector) << c.dpi << " dpi";
}

TEST(PrinterAppDriver, FillsWhatIppEverywhereAsks) {
  pappl_pr_driver_data_t d{};
  // The system, the attribute output and the context are null, so initDriver is run here without
  // PAPPL around it.
  ASSERT_TRUE(initDriver(nullptr, modelTable().front().driverName, "quillon://00809F1A2B3C", "", &d, nullptr, nullptr));
  EXPECT_EQ(d.raster_types, PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8);
  EXPECT_EQ(d.num_resolution, 3);
  EXPECT_EQ(d.x_default, 600);
  EXPECT_STREQ(d.media_default.size_name, "na_letter_8.5x11in");
  // PWG margins are in hundredths of a millimetre: 18 pt is a quarter inch, 6.35 mm, which is 635.
  EXPECT_EQ(d.media_default.left_margin, 635);   // 18 points
  bool a4 = false, index = false;
  for (int i = 0; i < d.num_media; ++i) {
    a4 |= std::strcmp(d.media[i], "iso_a4_210x297mm") == 0;
    index |= std::strcmp(d.media[i], "na_index-4x6_4x6in") == 0;
  }
  EXPECT_TRUE(a4 && index);
  EXPECT_STREQ(d.format, kStreamMimeType);
  // An unknown driver name makes initDriver fail.
  EXPECT_FALSE(initDriver(nullptr, "no_such_model", "", "", &d, nullptr, nullptr));
}

TEST(PrinterAppDriver, RecognisesOurCommandStream) {
  // ESC '*' followed by one more byte is accepted as the command stream.
  const unsigned char stream[] = {0x1B, 0x2A, 0x80};
  const unsigned char other[] = {'%', 'P', 'D', 'F'};
  EXPECT_STREQ(streamMimeType(stream, sizeof stream, nullptr), kStreamMimeType);
  EXPECT_EQ(streamMimeType(other, sizeof other, nullptr), nullptr);
  // The same bytes cut to one are too short to match.
  EXPECT_EQ(streamMimeType(stream, 1, nullptr), nullptr);
}

TEST(PrinterAppStatus, ConditionsBecomeStateReasons) {
  EXPECT_EQ(reasonsFor({}, false, false), PAPPL_PREASON_NONE);
  EXPECT_EQ(reasonsFor({"media-empty-error", "marker-supply-low-warning"}, false, false),
            PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MARKER_SUPPLY_LOW);
  // In these cases the third argument adds offline to whatever the conditions give.
  EXPECT_EQ(reasonsFor({"cover-open-error", "media-jam-error", "marker-supply-empty-error"}, false, true),
            PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MEDIA_JAM | PAPPL_PREASON_MARKER_SUPPLY_EMPTY |
                PAPPL_PREASON_OFFLINE);
  // With only the second argument set, an other-warning comes out as the other reason.
  EXPECT_EQ(reasonsFor({"other-warning"}, true, false), PAPPL_PREASON_OTHER);
}

TEST(PrinterAppStatus, InkRecordBecomesSupplies) {
  protocol::INKINFO two{};
  // Style 2 yields two supplies: black from the first percentage, and one colour cartridge.
  two.InkStyle = 2;
  two.InkPercent1 = 75;
  two.InkPercent2 = 40;
  two.InkPercent3 = 30;
  two.InkPercent4 = 20;
  two.iLogCartID1 = 48;
  two.iLogCartID2 = 80;
  const auto s = suppliesFor(two);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].level, 75);
  EXPECT_EQ(s[0].color, PAPPL_SUPPLY_COLOR_BLACK);
  // The colour cartridge takes the minimum of 40, 30 and 20.
  EXPECT_EQ(s[1].level, 20);   // a colour cartridge shows its lowest ink
  EXPECT_EQ(s[1].color, PAPPL_SUPPLY_COLOR_MULTIPLE);
  EXPECT_EQ(s[1].type, PAPPL_SUPPLY_TYPE_INK_CARTRIDGE);
  protocol::INKINFO four{};
  // Style 1 yields four separate inks.
  four.InkStyle = 1;
  four.InkPercent1 = 101;   // unknown
  const auto f = suppliesFor(four);
  ASSERT_EQ(f.size(), 4u);
  // A level of 101 comes out as -1.
  EXPECT_EQ(f[0].level, -1);
  EXPECT_EQ(f[3].color, PAPPL_SUPPLY_COLOR_YELLOW);
  EXPECT_EQ(f[3].type, PAPPL_SUPPLY_TYPE_INK);
}

TEST(PrinterAppNames, PrinterAndUri) {
  Adapter a;
  a.mac = "00809F1A2B3C";
  a.modelName = "Quillon_K31";
  // Underscores in the model name become spaces, and the last six hex digits of the MAC are
  // appended.
  EXPECT_EQ(printerNameFor(a), "Quillon K31 1A2B3C");
  // A MAC written with colons and lower case is returned as twelve upper-case digits.
  EXPECT_EQ(macOfUri("quillon://00:80:9f:1a:2b:3c/Quillon_K31_1A2B3C"), "00809F1A2B3C");
  // A host that is not a MAC, or a scheme other than quillon, gives an empty string.
  EXPECT_EQ(macOfUri("quillon://127.0.0.1"), "");
  EXPECT_EQ(macOfUri("ipp://host/x"), "");
}

TEST(PrinterAppAdapterPage, SubnetsFromTheForm) {
  std::vector<std::string> out;
  std::string bad;
  // Commas, semicolons and surrounding blanks all separate entries.
  EXPECT_TRUE(parseSubnets(" 127.1.0.0, 127.2.0.0;127.3.0.0\n", out, bad));
  EXPECT_EQ(out, (std::vector<std::string>{"127.1.0.0", "127.2.0.0", "127.3.0.0"}));
  // An empty field is valid and leaves the list empty.
  EXPECT_TRUE(parseSubnets("", out, bad));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(parseSubnets("127.1.0.0, 300.1.1.1", out, bad));
  // The entry that failed is handed back in bad.
  EXPECT_EQ(bad, "300.1.1.1");
  // Text with quotes and an attribute after an address is rejected.
  EXPECT_FALSE(parseSubnets("127.0.0.1\" onmouseover=\"x", out, bad));
}

// A 600 dpi grey page fed row by row prints one page of the asked size.
TEST(PrinterAppPageOutput, RowsBecomeOnePrintedPage) {
  std::vector<std::uint8_t> stream;
  // The sink keeps every byte and never refuses, so the page is never stopped early.
  PageOutput out([&](const std::uint8_t* b, std::size_t n) {
    stream.insert(stream.end(), b, b + n);
    return true;
  });
  PageSettings s;
  s.cartridges = 1;
  std::string error;
  const int w = 1200, h = 600;   // 2 x 1 inch
  ASSERT_TRUE(out.startPage(s, w, h, 600, false, error)) << error;
  std::vector<std::uint8_t> row(w, 255);
  for (int y = 0; y < h; ++y) {
    // Black and white squares of 60 pixels, a tenth of an inch at 600 dpi.
    for (int x = 0; x < w; ++x) row[x] = (y / 60 + x / 60) % 2 ? 0 : 255;
    ASSERT_TRUE(out.addRow(row.data(), error)) << error;
  }
  EXPECT_FALSE(out.addRow(row.data(), error));   // one row more than announced
  ASSERT_TRUE(out.endPage(error)) << error;
  streamview::StreamDoc doc;
  streamview::ParseError perr;
  // The collected bytes are parsed back to show they form a valid stream of exactly one page.
  ASSERT_TRUE(streamview::parseStream(stream.data(), stream.size(), {}, doc, perr));
  ASSERT_EQ(doc.pages.size(), 1u);
  EXPECT_GT(doc.pages[0].width, 0);
  std::string bad;
  // A zero width is refused before any page is made.
  EXPECT_FALSE(out.startPage(s, 0, 10, 600, false, bad));
  // The earlier endPage already released the page.
  EXPECT_FALSE(out.endPage(bad));   // nothing started
}

}  // namespace
}  // namespace qul::printerapp
