/*
 * Exercises the network adapter page through its exported CU functions, with hostCallback standing
 * in for the host. Every callback is appended to gCalls, decoded where its values carry addresses,
 * and answered from gResults. The fixture builds three PRINTERPORTINFO records and a two-entry
 * subnet table before each test and calls CUTerminate after it. Modal dialogs are stepped through
 * by a function given to ui::Dialog::SetModalDriver, and the message boxes are read back from
 * messagebox.log in the run directory. Each test can therefore check both what the host was asked
 * and what the user was told.
 */
#include "ui/adaptpage/adaptpage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/hostroot/hostroot.h"
#include "tests/support/temp_root.h"
#include "ui/adaptpage/page.h"

using namespace qul;
using namespace qul::adaptpage;

namespace {

// What the page told the host.
struct Call {
  std::uint32_t code;
  std::uintptr_t value1;
  std::uintptr_t value2;
  std::string address;                // code 1: the copy's IPAddress
  std::vector<std::string> subnets;   // code 4: the entries sent
};

// A global is needed because CUHostCallback has no context argument; SetUp clears it, so each test
// sees only its own calls.
std::vector<Call> gCalls;
std::map<std::uint32_t, int> gResults;   // the host's answer per code (default 1)

// Decodes the values during the call, while value1 still points at what the page handed over;
// later checks use only the copied texts.
int hostCallback(std::uint32_t code, std::uintptr_t v1, std::uintptr_t v2) {
  Call call{code, v1, v2, {}, {}};
  if (code == CU_SET_ADDRESS) {
    // FieldText is given the 16-byte field size, so an IPAddress without a terminator is still
    // read within bounds.
    call.address = FieldText(reinterpret_cast<const PRINTERPORTINFO*>(v1)->IPAddress, 16);
  }
  if (code == CU_SET_SUBNETS) {
    const char* entries = reinterpret_cast<const char*>(v1);
    // value2 is the entry count and entries lie 16 bytes apart, the layout the CU_SET_SUBNETS code
    // describes.
    for (std::uintptr_t i = 0; i < v2; ++i) call.subnets.push_back(FieldText(entries + 16 * i, 16));
  }
  gCalls.push_back(call);
  auto it = gResults.find(code);
  return it == gResults.end() ? 1 : it->second;
}

// strncpy with the full field size leaves no terminator when a text fills its field; the zeroed
// record terminates every shorter text.
PRINTERPORTINFO adapter(const char* port, const char* ip, const char* model, const char* mac, int installed,
                        int configured) {
  PRINTERPORTINFO a{};
  std::strncpy(a.PortName, port, sizeof(a.PortName));
  std::strncpy(a.IPAddress, ip, sizeof(a.IPAddress));
  std::strncpy(a.Model, model, sizeof(a.Model));
  std::strncpy(a.MACAddress, mac, sizeof(a.MACAddress));
  a.Printer_installed = installed;
  a.Printer_configured = configured;
  return a;
}

class AdapterPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");   // the page runs without windows here
    ::setenv("QUL_MSGBOX_ANSWER", "ok", 1);
    gCalls.clear();
    gResults.clear();
    adapters_[0] = adapter("QNET_1", "10.0.0.5", "K31", "00:C0:EE:00:00:01", 1, 1);
    adapters_[1] = adapter("QNET_2", "10.0.0.6", "K31", "00:C0:EE:00:00:02", 0, 1);
    adapters_[2] = adapter("", "0.0.0.0", "K33", "00:C0:EE:00:00:03", 0, 0);
    std::strcpy(subnets_[0], "10.0.0.255");
    std::strcpy(subnets_[1], "192.168.1.255");
  }
  // Clearing the driver matters because later tests would otherwise run a lambda whose captured
  // locals no longer exist.
  void TearDown() override {
    CUTerminate();
    ui::Dialog::SetModalDriver(nullptr);
    ::unsetenv("QUL_MSGBOX_ANSWER");
  }
  // Passes only the first two subnet rows; ASSERT_EQ inside a void helper returns from the helper
  // only, so the test itself goes on.
  void Init(int count, int extra = 1) { ASSERT_EQ(CUInit(adapters_, count, subnets_, 2, extra, hostCallback), 1); }
  ui::Dialog& PageWindow() { return CurrentPage()->Window(); }
  // The message boxes shown so far, as "caption: text" entries.
  std::vector<std::string> Boxes() {
    // Entries are separated by "--" lines, and the lines of one entry are joined with newlines;
    // "A: x", "--" yields the single entry "A: x".
    std::ifstream in(qul::hostroot::runDir() / "messagebox.log");
    std::vector<std::string> boxes;
    std::string line, entry;
    while (std::getline(in, line)) {
      if (line == "--") {
        boxes.push_back(entry);
        entry.clear();
      } else {
        entry += (entry.empty() ? "" : "\n") + line;
      }
    }
    return boxes;
  }
  testing_support::TempRoot root_;
  PRINTERPORTINFO adapters_[3];
  // Three rows, so one test can pass a third entry that fills all 16 bytes.
  char subnets_[3][16] = {};
};

}  // namespace

