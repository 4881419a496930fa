// The quillon backend's decisions without a server: URIs, the discovery
// listing, state reasons and exit codes.
#include <gtest/gtest.h>

#include <initializer_list>

#include "common/protocol/npa_alert.h"
#include "cups/backend_core.h"
#include "cups/ppd_family.h"

using namespace qul::cupsbackend;
using qul::DWORD;
using qul::protocol::INKINFO;
namespace condition = qul::protocol::condition;

// Hardware addresses are accepted bare or with colon or dash separators, in either case, and
// always come back as 12 uppercase digits. The scheme is matched without regard to case, an IPv4
// host fills ip instead of mac, and a port name after the slash is percent-decoded, so %20 becomes
// a space.
TEST(QuillonUri, AcceptsAdapterAddressesAndPortNames) {
  struct Case {
    const char* uri;
    const char* mac;
    const char* ip;
    const char* port;
  };
  const Case cases[] = {
      {"quillon://00809F1A2B3C", "00809F1A2B3C", "", ""},
      {"quillon://00:80:9f:1a:2b:3c", "00809F1A2B3C", "", ""},
      {"quillon://00-80-9F-1A-2B-3C/", "00809F1A2B3C", "", ""},
      {"QUILLON://127.77.0.20", "", "127.77.0.20", ""},
      {"quillon://127.77.0.20/HBN1_1A2B3C", "", "127.77.0.20", "HBN1_1A2B3C"},
      {"quillon://00809F1A2B3C/Port%20One", "00809F1A2B3C", "", "Port One"},
  };
  // Fields that a URI does not carry must come back empty, which the cases check by comparing with
  // "".
  for (const Case& c : cases) {
    std::string error;
    const auto parsed = parseQuillonUri(c.uri, error);
    ASSERT_TRUE(parsed) << c.uri << ": " << error;
    EXPECT_EQ(parsed->mac, c.mac) << c.uri;
    EXPECT_EQ(parsed->ip, c.ip) << c.uri;
    EXPECT_EQ(parsed->port, c.port) << c.uri;
  }
}

TEST(QuillonUri, RefusesMalformedUrisWithAReason) {
  const char* const bad[] = {
      "",                                  // nothing
      "socket://127.0.0.1",                // another scheme
      "quillon://",                        // no adapter
      "quillon:///port",                   // no adapter before the port
      "quillon://00809F1A2B",              // 10 hex digits
      "quillon://00809F1A2B3C4D",          // 14 hex digits
      "quillon://00809F1A2B3G",            // not hex
      "quillon://00::80:9F:1A:2B:3C",      // doubled separator
      "quillon://printer.local",           // a host name
      "quillon://127.77.0.300",            // no IPv4 address
      "quillon://00809F1A2B3C/a%2Fb",      // an escaped slash in the port name
      "quillon://00809F1A2B3C/a%0Ab",      // a control character
      "quillon://00809F1A2B3C/bad%2",      // a cut escape
      "quillon://00809F1A2B3C/a/b",        // a path below the port
  };
  // Each refusal must also leave a reason in error, not just return an empty result.
  for (const char* uri : bad) {
    std::string error;
    EXPECT_FALSE(parseQuillonUri(uri, error)) << uri;
    EXPECT_FALSE(error.empty()) << uri;
  }
}

