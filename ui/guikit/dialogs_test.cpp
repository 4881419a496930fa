/*
 * Tests the options and version dialogs against a loaded qntrhost.dll whose resources are made
 * current. Message boxes are answered with "ok" through QUL_MSGBOX_ANSWER and logged to
 * messagebox.log, which Boxes reads back. Settings are read under kPrinterKey through Dword and
 * Text, which return sentinels when a value is absent, so a test can tell "never written" from a
 * written zero. Platform choices come from QUL_PLATFORM, which each fixture starts at "98".
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/hostroot/hostroot.h"
#include "platform/library/library.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"
#include "ui/guikit/jswoptions.h"
#include "ui/guikit/module.h"
#include "ui/guikit/versiondlg.h"
#include "ui/widgets/resources.h"

using namespace qul;
namespace fs = std::filesystem;

namespace {

// The trailing backslash lets the helpers append "JSW" or "KVD" directly.
const std::string kPrinterKey = "System\\CurrentControlSet\\control\\Print\\Printers\\K31 Net\\GUI\\";

// A fresh machine on Windows 98 with the host's resources current and skins
// copied where the dialog looks for them.
class UtilityDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::setenv("QUL_MSGBOX_ANSWER", "ok", 1);
    ::setenv("QUL_PLATFORM", "98", 1);
    host_ = LoadLibrary("qntrhost.dll");
    ASSERT_NE(host_, nullptr) << lastLoadError();
    // Dialogs load their strings and pictures from the current resource module, so the host's must
    // be set before any dialog is made.
    AfxSetResourceHandle(resourceBaseOf(host_));
    // The trailing '/' lets tests build file paths with plain concatenation, as in dir_ +
    // "qntrsk1.so".
    dir_ = (root_.path() / "app").string() + "/";
    fs::create_directories(dir_);
    // A second skin folder, whose skins the list puts after those in dir_.
    fs::create_directories(hostroot::windowsDir() / "QlnSkins");
  }
  void TearDown() override {
    // The handle is cleared before the library is freed, so no dialog can reach freed resources.
    AfxSetResourceHandle(nullptr);
    FreeLibrary(host_);
    ::unsetenv("QUL_MSGBOX_ANSWER");
    ::unsetenv("QUL_PLATFORM");
  }
  void AddSkin(const std::string& module, const fs::path& folder) {
    // Copies the built .so into folder, and the dialog lists it under its .dll name, such as
    // qntrsk0.dll.
    fs::copy_file(testing_support::binDir() / (module + ".so"), folder / (module + ".so"));
  }
  std::string Boxes() {
    // A missing log reads as "". Each box is logged as "title: text" followed by a "--" line.
    std::ifstream in(hostroot::runDir() / "messagebox.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  DWORD Dword(const std::string& key, const char* name) {
    // 0xDEAD is what a test sees when the value was never written.
    DWORD v = 0xDEAD;
    registry::getDword(HKEY_LOCAL_MACHINE, kPrinterKey + key, name, &v);
    return v;
  }
  std::string Text(const std::string& key, const char* name) {
    std::string v = "<missing>";
    registry::getString(HKEY_LOCAL_MACHINE, kPrinterKey + key, name, &v);
    return v;
  }
  testing_support::TempRoot root_;
  HMODULE host_ = nullptr;
  std::string dir_;
};

}  // namespace

// With nothing stored, InitModal writes the defaults and starts at skin 0 with its picture loaded.
// No box appears.
TEST_F(UtilityDialogs, FirstRunWritesTheDefaultsAndShowsTheDefaultSkin) {
  AddSkin("qntrsk0", dir_);
  JSWOptionsDlg dlg;
  dlg.InitModal("K31 Net", dir_);
  EXPECT_EQ(Dword("JSW", "Show Process Window"), 1u);
  EXPECT_EQ(Dword("JSW", "Job Progress Minimized"), 0u);
  EXPECT_EQ(Dword("KVD", "Sound"), 1u);
  EXPECT_EQ(Text("JSW", "JSW Skin"), "qntrsk0.dll");
  EXPECT_EQ(dlg.GetDisplay(), JSWOptionsDlg::ALWAYS_SHOW);
  EXPECT_TRUE(dlg.Window().GetCheck(JSWOptionsDlg::IDC_ALWAYS));
  EXPECT_TRUE(dlg.Window().GetCheck(JSWOptionsDlg::IDC_SOUND));
  EXPECT_EQ(dlg.CurrentSkin(), 0);
  EXPECT_FALSE(dlg.Window().GetControl(JSWOptionsDlg::IDC_SKIN).bitmapBytes.empty());
  EXPECT_EQ(dlg.Title(), "K31 Net");
  EXPECT_EQ(dlg.Window().GetText(JSWOptionsDlg::IDC_LINK), "More skins on the web");
  EXPECT_EQ(Boxes(), "");
}

TEST_F(UtilityDialogs, StoredSettingsChooseTheDisplay) {
  struct Case {
    DWORD minimized, show;
    JSWOptionsDlg::Display display;
    int radio;
  };
  // Minimized equal to 1 wins whatever show holds. Otherwise any nonzero show, even 5, means
  // always show, and 0 means never. A minimized value of 2 counts as not minimized.
  const Case cases[] = {
      {1, 0, JSWOptionsDlg::SHOW_MINIMIZED, JSWOptionsDlg::IDC_MINIMIZED},
      {1, 1, JSWOptionsDlg::SHOW_MINIMIZED, JSWOptionsDlg::IDC_MINIMIZED},
      {0, 1, JSWOptionsDlg::ALWAYS_SHOW, JSWOptionsDlg::IDC_ALWAYS},
      {2, 5, JSWOptionsDlg::ALWAYS_SHOW, JSWOptionsDlg::IDC_ALWAYS},
      {0, 0, JSWOptionsDlg::NEVER_SHOW, JSWOptionsDlg::IDC_NEVER},
      {2, 0, JSWOptionsDlg::NEVER_SHOW, JSWOptionsDlg::IDC_NEVER},
  };
  AddSkin("qntrsk0", dir_);
  for (const Case& c : cases) {
    registry::setDword(HKEY_LOCAL_MACHINE, kPrinterKey + "JSW", "Job Progress Minimized", c.minimized);
    registry::setDword(HKEY_LOCAL_MACHINE, kPrinterKey + "JSW", "Show Process Window", c.show);
    registry::setDword(HKEY_LOCAL_MACHINE, kPrinterKey + "KVD", "Sound", 0);
    JSWOptionsDlg dlg;
    dlg.InitModal("K31 Net", dir_);
    EXPECT_EQ(dlg.GetDisplay(), c.display) << c.minimized << "," << c.show;
    EXPECT_TRUE(dlg.Window().GetCheck(c.radio));
    EXPECT_FALSE(dlg.GetSound());
  }
}

// Skins in dir_ come first, then those in QlnSkins. After two Next clicks the list sits at index
// 2, Next is disabled and Click reports false. Cancel leaves the defaults written by InitModal and
// no "JSW Skin Change". OK saves qn1skn0.dll, sets Skin Change to 1, writes Never as show 0 and
// minimized 0, and the Sound click turns 1 into 0.
TEST_F(UtilityDialogs, SkinListStepsThroughBothSetsAndSavesOnlyOnOk) {
  AddSkin("qntrsk0", dir_);
  AddSkin("qntrsk1", dir_);
  AddSkin("qn1skn0", hostroot::windowsDir() / "QlnSkins");
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    JSWOptionsDlg dlg;
    dlg.InitModal("K31 Net", dir_);
    ASSERT_EQ(dlg.Skins().size(), 3u);
    EXPECT_EQ(dlg.Skins()[0].name, "qntrsk0.dll");
    EXPECT_EQ(dlg.Skins()[1].name, "qntrsk1.dll");
    EXPECT_EQ(dlg.Skins()[2].name, "qn1skn0.dll");
    ui::Dialog& w = dlg.Window();
    EXPECT_FALSE(w.IsEnabled(JSWOptionsDlg::IDC_PREVIOUS));
    EXPECT_TRUE(w.IsEnabled(JSWOptionsDlg::IDC_NEXT));
    const std::string first = w.GetControl(JSWOptionsDlg::IDC_SKIN).bitmapBytes;
    w.Click(JSWOptionsDlg::IDC_NEXT);
    EXPECT_NE(w.GetControl(JSWOptionsDlg::IDC_SKIN).bitmapBytes, first);
    w.Click(JSWOptionsDlg::IDC_NEXT);
    EXPECT_EQ(dlg.CurrentSkin(), 2);
    EXPECT_FALSE(w.IsEnabled(JSWOptionsDlg::IDC_NEXT));
    EXPECT_TRUE(w.IsEnabled(JSWOptionsDlg::IDC_PREVIOUS));
    EXPECT_FALSE(w.Click(JSWOptionsDlg::IDC_NEXT));
    w.Click(JSWOptionsDlg::IDC_NEVER);
    w.Click(JSWOptionsDlg::IDC_SOUND);
    w.Click(ok ? JSWOptionsDlg::IDC_OKBUTTON : JSWOptionsDlg::IDC_CANCELBUTTON);
    if (!ok) {
      EXPECT_EQ(Text("JSW", "JSW Skin"), "qntrsk0.dll");
      EXPECT_EQ(Dword("JSW", "JSW Skin Change"), 0xDEADu);
      EXPECT_EQ(Dword("JSW", "Show Process Window"), 1u);
      EXPECT_EQ(Dword("KVD", "Sound"), 1u);
    } else {
      EXPECT_EQ(Text("JSW", "JSW Skin"), "qn1skn0.dll");
      EXPECT_EQ(Dword("JSW", "JSW Skin Change"), 1u);
      EXPECT_EQ(Dword("JSW", "Show Process Window"), 0u);
      EXPECT_EQ(Dword("JSW", "Job Progress Minimized"), 0u);
      EXPECT_EQ(Dword("KVD", "Sound"), 0u);
    }
  }
  EXPECT_EQ(Boxes(), "");
}

TEST_F(UtilityDialogs, SkinsThatCannotBeLoadedAreReported) {
  AddSkin("qntrsk0", dir_);
  std::ofstream(dir_ + "qntrsk1.so") << "not a library";
  // The stored skin is absent from the list, so CurrentSkin is -1 and the dialog shows picture
  // 1015 from the current module.
  registry::setString(HKEY_LOCAL_MACHINE, kPrinterKey + "JSW", "JSW Skin", "qntrsk7.dll");   // not in the list
  JSWOptionsDlg dlg;
  dlg.InitModal("K31 Net", dir_);
  EXPECT_EQ(dlg.CurrentSkin(), -1);
  EXPECT_EQ(dlg.Window().GetControl(JSWOptionsDlg::IDC_SKIN).bitmap, 1015);   // the caller's own picture
  EXPECT_TRUE(dlg.Window().GetControl(JSWOptionsDlg::IDC_SKIN).bitmapBytes.empty());
  EXPECT_EQ(Boxes(), "K31 Net: qntrjswr.dll\n--\n");
  // From -1, two Next clicks reach index 1, qntrsk1.dll. It fails to load and says so in a box,
  // yet stays chosen and is saved on OK.
  dlg.Window().Click(JSWOptionsDlg::IDC_NEXT);
  dlg.Window().Click(JSWOptionsDlg::IDC_NEXT);
  EXPECT_EQ(dlg.ChosenSkin(), "qntrsk1.dll");   // still chosen
  EXPECT_NE(Boxes().find("Skin not loaded: qntrsk1.dll"), std::string::npos);
  dlg.Window().Click(JSWOptionsDlg::IDC_OKBUTTON);
  EXPECT_EQ(Text("JSW", "JSW Skin"), "qntrsk1.dll");
}

TEST_F(UtilityDialogs, SkinOnlyLayoutSavesOnlyTheSkin) {
  AddSkin("qntrsk0", dir_);
  AddSkin("qntrsk1", dir_);
  JSWOptionsDlg dlg;
  // Layout 2 has no display radios. The value 7 written after Init survives OK, and only the skin
  // is saved.
  ASSERT_TRUE(dlg.Init("K31 Net", dir_, "Job status", 2, {}));
  EXPECT_EQ(dlg.Title(), "Job status");
  EXPECT_FALSE(dlg.Window().HasControl(JSWOptionsDlg::IDC_ALWAYS));
  registry::setDword(HKEY_LOCAL_MACHINE, kPrinterKey + "JSW", "Show Process Window", 7);
  dlg.Window().Click(JSWOptionsDlg::IDC_NEXT);
  dlg.Window().Click(JSWOptionsDlg::IDC_OKBUTTON);
  EXPECT_FALSE(dlg.Window().IsWindow());
  EXPECT_EQ(Dword("JSW", "Show Process Window"), 7u);
  EXPECT_EQ(Text("JSW", "JSW Skin"), "qntrsk1.dll");
}

TEST_F(UtilityDialogs, SkinPageAddressAndHelpTopics) {
  registry::setString(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", "00000407");
  struct Case {
    const char* platform;
    const char* os;
  };
  // The locale text from HKEY_CURRENT_USER goes into the path. 98 and 95 map to "1/", nt4 to "2/"
  // and 2000 to "3/".
  for (const Case c : {Case{"98", "1/"}, Case{"nt4", "2/"}, Case{"2000", "3/"}, Case{"95", "1/"}}) {
    ::setenv("QUL_PLATFORM", c.platform, 1);
    JSWOptionsDlg dlg;
    EXPECT_EQ(dlg.LinkAddress(),
              std::string("http://www.quillon.example/NA/wexskin/2/4111005/00000407/") + c.os + "1/");
  }
  // MakerWebAddress replaces the default start of the address.
  registry::setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", "MakerWebAddress", "https://printers.example/de");
  JSWOptionsDlg dlg;
  EXPECT_EQ(dlg.LinkAddress().rfind("https://printers.example/de/NA/wexskin/", 0), 0u);
  struct Topic {
    int id, f1, menu;
  };
  // Each row gives the expected F1 and context-menu topics. 8028 has an F1 topic but none from the
  // menu, and several ids have neither.
  for (const Topic t : {Topic{8030, 71, 71}, Topic{8031, 72, 72}, Topic{8032, 73, 73}, Topic{8034, 252, 252},
                        Topic{8026, 251, 251}, Topic{8027, 251, 251}, Topic{8028, 251, 0}, Topic{8022, 0, 0},
                        Topic{8025, 0, 0}, Topic{8029, 0, 0}, Topic{8033, 0, 0}, Topic{8035, 0, 0}}) {
    EXPECT_EQ(JSWOptionsDlg::HelpTopic(t.id, false), t.f1) << t.id;
    EXPECT_EQ(JSWOptionsDlg::HelpTopic(t.id, true), t.menu) << t.id;
  }
}

TEST_F(UtilityDialogs, VersionDialogShowsVersionsAndTogglesDetails) {
  EXPECT_EQ(VersionDlg::GetFileVersion("qntrpswx.exe"), "2.0.1.7");
  EXPECT_EQ(VersionDlg::GetFileVersion("QulBces.exe"), "2.0.0.12");
  // A file with no version resource and a missing file both give "Unknown".
  EXPECT_EQ(VersionDlg::GetFileVersion("qntrcur.dll"), "Unknown");   // no version information
  EXPECT_EQ(VersionDlg::GetFileVersion("missing.exe"), "Unknown");
  for (const char* platform : {"98", "2000"}) {
    ::setenv("QUL_PLATFORM", platform, 1);
    VersionDlg dlg;
    dlg.Create();
    ui::Dialog& w = dlg.Window();
    EXPECT_NE(w.GetText(VersionDlg::IDC_VERSION).find("2.0.1.0"), std::string::npos);
    EXPECT_NE(w.GetText(VersionDlg::IDC_VERSION2).find("2.0.1.0"), std::string::npos);
    EXPECT_EQ(w.GetText(VersionDlg::IDC_MONITOR_VERSION), "2.0.1.7");
    // The NT note shows only on 2000. The Details button toggles the service version and flips its
    // own caption.
    EXPECT_EQ(w.IsVisible(VersionDlg::IDC_NT_NOTE), std::string(platform) == "2000");
    EXPECT_FALSE(w.IsVisible(VersionDlg::IDC_MONITOR_VERSION));
    EXPECT_EQ(w.GetText(VersionDlg::IDC_DETAILS), "&Details >>");
    w.Click(VersionDlg::IDC_DETAILS);
    EXPECT_TRUE(w.IsVisible(VersionDlg::IDC_SERVICE_VERSION));
    EXPECT_EQ(w.GetText(VersionDlg::IDC_DETAILS), "<< &Details");
    w.Click(VersionDlg::IDC_DETAILS);
    EXPECT_FALSE(w.IsVisible(VersionDlg::IDC_SERVICE_VERSION));
    EXPECT_EQ(w.GetText(VersionDlg::IDC_DETAILS), "&Details >>");
  }
}

TEST_F(UtilityDialogs, WebTuneUpRunsTheUpdaterFromTheDriverFolder) {
  struct Case {
    const char* platform;
    std::string folder;
  };
  const std::string driver = GetSystemDirectory() + "/spool/drivers/w32x86/";
  // On 98 and 95 the updater runs from the guikit folder, on nt4 from the driver folder's "2/" and
  // on 2000 from its "3/".
  for (const Case& c : {Case{"98", GuikitDirectory()}, Case{"95", GuikitDirectory()}, Case{"nt4", driver + "2/"},
                        Case{"2000", driver + "3/"}}) {
    ::setenv("QUL_PLATFORM", c.platform, 1);
    VersionDlg dlg;
    dlg.Create();
    EXPECT_EQ(dlg.WebTuneUpCommand(), ArgvToCommandLine({c.folder + "qntrweb.exe", "/u", "/L:EN"})) << c.platform;
  }
}

TEST_F(UtilityDialogs, ContextMenuHelpShowsTheControlsTopic) {
  AddSkin("qntrsk0", dir_);
  JSWOptionsDlg dlg;
  ASSERT_TRUE(dlg.Init("K31 Net", dir_, "Job status", 0, {}));
  struct Case {
    int id;
    const char* topic;   // null: no help for that control
  } cases[] = {{8030, "-N71 "}, {8034, "-N252 "}, {8027, "-N251 "}, {8028, nullptr}, {8022, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The log is removed before each case so Boxes shows only that case's box.
    std::filesystem::remove(hostroot::runDir() / "messagebox.log");
    // No help viewer is installed here: its start fails and says with which arguments.
    EXPECT_EQ(dlg.Window().ContextHelp(c.id), c.topic != nullptr);
    if (c.topic) {
      EXPECT_NE(Boxes().find(std::string("winhlp32.exe -p ") + c.topic), std::string::npos) << Boxes();
    } else {
      EXPECT_EQ(Boxes(), "");
    }
  }
}

TEST_F(UtilityDialogs, SavingGoesOnPastASettingThatCannotBeWrittenAndSaysWhich) {
  AddSkin("qntrsk0", dir_);
  // Below a volatile key no lasting key can be made: "KVD" cannot be created, "JSW" exists.
  HKEY key = nullptr;
  // JSW is made volatile, so KVD below it cannot be created as a lasting key and saving Sound
  // fails with error 1021. The other settings are still written, the dialog closes, and one box
  // names the setting that failed.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kPrinterKey + "JSW", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &key,
                           nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  JSWOptionsDlg dlg;
  ASSERT_TRUE(dlg.Init("K31 Net", dir_, "Job status", 0, {}));
  dlg.Window().Click(JSWOptionsDlg::IDC_NEVER);
  dlg.Window().Click(JSWOptionsDlg::IDC_SOUND);
  std::filesystem::remove(hostroot::runDir() / "messagebox.log");
  dlg.Window().Click(JSWOptionsDlg::IDC_OKBUTTON);
  EXPECT_FALSE(dlg.Window().IsWindow()) << "the dialog goes on and closes";
  EXPECT_EQ(Dword("JSW", "Show Process Window"), 0u);
  EXPECT_EQ(Dword("JSW", "Job Progress Minimized"), 0u);
  EXPECT_EQ(Boxes(), "Job status: These settings could not be saved: Sound (error 1021).\n--\n");
}