TEST_F(AdapterPage, FillsOneRowPerRecordWithIconsAndColumns) {
  Init(3);
  const std::vector<ui::Row>& rows = PageWindow().GetRows(IDC_ADAPTERS);
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    int image;
    std::vector<std::string> cells;
  };
  const Want want[3] = {
      {0, {"QNET_1", "10.0.0.5", "K31", "00:C0:EE:00:00:01"}},
      {1, {"No printer", "10.0.0.6", "", "00:C0:EE:00:00:02"}},
      {1, {"No address", "", "", "00:C0:EE:00:00:03"}},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].image, want[i].image) << i;
    EXPECT_EQ(rows[i].cells, want[i].cells) << i;
  }
  EXPECT_EQ(PageWindow().GetSelection(IDC_ADAPTERS), -1);   // several rows: none chosen for the user
  const ui::Control& list = PageWindow().GetControl(IDC_ADAPTERS);
  EXPECT_EQ(list.iconColumnWidth, 20);
  ASSERT_EQ(list.columns.size(), 4u);
  const int widths[4] = {90, 95, 75, 90};
  const char* titles[4] = {"Port", "IP address", "Printer", "MAC address"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list.columns[i].width, widths[i]);
    EXPECT_EQ(list.columns[i].title, titles[i]);
  }
  EXPECT_EQ(list.images, (std::vector<int>{9028, 9026}));
  EXPECT_EQ(PageWindow().GetTitle(), "Network adapters");
  EXPECT_EQ(PageWindow().GetControl(IDC_TITLE).pointTenths, 120);
  EXPECT_EQ(CurrentPage()->Accelerators(), "CHSPUI");
  EXPECT_TRUE(Boxes().empty());
}

// Every text field is filled to its full size with no terminator; each cell comes back exactly 32
// or 16 characters long, so reads stop at the field size.
TEST_F(AdapterPage, RecordsWithoutTerminatorsOrWithBadCountsAreReadSafely) {
  std::memset(adapters_[0].PortName, 'P', 32);
  std::memset(adapters_[0].IPAddress, '7', 16);
  std::memset(adapters_[0].Model, 'M', 32);
  std::memset(adapters_[0].MACAddress, 'A', 32);
  Init(1);
  const std::vector<ui::Row>& rows = PageWindow().GetRows(IDC_ADAPTERS);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cells, (std::vector<std::string>{std::string(32, 'P'), std::string(16, '7'),
                                                      std::string(32, 'M'), std::string(32, 'A')}));
  EXPECT_EQ(PageWindow().GetSelection(IDC_ADAPTERS), 0);   // the only adapter is chosen
  // Negative counts, and null arrays with positive counts, both leave the list empty while the
  // call still returns 1.
  EXPECT_EQ(CURefresh(adapters_, -4, subnets_, -1), 1);
  EXPECT_TRUE(PageWindow().GetRows(IDC_ADAPTERS).empty());
  EXPECT_EQ(CURefresh(nullptr, 12, nullptr, 9), 1);
  EXPECT_TRUE(PageWindow().GetRows(IDC_ADAPTERS).empty());
}

// Any nonzero switch, 7 as well as 1, shows the Extra button; Click reports false for a hidden
// button.
TEST_F(AdapterPage, ExtraButtonFollowsTheSwitch) {
  for (int extra : {0, 1, 7}) {
    Init(3, extra);
    EXPECT_EQ(PageWindow().IsVisible(IDC_EXTRA), extra != 0) << extra;
    EXPECT_EQ(PageWindow().Click(IDC_EXTRA), extra != 0);
  }
}

