// The quillon backend's decisions without a server: URIs, the discovery
// listing, state reasons and exit codes.
#include <gtest/gtest.h>

#include "cups/backend_core.h"

using namespace qul::cupsbackend;
using qul::DWORD;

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
  for (const char* uri : bad) {
    std::string error;
    EXPECT_FALSE(parseQuillonUri(uri, error)) << uri;
    EXPECT_FALSE(error.empty()) << uri;
  }
}

TEST(QuillonUri, MatchesTheListedAdapter) {
  const ListedAdapter a{7, "HBN1_1A2B3C", "127.77.0.20", "00809f1a2b3c", "K31"};
  std::string error;
  EXPECT_TRUE(matches(*parseQuillonUri("quillon://00:80:9F:1A:2B:3C", error), a));
  EXPECT_TRUE(matches(*parseQuillonUri("quillon://127.77.0.20/hbn1_1a2b3c", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://127.77.0.21", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://00809F1A2B3C/OTHER", error), a));
  EXPECT_FALSE(matches(*parseQuillonUri("quillon://00809F1A2B3D", error), a));
}

TEST(QuillonDiscovery, ListsOneNetworkLineWhoseUriParsesBack) {
  const ListedAdapter a{7, "HBN1 \"Desk\"", "127.77.0.20", "00809F1A2B3C", "K31"};
  const std::string line = discoveryLine(a);
  EXPECT_EQ(line.rfind("network quillon://00809F1A2B3C/HBN1%20%22Desk%22 \"Quillon K31\" ", 0), 0u) << line;
  EXPECT_NE(line.find("\"Quillon K31 at 127.77.0.20 (HBN1 'Desk')\""), std::string::npos) << line;
  EXPECT_NE(line.find("MFG:Quillon;MDL:K31;"), std::string::npos) << line;
  std::string error;
  const auto back = parseQuillonUri(uriFor(a), error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(matches(*back, a));
}

TEST(QuillonStates, EventsBecomeStateReasons) {
  struct Case {
    DWORD type, value;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1, 0, {"-other", "-offline-report"}},
      {1, 1, {"+other"}},
      {1, 2, {"-other", "-offline-report"}},
      {1, 3, {"+other"}},
      {1, 9, {}},
      {2, 0, {"-offline-report"}},
      {14, 0, {"+other"}},
      {4, 0, {"+other"}},
  };
  for (const Case& c : cases) EXPECT_EQ(stateChangeFor(c.type, c.value).lines, c.lines) << c.type << "/" << c.value;
}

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
