/*
 * Checks PrinterModel against a temporary settings root (TempRoot) that registerInstallation fills
 * with Runtime keys. Each test writes its installations before it constructs the PrinterModel,
 * because the table is read only in the constructor. The cases cover underscore replacement,
 * installations lacking a value, which installation names a shared id, an empty machine, and the
 * status-block parser fed with hand-built blocks.
 */
#include "server/model/printer_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings/settings.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace qul::model {

namespace {

// A failed ASSERT here returns only from this helper, not from the calling test, so later steps
// still run against a partly written key.
void registerInstallation(const std::string& prefix, const char* name, const DWORD* id) {
  const std::string runtime = std::string(settings::kSettingsRoot) + "Local\\" + prefix + "\\Runtime";
  // Writing an unrelated value first makes the Runtime key exist even when neither the name nor
  // the id is written.
  ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, runtime, "Other", "x"), ERROR_SUCCESS);
  if (name) {
    ASSERT_EQ(registry::setString(HKEY_LOCAL_MACHINE, runtime, "DefaultModelName", name), ERROR_SUCCESS);
  }
  if (id) {
    ASSERT_EQ(registry::setDword(HKEY_LOCAL_MACHINE, runtime, "DefaultModelId", *id), ERROR_SUCCESS);
  }
}

}  // namespace

TEST(PrinterModel, NamesReplaceUnderscoresWithBlanks) {
  testing_support::TempRoot root;
  const DWORD id = 0x04B80201;
  registerInstallation("qnmo", "A_B", &id);
  PrinterModel model;
  std::string text;
  ASSERT_TRUE(model.getPrinterModelName(id, &text));
  // The plain lookup hands back the stored text as it is, underscores included.
  EXPECT_EQ(text, "A_B");
  ASSERT_TRUE(model.getPortMonitorName(id, &text));
  EXPECT_EQ(text, "A B Port Monitor");
  ASSERT_TRUE(model.getPortDescription(id, &text));
  EXPECT_EQ(text, "A B Printer Port");
}

TEST(PrinterModel, UnknownIdsAndIncompleteInstallationsAnswerFalseWithEmptyText) {
  testing_support::TempRoot root;
  const DWORD id = 7;
  registerInstallation("nona", nullptr, &id);   // no model name
  registerInstallation("noid", "Lost", nullptr);   // no model id
  PrinterModel model;
  // Neither incomplete installation is counted: the first lacks a name, the second an id.
  EXPECT_EQ(model.size(), 0u);
  std::string text = "stale";
  EXPECT_FALSE(model.getPrinterModelName(id, &text));
  // The output was primed with "stale" to prove a false answer clears it.
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_FALSE(model.getPortMonitorName(id, &text));
  EXPECT_EQ(text, "");
  // Id 0 was never registered, so the description lookup fails as well.
  EXPECT_FALSE(model.getPortDescription(0, &text));
}

TEST(PrinterModel, FirstInstallationWinsForASharedIdAndEveryInstallationCounts) {
  testing_support::TempRoot root;
  const DWORD shared = 0x11112222, other = 0x33334444;
  registerInstallation("aaaa", "First", &shared);
  registerInstallation("bbbb", "Second", &shared);
  registerInstallation("cccc", "Third", &other);
  PrinterModel model;
  std::string name;
  ASSERT_TRUE(model.getPrinterModelName(shared, &name));
  EXPECT_EQ(name, "First");
  ASSERT_TRUE(model.getPrinterModelName(other, &name));
  EXPECT_EQ(name, "Third");
}

TEST(PrinterModel, SharedIdGoesToTheInstallationListedFirstByName) {
  // Whichever installation was created first, the one whose prefix sorts
  // first names the model.
  for (bool zedFirst : {true, false}) {
    // A fresh TempRoot on each pass, so the second order does not see the keys of the first.
    testing_support::TempRoot root;
    const DWORD shared = 0x04B80201;
    if (zedFirst) registerInstallation("zzzz", "Zed_Model", &shared);
    registerInstallation("qnmo", "Quillon_K31", &shared);
    if (!zedFirst) registerInstallation("zzzz", "Zed_Model", &shared);
    PrinterModel model;
    std::string name;
    ASSERT_TRUE(model.getPortMonitorName(shared, &name));
    // Both orders must give the qnmo name, which shows creation order plays no part.
    EXPECT_EQ(name, "Quillon K31 Port Monitor") << (zedFirst ? "zzzz created first" : "qnmo created first");
  }
}

TEST(PrinterModel, EmptyMachineHasNoModels) {
  testing_support::TempRoot root;
  PrinterModel model;
  EXPECT_EQ(model.size(), 0u);
}

// Each case pairs a hand-built block with whether a model id is expected and which one.
TEST(PrinterModelTriplets, BlocksAndTheirModelIds) {
  struct Case {
    const char* what;
    std::vector<BYTE> block;
    bool found;
    DWORD id;
  };
  const std::vector<Case> cases = {
      {"second entry after a skipped one",
       {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0x00, 0x13, 0x04, 0xB0, 0xB1, 0xB2,
        0xB3},
       true, 0xB0B1B2B3},
      {"other header, longer data",
       {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x13, 0x06, 0x04, 0xB8, 0x02, 0x01, 0xFF, 0xFF},
       true, 0x04B80201},
      {"count 0", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x13, 0x04, 1, 2, 3, 4}, false, 0},
      {"wrong header", {0x40, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x13, 0x04, 1, 2, 3, 4}, false, 0},
      {"model entry beyond the count",
       {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x13, 0x04, 1, 2, 3, 4}, false, 0},
      {"count runs past the block", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x09, 0x00, 0x01, 0x00}, false, 0},
      {"skip length runs past the block", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x02, 0x00, 0x01, 0xFF, 0x00}, false,
       0},
      {"model data cut short", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x13, 0x04, 1, 2}, false, 0},
      {"model entry shorter than an id", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x13, 0x02, 1, 2, 3, 4},
       true, 0x01020304},
      {"short model entry at the block's end", {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x13, 0x02, 1, 2},
       false, 0},
      {"header only", {0x40, 0xE0, 0x81, 0x00, 0xFF}, false, 0},
  };
  for (const Case& c : cases) {
    // Primed with a non-zero value so every failing case proves the id is reset to 0.
    DWORD id = 0xDEAD;
    EXPECT_EQ(PrinterModel::getPrinterModelFromTriplets(c.block.data(), c.block.size(), &id), c.found) << c.what;
    EXPECT_EQ(id, c.id) << c.what;
  }
  DWORD id = 0xDEAD;
  // A null block with a non-zero length must answer false and still zero the id.
  EXPECT_FALSE(PrinterModel::getPrinterModelFromTriplets(nullptr, 20, &id));
  EXPECT_EQ(id, 0u);
}

}  // namespace qul::model