TEST_F(AdapterPage, PropertiesWithoutASelectionOnlyExplains) {
  Init(3);
  bool editorOpened = false;
  ui::Dialog::SetModalDriver([&](ui::Dialog&) { editorOpened = true; });
  PageWindow().Click(IDC_PROPERTIES);
  EXPECT_FALSE(editorOpened);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Network adapters: Select an adapter in the list first."}));
}

// Host results 1 and 5 close the editor and ask for a refresh with value2 1; 2 and 4 get their own
// messages, and 0, 3 and any other value get the generic refusal.
TEST_F(AdapterPage, AddressChangeSendsACopyAndHandlesEachAnswer) {
  struct Case {
    int result;
    std::string box;   // "" = none
    bool staysOpen;
  };
  const Case cases[] = {
      {0, "The adapter did not accept the new address.", true},
      {3, "The adapter did not accept the new address.", true},
      {2, "The address is already used by another device on the network.", true},
      {4, "The address does not belong to this computer's network.", true},
      {1, "", false},
      {5, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The log is removed each round, so Boxes reports only this round's message.
    std::filesystem::remove(qul::hostroot::runDir() / "messagebox.log");
    gCalls.clear();
    gResults[CU_SET_ADDRESS] = c.result;
    Init(3);
    PageWindow().SetSelection(IDC_ADAPTERS, 1);
    std::array<std::string, 4> shown;
    bool open = false;
    // Cancel is pressed only if OK left the editor open, so Click(IDC_PROPERTIES) always returns.
    ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
      shown = d.GetAddress(IDC_ADDRESS);
      d.SetAddress(IDC_ADDRESS, {"10", "0", "0", "7"});
      d.Click(IDC_OK);
      open = d.IsWindow();
      if (open) d.Click(IDC_CANCEL);
    });
    PageWindow().Click(IDC_PROPERTIES);
    EXPECT_EQ(shown, (std::array<std::string, 4>{"10", "0", "0", "6"}));
    ASSERT_GE(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].code, CU_SET_ADDRESS);
    EXPECT_EQ(gCalls[0].address, "10.0.0.7");
    // The pointer differs from the host's own record, and that record keeps its old address, so
    // the new address travels in a copy.
    EXPECT_NE(gCalls[0].value1, reinterpret_cast<std::uintptr_t>(&adapters_[1]));   // a copy
    EXPECT_STREQ(adapters_[1].IPAddress, "10.0.0.6");                                // the host's record is untouched
    EXPECT_EQ(open, c.staysOpen);
    if (c.box.empty()) {
      ASSERT_EQ(gCalls.size(), 2u);
      EXPECT_EQ(gCalls[1].code, CU_REFRESH);
      EXPECT_EQ(gCalls[1].value2, 1u);
      EXPECT_TRUE(Boxes().empty());
    } else {
      EXPECT_EQ(gCalls.size(), 1u);
      EXPECT_EQ(Boxes(), (std::vector<std::string>{"Network adapters: " + c.box}));
    }
  }
}

// "10.x.300" is shown as 10, 0, 300 and a blank field: the non-number becomes 0 and the missing
// part stays empty. Each OK on an invalid field adds one box, two here, and Restore brings back
// the shown values.
TEST_F(AdapterPage, AddressEditorRestoresAndRefusesFieldsThatAreNoAddress) {
  std::strcpy(adapters_[0].IPAddress, "10.x.300");   // what a confused host might send
  Init(1);
  std::array<std::string, 4> shown, restored;
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    shown = d.GetAddress(IDC_ADDRESS);
    d.Click(IDC_OK);   // 300 and a blank field are refused
    d.SetAddress(IDC_ADDRESS, {"1", "2", "3", "4"});
    d.Click(IDC_RESTORE);
    restored = d.GetAddress(IDC_ADDRESS);
    d.SetAddress(IDC_ADDRESS, {"1", "2", "", "4"});
    d.Click(IDC_OK);
    d.Click(IDC_CANCEL);
  });
  PageWindow().Click(IDC_PROPERTIES);
  EXPECT_EQ(shown, (std::array<std::string, 4>{"10", "0", "300", ""}));
  EXPECT_EQ(restored, shown);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Boxes().size(), 2u);
  EXPECT_NE(Boxes()[0].find("from 0 to 255"), std::string::npos);
}