// The adapter's address is listed in lowercase without separators, yet the colon form matches it.
// The port name matches without regard to case. Another IPv4 address does not match, nor does
// another port name on the right address, nor an address one digit off.
TEST(QuillonUri, MatchesTheListedAdapter) {
  const ListedAdapter a{7, "HBN1_1A2B3C", "127.77.0.20", "00809f1a2b3c", "K31"};
  std::string error;
  EXPECT_TRUE(matches(*parseQuillonUri("quillon://00:80:9F:1A:2B:3C", error), a));
  EXPECT_TRUE(matches(*parseQuillonUri("quillon://127.77.0.20/hbn1_1a2b3c", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://127.77.0.21", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://00809F1A2B3C/OTHER", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://00809F1A2B3D", error), a));
}

// In the URI the port name is percent-escaped, with %20 for the space and %22 for each quote. In
// the quoted description its double quotes become single ones. Without a nickname the port name
// names the adapter, and the adapter's IPv4 address closes the line.
TEST(QuillonDiscovery, ListsOneNetworkLineWhoseUriParsesBack) {
  const PpdFamily ppd{"Quillon", "Quillon K31 Inkjet", "MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;"};
  const ListedAdapter a{7, "HBN1 \"Desk\"", "127.77.0.20", "00809F1A2B3C", "Quillon_K31", ""};
  const std::string line = discoveryLine(a, ppd);
  EXPECT_EQ(line, "network quillon://00809F1A2B3C/HBN1%20%22Desk%22 \"Quillon K31 Inkjet\" "
                  "\"HBN1 'Desk' (Quillon K31 Inkjet at 127.77.0.20)\" \"MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;\" "
                  "\"127.77.0.20\"");
  ListedAdapter named = a;
  named.nickname = "Office K31";
  EXPECT_NE(discoveryLine(named, ppd).find(" \"Office K31 (Quillon K31 Inkjet at 127.77.0.20)\" "), std::string::npos)
      << "the nickname names the adapter";
  // Tab, quote, carriage return and escape characters from the network are all replaced, so the
  // description stays one quoted field on one line.
  named.nickname = "Desk\t\"2\"\r\x1b";
  EXPECT_NE(discoveryLine(named, ppd).find(" \"Desk '2''  (Quillon K31 Inkjet at 127.77.0.20)\" "), std::string::npos)
      << "a nickname from the network cannot break the line: " << discoveryLine(named, ppd);
  std::string error;
  // uriFor must produce a URI that parseQuillonUri accepts and that matches the same adapter, so a
  // printer set up from the listing finds its adapter again.
  const auto back = parseQuillonUri(uriFor(a), error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(matches(*back, a));
}

// A server name that names the PPD's model takes the PPD's names, whether or not it includes the
// manufacturer, with underscore or space, in any case. Other names keep the same form: the
// manufacturer prefix and underscores are removed and only the first word becomes MDL, so
// Quillon_K33_Photo gives Quillon K33 Photo with MDL:K33. QuillonK31 has no separator after the
// manufacturer, so it is kept whole. The bare manufacturer or an empty name gives Quillon printer
// and a device ID without MDL.
TEST(QuillonDiscovery, ThePpdsModelGetsThePpdsNamesAndOtherModelsTheSameForm) {
  const PpdFamily ppd{"Quillon", "Quillon K31 Inkjet", "MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;"};
  struct Case {
    const char* serverName;
    const char* makeAndModel;
    const char* deviceId;
  };
  const Case cases[] = {
      {"Quillon_K31", "Quillon K31 Inkjet", "MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;"},
      {"K31", "Quillon K31 Inkjet", "MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;"},
      {"quillon k31", "Quillon K31 Inkjet", "MFG:Quillon;MDL:K31;CMD:QRC;CLS:PRINTER;"},
      {"Quillon_K33_Photo", "Quillon K33 Photo", "MFG:Quillon;MDL:K33;CMD:QRC;CLS:PRINTER;"},
      {"K310", "Quillon K310", "MFG:Quillon;MDL:K310;CMD:QRC;CLS:PRINTER;"},
      {"QuillonK31", "Quillon QuillonK31", "MFG:Quillon;MDL:QuillonK31;CMD:QRC;CLS:PRINTER;"},
      {"Quillon", "Quillon printer", "MFG:Quillon;CMD:QRC;CLS:PRINTER;"},   // the server's name for an unknown model
      {"", "Quillon printer", "MFG:Quillon;CMD:QRC;CLS:PRINTER;"},
  };
  for (const Case& c : cases) {
    const PrinterIdentity id = identityFor(c.serverName, ppd);
    EXPECT_EQ(id.makeAndModel, c.makeAndModel) << c.serverName;
    EXPECT_EQ(id.deviceId, c.deviceId) << c.serverName;
  }
}

// Quillon_K31 is also the DefaultModelName that comtest::install writes, so a server set up that
// way is listed with the generated PPD's names. The device ID must start with MFG:, the
// manufacturer and ;MDL:.
TEST(QuillonDiscovery, TheInstallationsModelIsNamedAsTheGeneratedPpdDeclaresIt) {
  // The name the installation registers for its model (tools/media/qnmo.loc).
  const PrinterIdentity id = identityFor("Quillon_K31", kPpdFamily);
  EXPECT_EQ(id.makeAndModel, kPpdFamily.modelName);
  EXPECT_EQ(id.deviceId, kPpdFamily.deviceId);
  EXPECT_EQ(kPpdFamily.deviceId.rfind("MFG:" + kPpdFamily.manufacturer + ";MDL:", 0), 0u) << kPpdFamily.deviceId;
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A printer condition report as the adapter sends it: NPA alert class F0 73,
// code 01 at byte 8, the condition bits at byte 9.
Bytes conditionReport(std::uint8_t bits) { return {0xA5, 0x00, 0x07, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x01, bits}; }

// Feeds one alert of the given type, 14 unless told otherwise, with value 0, and keeps only the
// state-reason lines.
Lines alertLines(StateReasons& reasons, const Bytes& packet, DWORD type = 14) {
  return reasons.onEvent(type, 0, packet.data(), static_cast<DWORD>(packet.size())).lines;
}

}  // namespace

// Each case uses a fresh StateReasons. So the clearing lines for type 1 values 0 and 2, and for
// type 2, are emitted even though nothing was set. Values 1 and 3 set other, while value 9 and
// type 7 give no line.
TEST(QuillonStates, NotificationsAndPowerOnResetBecomeStateReasons) {
  struct Case {
    DWORD type, value;
    Lines lines;
  };
  const Case cases[] = {
      {1, 0, {"-other", "-offline-report"}},
      {1, 1, {"+other"}},
      {1, 2, {"-other", "-offline-report"}},
      {1, 3, {"+other"}},
      {1, 9, {}},
      {2, 0, {"-offline-report"}},
      {7, 0, {}},   // not an event type
  };
  for (const Case& c : cases) {
    StateReasons reasons;
    EXPECT_EQ(reasons.onEvent(c.type, c.value, nullptr, 0).lines, c.lines) << c.type << "/" << c.value;
  }
}

// A condition bit sets exactly one reason with one message, a repeated report adds nothing, and a
// report with no bits clears the reason again. The bits 0x20 and 0x80 are both reported as
// other-warning.
TEST(QuillonStates, EachPrinterConditionSetsAndClearsItsReason) {
  struct Case {
    std::uint8_t bit;
    const char* reason;
  };
  const Case cases[] = {
      {condition::kPaperOut, "media-empty-error"},         {condition::kCoverOpen, "cover-open-error"},
      {condition::kPaperJam, "media-jam-error"},           {condition::kInkLow, "marker-supply-low-warning"},
      {condition::kInkOut, "marker-supply-empty-error"},   {0x20, "other-warning"},
      {0x80, "other-warning"},
  };
  for (const Case& c : cases) {
    StateReasons reasons;
    const StateChange set = reasons.onEvent(14, 0, conditionReport(c.bit).data(), 10);
    EXPECT_EQ(set.lines, Lines{std::string("+") + c.reason}) << int(c.bit);
    EXPECT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(reasons.active(), Lines{c.reason});
    EXPECT_EQ(alertLines(reasons, conditionReport(c.bit)), Lines{}) << "a repeated report changes nothing";
    EXPECT_EQ(alertLines(reasons, conditionReport(0)), Lines{std::string("-") + c.reason}) << int(c.bit);
    EXPECT_TRUE(reasons.active().empty());
  }
}

// Each report is compared with the last one. Reasons that disappeared are cleared and new ones are
// set, while ones still present, such as the low ink here, give no line.
TEST(QuillonStates, AReportReplacesThePreviousConditions) {
  StateReasons reasons;
  EXPECT_EQ(alertLines(reasons, conditionReport(condition::kPaperOut | condition::kInkLow)),
            (Lines{"+media-empty-error", "+marker-supply-low-warning"}));
  // Paper loaded, the cover opened, the ink still low; alert types 4 and 8 count too.
  EXPECT_EQ(alertLines(reasons, conditionReport(condition::kCoverOpen | condition::kInkLow), 8),
            (Lines{"-media-empty-error", "+cover-open-error"}));
  EXPECT_EQ(reasons.active(), (Lines{"cover-open-error", "marker-supply-low-warning"}));
  EXPECT_EQ(alertLines(reasons, conditionReport(condition::kInkOut), 4),
            (Lines{"-cover-open-error", "-marker-supply-low-warning", "+marker-supply-empty-error"}));
}

// The end-of-job packet sets no reason but gives one message. An unrecognised alert sets
// other-warning once, with a message holding the packet in uppercase hex. A two-byte packet is
// taken as unrecognised too, and a later condition report replaces other-warning.
TEST(QuillonStates, OtherAlertsAreAnUnknownConditionButTheEndOfJobIsNone) {
  StateReasons reasons;
  const Bytes endOfJob = {0xA5, 0x00, 0x18, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01};
  const StateChange eoj = reasons.onEvent(14, 0, endOfJob.data(), static_cast<DWORD>(endOfJob.size()));
  EXPECT_TRUE(eoj.lines.empty());
  EXPECT_EQ(eoj.messages, Lines{"the printer reports the last page out"});

  const Bytes unknown = {0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x42};
  const StateChange first = reasons.onEvent(14, 0, unknown.data(), static_cast<DWORD>(unknown.size()));
  EXPECT_EQ(first.lines, Lines{"+other-warning"});
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_NE(first.messages[0].find("A5000550F07300004"), std::string::npos) << first.messages[0];
  EXPECT_EQ(alertLines(reasons, unknown), Lines{}) << "set once";
  EXPECT_EQ(alertLines(reasons, Bytes{0x01, 0x02}), Lines{}) << "a short packet is unknown too, and does no harm";
  EXPECT_EQ(alertLines(reasons, conditionReport(condition::kPaperOut)), (Lines{"+media-empty-error", "-other-warning"}));
}

TEST(QuillonInk, TheInkRecordBecomesTheMarkerAttributes) {
  struct Case {
    INKINFO ink;
    const char* attributes;
  };
  // Fills InkPercent1 to InkPercent7 in order from levels, together with the style and the two
  // logical cartridge IDs.
  const auto record = [](int style, std::initializer_list<int> levels, int cart1, int cart2) {
    INKINFO ink{};
    ink.InkStyle = style;
    std::int32_t* fields[7] = {&ink.InkPercent1, &ink.InkPercent2, &ink.InkPercent3, &ink.InkPercent4,
                               &ink.InkPercent5, &ink.InkPercent6, &ink.InkPercent7};
    int i = 0;
    for (const int l : levels) *fields[i++] = l;
    ink.iLogCartID1 = cart1;
    ink.iLogCartID2 = cart2;
    return ink;
  };
  // Style 1 lists one marker per ink, with a level above 100 shown as -2. Style 2 lists one marker
  // per cartridge, and the colour cartridge takes its lowest ink, so 40, 30 and 20 give 20; it
  // shows -2 when one of its inks exceeds 100. Spaces in marker names are escaped with a
  // backslash.
  const Case cases[] = {
      // Four separate inks; a level above 100 is unknown.
      {record(1, {75, 40, 101, 0, 0, 0, 0}, 0, 0),
       "marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-levels=75,40,-2,0 "
       "marker-names=Black,Cyan,Magenta,Yellow marker-types=ink,ink,ink,ink"},
      // Black and colour cartridges: the colour cartridge shows its lowest ink.
      {record(2, {75, 40, 30, 20, 0, 0, 0}, 53, 96),
       "marker-colors=#000000,#00FFFF#FF00FF#FFFF00 marker-levels=75,20 "
       "marker-names=Black\\ cartridge,Color\\ cartridge marker-types=ink-cartridge,ink-cartridge"},
      // A colour ink above 100 makes the cartridge's level unknown; a photo cartridge.
      {record(2, {75, 40, 30, 101, 0, 35, 15}, 80, 112),
       "marker-colors=#00FFFF#FF00FF#FFFF00,#000000#80FFFF#FF80FF marker-levels=-2,15 "
       "marker-names=Color\\ cartridge,Photo\\ cartridge marker-types=ink-cartridge,ink-cartridge"},
      // One cartridge; none in the holder; an invalid one.
      {record(0, {75, 0, 0, 0, 0, 0, 0}, 64, 80),
       "marker-colors=#000000 marker-levels=75 marker-names=Black\\ cartridge marker-types=ink-cartridge"},
      {record(2, {75, 0, 0, 0, 0, 0, 0}, 32, 16),
       "marker-colors=none,none marker-levels=-1,-2 "
       "marker-names=No\\ cartridge\\ (position\\ 1),Unknown\\ cartridge\\ (position\\ 2) "
       "marker-types=ink-cartridge,ink-cartridge"},
  };
  for (const Case& c : cases) EXPECT_EQ(markerAttributes(markersFor(c.ink)), c.attributes);
  // An empty marker list gives an empty string rather than empty attributes.
  EXPECT_EQ(markerAttributes({}), "");
}

TEST(QuillonInk, MarkersAreReportedFirstAndThenOnlyWhenTheyChange) {
  // Index 11 of this block holds the black level 75, which the test later lowers to 74.
  Bytes block = {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x21, 0x0A, 0x02, 75, 40, 30, 20, 0, 0, 0, 48, 80};
  MarkerReport report;
  const auto first = report.update(block.data(), block.size());
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("marker-levels=75,20 "), std::string::npos) << *first;
  EXPECT_FALSE(report.update(block.data(), block.size())) << "the same levels again";
  block[11] = 74;   // black 74 %
  const auto changed = report.update(block.data(), block.size());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("marker-levels=74,20 "), std::string::npos) << *changed;
  const Bytes modelOnly = {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x13, 0x04, 0x04, 0xB8, 0x02, 0x01};
  EXPECT_FALSE(report.update(modelOnly.data(), modelOnly.size())) << "a block without ink says nothing";
  EXPECT_FALSE(report.update(block.data(), block.size())) << "and does not make the last levels new";
}

// Three codes ask for a retry with offline-report, 1722 stops the queue with offline-report, 87
// fails with no reason and 31 fails with other. describeCode must contain every code in decimal.
TEST(QuillonStates, LibraryCodesBecomeExitCodes) {
  struct Case {
    DWORD code;
    int exit;
    const char* reason;
  };
  const Case cases[] = {
      {0, CUPS_BACKEND_OK, ""},
      {170, CUPS_BACKEND_RETRY, "+offline-report"},
      {1117, CUPS_BACKEND_RETRY, "+offline-report"},
      {1796, CUPS_BACKEND_RETRY, "+offline-report"},
      {1722, CUPS_BACKEND_STOP, "+offline-report"},
      {87, CUPS_BACKEND_FAILED, ""},
      {31, CUPS_BACKEND_FAILED, "+other"},
  };
  for (const Case& c : cases) {
    const Failure f = failureFor(c.code);
    EXPECT_EQ(f.exitCode, c.exit) << c.code;
    EXPECT_EQ(f.reason, c.reason) << c.code;
    EXPECT_NE(describeCode(c.code).find(std::to_string(c.code)), std::string::npos);
  }
}