// Search asks for a refresh with value2 2 and value1 0; the notice stays up until the host answers
// with CURefresh.
TEST_F(AdapterPage, SearchShowsTheNoticeUntilTheHostRefreshes) {
  Init(3);
  PageWindow().Click(IDC_SEARCH);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].code, CU_REFRESH);
  EXPECT_EQ(gCalls[0].value1, 0u);
  EXPECT_EQ(gCalls[0].value2, 2u);
  EXPECT_TRUE(CurrentPage()->IsSearching());
  EXPECT_TRUE(PageWindow().IsVisible(IDC_SEARCHING));
  EXPECT_EQ(CURefresh(adapters_, 1, subnets_, 2), 1);
  EXPECT_FALSE(CurrentPage()->IsSearching());
  EXPECT_FALSE(PageWindow().IsVisible(IDC_SEARCHING));
  EXPECT_EQ(PageWindow().GetRows(IDC_ADAPTERS).size(), 1u);
}

// The editor opens with the subnet option checked and only its field enabled; choosing the address
// option switches the fields, and OK sends the three original entries plus the new one, four in
// all.
TEST_F(AdapterPage, SubnetEditorSendsTheListInOrder) {
  std::strcpy(subnets_[1], "not.an.address");
  std::memset(subnets_[2], '9', 16);   // no terminator either
  ASSERT_EQ(CUInit(adapters_, 3, subnets_, 3, 1, hostCallback), 1);
  std::vector<std::string> listed;
  bool subnetFieldFirst = false;
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    listed = d.GetItems(IDC_SUBNET_LIST);
    subnetFieldFirst = d.GetCheck(IDC_OPTION_SUBNET) && d.IsEnabled(IDC_SUBNET_FIELD) &&
                       !d.IsEnabled(IDC_ADDRESS_FIELD);
    d.Click(IDC_OPTION_ADDRESS);
    d.SetAddress(IDC_ADDRESS_FIELD, {"172", "16", "0", "255"});
    d.Click(IDC_OK);
  });
  PageWindow().Click(IDC_SUBNETS);
  // Entries that are no dotted addresses are listed and sent back as they came: nothing is lost unseen.
  const std::vector<std::string> hosts{"10.0.0.255", "not.an.address", "9999999999999999"};
  EXPECT_EQ(listed, hosts);
  EXPECT_TRUE(subnetFieldFirst);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].code, CU_REFRESH);
  EXPECT_EQ(gCalls[0].value2, 1u);
  EXPECT_EQ(gCalls[1].code, CU_SET_SUBNETS);
  EXPECT_EQ(gCalls[1].value2, 4u);
  EXPECT_EQ(gCalls[1].subnets, (std::vector<std::string>{hosts[0], hosts[1], hosts[2], "172.16.0.255"}));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(AdapterPage, SubnetEditorRemovesAndPrefersTheFirstField) {
  Init(3);
  ui::Dialog::SetModalDriver([&](ui::Dialog& d) {
    d.SetSelection(IDC_SUBNET_LIST, 0);
    d.Click(IDC_REMOVE);
    d.SetAddress(IDC_SUBNET_FIELD, {"10", "1", "255", "255"});
    d.SetAddress(IDC_ADDRESS_FIELD, {"10", "2", "0", "1"});
    d.Click(IDC_OK);
  });
  PageWindow().Click(IDC_SUBNETS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1].subnets, (std::vector<std::string>{"192.168.1.255", "10.1.255.255"}));
}

// A click with nothing selected makes no callback but shows the refusal box; the host's 0 shows it
// again and its 1 shows nothing. Unlike code 1, value1 is the host's own record.
TEST_F(AdapterPage, ExtraActionNeedsASelectionAndTheHostsYes) {
  Init(3);
  PageWindow().Click(IDC_EXTRA);   // nothing selected
  EXPECT_TRUE(gCalls.empty());
  PageWindow().SetSelection(IDC_ADAPTERS, 2);
  gResults[CU_EXTRA] = 0;
  PageWindow().Click(IDC_EXTRA);
  gResults[CU_EXTRA] = 1;
  PageWindow().Click(IDC_EXTRA);
  ASSERT_EQ(gCalls.size(), 2u);
  for (const Call& c : gCalls) {
    EXPECT_EQ(c.code, CU_EXTRA);
    EXPECT_EQ(c.value1, reinterpret_cast<std::uintptr_t>(&adapters_[2]));
  }
  const std::string refused = "Network adapters: Select an adapter first, or the action could not be carried out.";
  EXPECT_EQ(Boxes(), (std::vector<std::string>{refused, refused}));
}

// The 0x0104 message with 'U' acts as the Subnets accelerator, while 0x0100 with 'U', a null
// message and 'T' are not handled. Search asks for refresh 2 and Subnets for refresh 1 before its
// editor, which the driver cancels.
TEST_F(AdapterPage, AcceleratorsAndEnterPressTheirButtons) {
  Init(3);
  ui::Dialog::SetModalDriver([](ui::Dialog& d) { d.Click(IDC_CANCEL); });
  EXPECT_TRUE(PageWindow().PressKey('s', true));   // Search
  MSG subnets{nullptr, 0x0104, 'U', 0, 0};
  EXPECT_EQ(CUFilterDllMsg(&subnets), 1);          // Subnets
  MSG plainU{nullptr, 0x0100, 'U', 0, 0};
  EXPECT_EQ(CUFilterDllMsg(&plainU), 0);
  EXPECT_EQ(CUFilterDllMsg(nullptr), 0);
  MSG extra{nullptr, 0x0104, 'T', 0, 0};
  EXPECT_EQ(CUFilterDllMsg(&extra), 0);            // Extra has no Alt key
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].value2, 2u);
  EXPECT_EQ(gCalls[1].value2, 1u);
  // Enter works only while the list has the focus.
  MSG enter{nullptr, 0x0100, 0x0D, 0, 0};
  EXPECT_EQ(CUFilterDllMsg(&enter), 0);
  PageWindow().SetFocusId(IDC_ADAPTERS);
  // With the list focused and nothing selected, Enter acts as Properties and shows the selection
  // hint.
  EXPECT_EQ(CUFilterDllMsg(&enter), 1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Network adapters: Select an adapter in the list first."}));
  EXPECT_TRUE(PageWindow().PressKey('c', true));   // Close
  EXPECT_EQ(gCalls.back().code, CU_CLOSED);
}

// After Close the page is no longer open, and CUFilterDllMsg handles no more keys.
TEST_F(AdapterPage, CloseTellsTheHostAndEndsThePage) {
  Init(3);
  PageWindow().Click(IDC_CLOSE);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].code, CU_CLOSED);
  EXPECT_EQ(gCalls[0].value1, 0u);
  EXPECT_EQ(gCalls[0].value2, 0u);
  EXPECT_FALSE(CurrentPage()->IsOpen());
  MSG enter{nullptr, 0x0100, 0x0D, 0, 0};
  EXPECT_EQ(CUFilterDllMsg(&enter), 0);
}

// Help cannot start here, so the box shows the full command line it tried.
TEST_F(AdapterPage, HelpThatCannotStartSaysSo) {
  Init(3);
  PageWindow().Click(IDC_HELP);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_NE(Boxes()[0].find("winhlp32.exe"), std::string::npos);
  EXPECT_NE(Boxes()[0].find("-N992 -wmain2 "), std::string::npos);
  EXPECT_NE(Boxes()[0].find("qntrkvd.hlp"), std::string::npos);
}

// Code 1 opens the status box once and a repeated 1 reuses it; 0 closes it. 7 and -1 return 0 and
// leave it closed, while 3 returns 0 and leaves an open box open. Code 2 adds the no-answer
// message.
TEST_F(AdapterPage, StatusCodes) {
  Init(3);
  struct Case {
    int code;
    int result;
    bool boxOpen;
  };
  const Case cases[] = {{1, 1, true}, {1, 1, true}, {0, 1, false}, {0, 1, false}, {7, 0, false},
                        {-1, 0, false}, {1, 1, true}, {3, 0, true}};
  ui::Dialog* first = nullptr;
  for (const Case& c : cases) {
    EXPECT_EQ(CUUpdateStatus(c.code), c.result) << c.code;
    ui::Dialog* box = CurrentPage()->StatusBox();
    EXPECT_EQ(box != nullptr && box->IsWindow(), c.boxOpen) << c.code;
    if (c.code == 1 && first == nullptr) first = box;
    if (&c == &cases[1]) {
      EXPECT_EQ(box, first);   // a second 1 opens no second box
    }
  }
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(CUUpdateStatus(2), 1);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{
                         "Network adapter: The adapter did not answer. Check that it is switched on and connected."}));
}
