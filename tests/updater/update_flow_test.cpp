// The update flow of the web updater against a real HTTP server on loopback
// (or a directory), with a scripted UI plug-in and a recording process starter.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "tests/support/files.h"
#include "tests/support/temp_root.h"
#include "tests/updater/http_server.h"
#include "tests/updater/version_tree.h"
#include "updater/text.h"
#include "updater/web_update_app.h"

namespace qul::updater {
namespace {

namespace fs = std::filesystem;
using updater_testing::HttpServer;
using updater_testing::TreeFile;
using updater_testing::VersionTree;

// Keeps settings in memory. Reads look up the two maps and answer ERROR_FILE_NOT_FOUND for an
// absent name, so a test sets only the values it needs. Writes always succeed and go into strings,
// where tests read them back.
class FakeSettings : public SettingsStore {
 public:
  std::map<std::string, std::string> strings;
  std::map<std::string, DWORD> dwords;
  DWORD failure = ERROR_SUCCESS;   // not ERROR_SUCCESS: every read fails with it
  DWORD readString(const std::string& n, std::string* v) override {
    if (failure != ERROR_SUCCESS) return failure;
    auto it = strings.find(n);
    if (it == strings.end()) return ERROR_FILE_NOT_FOUND;
    *v = it->second;
    return ERROR_SUCCESS;
  }
  DWORD readDword(const std::string& n, DWORD* v) override {
    if (failure != ERROR_SUCCESS) return failure;
    auto it = dwords.find(n);
    if (it == dwords.end()) return ERROR_FILE_NOT_FOUND;
    *v = it->second;
    return ERROR_SUCCESS;
  }
  bool writeString(const std::string& n, const std::string& v) override {
    strings[n] = v;
    return true;
  }
  std::string location() const override { return "the test settings"; }
};

// Records each start request instead of running a program, and always reports success, so tests
// can compare the program, command line and working directory.
class RecordingStarter : public ProgramStarter {
 public:
  struct Start {
    fs::path program;
    std::string commandLine;
    fs::path directory;
  };
  std::vector<Start> starts;
  // Blanks separate arguments except inside double quotes.
  std::vector<std::string> splitCommandLine(const std::string& c) override {
    // Begins with one empty argument so every character has a target. A blank opens a new argument
    // only when the current one is not empty, so runs of blanks collapse. Example: "\"a b\" /u"
    // gives {"a b", "/u"}, without the quotes.
    std::vector<std::string> args(1);
    bool quoted = false;
    for (char ch : c) {
      if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ' ' && !quoted) {
        if (!args.back().empty()) args.emplace_back();
      } else {
        args.back().push_back(ch);
      }
    }
    return args;
  }
  // The error out-parameter is never written, because this start always succeeds.
  bool start(const fs::path& p, const std::string& c, const fs::path& d, DWORD*) override {
    starts.push_back({p, c, d});
    return true;
  }
};

// Answers the dialogs, closes the end screens on the first message and can
// cancel while files download.
class ScriptedPlugin : public UpdPlugin {
 public:
  // Must point at the application before any message is filtered, because filterDllMsg calls back
  // into it.
  WebUpdateApp* app = nullptr;
  bool introAnswer = true;
  // Each retry dialog decrements this, so a value of 2 answers yes, yes and then no.
  int retryYes = 0;
  // -1 turns cancelling off. Otherwise it is the number of messages, filtered while downloading is
  // the latest step, at which one cancel is sent.
  long cancelAfterDownloadMessages = -1;
  std::function<void()> onSecondIntro;   // runs when the second intro dialog shows
  std::vector<int> dialogs;
  std::vector<int> steps;
  std::string failureText;               // the text of the failure screen
  // Every dialog except the retry dialog gets introAnswer.
  bool displayDialog(int d) override {
    dialogs.push_back(d);
    if (d == UPD_DIALOG_INTRO2 && onSecondIntro) onSecondIntro();
    if (d == UPD_DIALOG_RETRY) return retryYes-- > 0;
    return introAnswer;
  }
  void updateProgress(int, const std::string& text, int step, int) override {
    steps.push_back(step);
    if (step == UPD_STEP_FAILURE) failureText = text;
    // Only the no-new-files and failure steps set this, and any later step clears it, so a later
    // progress update withdraws a pending close.
    endScreen_ = step == UPD_STEP_NO_NEW_FILES || step == UPD_STEP_FAILURE;
  }
  void terminateProgress() override { endScreen_ = false; }
  void filterDllMsg(UPDMSG*) override {
    // The first message after an end screen sends cancel, standing in for the user closing that
    // screen.
    if (endScreen_) {
      endScreen_ = false;
      app->onPluginCallback(UPD_CALLBACK_CANCEL, nullptr);
    }
    // Counts only messages seen while downloading is the latest step. The == test fires once, at
    // exactly the Nth such message, even though the counter keeps growing.
    if (!steps.empty() && steps.back() == UPD_STEP_DOWNLOADING && cancelAfterDownloadMessages >= 0 &&
        ++downloadMessages_ == cancelAfterDownloadMessages) {
      app->onPluginCallback(UPD_CALLBACK_CANCEL, nullptr);
    }
  }

 private:
  bool endScreen_ = false;
  long downloadMessages_ = 0;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Each test gets its own directory under /tmp holding the server root, a temp folder whose name
  // has a blank, and a system folder.
  void SetUp() override {
    char tmpl[] = "/tmp/qulflow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    serverRoot_ = dir_ / "server";
    // A temporary folder with a blank, as a home folder may have.
    paths_ = makeUpdaterPaths(dir_ / "my temp", dir_ / "system");
    fs::create_directories(dir_ / "my temp");
    fs::create_directories(dir_ / "system");
    fs::create_directories(paths_.downloadRoot);
    // These members are reassigned because fresh() runs SetUp again on the same fixture object,
    // and state from the previous table row must not carry over.
    installed_ = VersionTree{};
    settings_ = FakeSettings{};
    starter_.starts.clear();
    plugin_ = ScriptedPlugin{};
    // setup.exe is the installer the flow later starts. signInstaller adds the signature file to
    // this list.
    installed_.installationFiles = {{"1", "setup.exe"}};
    installed_.add({"ROOT", "setup.exe", "installer v1"})
        .add({"ROOT", "driver.dll", "driver v1"})
        .add({"ROOT", "plain.txt", "plain"})
        .add({"ENU", "help.hlp", "english help v1"})
        .add({"DEU", "help.hlp", "german help v1"});
    // The server tree begins as a copy of the installed tree. Then driver.dll gets new content, a
    // new version and a FILETIME, both help files get a new version, and new.dat exists only on
    // the server. setup.exe and plain.txt stay equal.
    server_ = installed_;
    // Indices follow the add order above: 0 setup.exe, 1 driver.dll, 2 plain.txt, 3 ENU help, 4
    // DEU help.
    server_.files[1] = {"ROOT", "driver.dll", std::string(5000, 'd'), "1.1", "133000000000000000"};
    server_.files[3] = {"ENU", "help.hlp", "english help v2", "1.1"};
    server_.files[4] = {"DEU", "help.hlp", "german help v2", "1.1"};
    server_.add({"ROOT", "new.dat", "brand new"});
  }
  void TearDown() override {
    // The application is released before the directory it works in is removed.
    app_.reset();
    fs::remove_all(dir_);
  }
  // A fresh fixture for the next case of a table.
  void fresh() {
    // Lets one test run several table rows, each from the SetUp state, with a new directory and a
    // new application.
    TearDown();
    SetUp();
  }

  // Writes both trees and makes the application with the plug-in attached.
  WebUpdateApp& start(const std::string& serverName) {
    // Both trees and the server name are written only here, so tests change installed_, server_
    // and settings_ before calling start.
    updater_testing::writeFile(paths_.installedVersionFile, installed_.text());
    server_.writeServer(serverRoot_);
    settings_.strings["ServerName"] = serverName;
    app_ = std::make_unique<WebUpdateApp>(paths_, settings_, starter_);
    app_->startUp();
    // plugin_.app is set before setPlugin so that plug-in callbacks can reach the application. The
    // plug-in is attached only after startUp.
    plugin_.app = app_.get();
    app_->setPlugin(&plugin_);
    return *app_;
  }
  std::string logText() const { return testing_support::readFile(paths_.logFile); }
  // Matches only a whole entry written as "-> " + line + newline, so the same text inside a longer
  // entry does not count.
  bool logged(const std::string& line) const { return logText().find("-> " + line + "\n") != std::string::npos; }
  size_t countLogged(const std::string& text) const {
    std::string log = logText();
    size_t n = 0;
    // Searching again from pos + 1 also counts overlapping occurrences. An empty log gives 0.
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  std::string downloaded(const fs::path& rel) const { return testing_support::readFile(paths_.downloadRoot / rel); }
  // Signs the server's setup.exe with a fresh key (or another key) and
  // stores the key in the settings.
  void signInstaller(bool withRightKey) {
    // Ed25519 signs the whole message in one EVP_DigestSign call with no separate digest, so the
    // md argument is null. Its signature is 64 bytes, which is why sig has that size.
    EVP_PKEY* key = newKey();
    // For the wrong-key case a second key pair signs, while the first key's public half is stored,
    // so verification must fail.
    EVP_PKEY* signer = withRightKey ? key : newKey();
    std::string content = server_.files[0].content;
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signer);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    EVP_MD_CTX_free(ctx);
    // The signature is served as an ordinary ROOT file and listed as installation file 2, next to
    // setup.exe.
    server_.add({"ROOT", "setup.exe.sig", std::string(reinterpret_cast<char*>(sig), len)});
    server_.installationFiles.push_back({"2", "setup.exe.sig"});
    unsigned char raw[32];
    size_t rawLen = sizeof raw;
    // An Ed25519 public key is 32 raw bytes, stored as 64 lowercase hex characters.
    EVP_PKEY_get_raw_public_key(key, raw, &rawLen);
    std::string hex;
    for (unsigned char b : raw) {
      char t[3];
      std::snprintf(t, sizeof t, "%02x", b);
      hex += t;
    }
    settings_.strings["InstallerPublicKey"] = hex;
    if (signer != key) EVP_PKEY_free(signer);
    EVP_PKEY_free(key);
  }
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
  }

  fs::path dir_;
  fs::path serverRoot_;
  UpdaterPaths paths_;
  VersionTree installed_;
  VersionTree server_;
  FakeSettings settings_;
  RecordingStarter starter_;
  ScriptedPlugin plugin_;
  std::unique_ptr<WebUpdateApp> app_;
};

// Server and installed trees are equal, so nothing is selected. The run fails without a download
// or an installer start.
TEST_F(UpdateFlowTest, IdenticalVersionFileEndsWithNoNewFiles) {
  server_ = installed_;
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  EXPECT_FALSE(app.runUpdate("ENU"));
  EXPECT_TRUE(logged("KVD Install:  No new files for download"));
  EXPECT_TRUE(logged("KVD Install:  Terminating update with error"));
  EXPECT_FALSE(logged("KVD Install:  Downloading selected files"));
  EXPECT_EQ(plugin_.steps, (std::vector<int>{4, 3, 1}));
  EXPECT_TRUE(starter_.starts.empty());
}

// 8 files are listed: the original five, new.dat, setup.exe.sig and unchecked.txt. 6 are selected:
// setup.exe, driver.dll, new.dat, ENU help.hlp, setup.exe.sig and unchecked.txt. plain.txt is
// unchanged and the DEU help is another language.
TEST_F(UpdateFlowTest, DownloadsChangedForcedAndLanguageFilesThenStartsTheSignedInstaller) {
  signInstaller(true);
  // Listed in "No Check": taken without looking at its (wrong) checksum.
  server_.add({"ROOT", "unchecked.txt", "any content", "1.0", "0", "00000bad"});
  // The entry is spelled in upper case, yet the test expects unchecked.txt to be taken without a
  // checksum mismatch. This also checks that names in this list match regardless of case.
  server_.noCheck = {{"UNCHECKED.TXT", "1"}, {"setup.exe", "0"}};
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  ASSERT_TRUE(app.runUpdate("ENU")) << logText();
  EXPECT_EQ(downloaded("unchecked.txt"), "any content");
  EXPECT_EQ(countLogged("failed because checksums did not match"), 0u);
  EXPECT_EQ(downloaded("setup.exe"), "installer v1");   // forced though unchanged
  EXPECT_EQ(downloaded("driver.dll"), std::string(5000, 'd'));
  EXPECT_EQ(downloaded("new.dat"), "brand new");
  EXPECT_EQ(downloaded("ENU/help.hlp"), "english help v2");
  EXPECT_FALSE(fs::exists(paths_.downloadRoot / "DEU"));
  EXPECT_FALSE(fs::exists(paths_.downloadRoot / "plain.txt"));
  EXPECT_FALSE(fs::exists(paths_.downloadRoot / "QNTRver.tmp"));
  // The FILETIME of the entry became the file's modification time (2022-06-18).
  auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(paths_.downloadRoot / "driver.dll"));
  // A FILETIME counts 100 ns units since 1601. Dividing by 10^7 gives seconds, and subtracting
  // 11644473600, the seconds from 1601 to the Unix epoch, gives Unix time.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(),
            133000000000000000ll / 10000000 - 11644473600ll);
  EXPECT_TRUE(logged("6 file selected for download out of 8 total files."));
  EXPECT_TRUE(logged("KVD Install:  Terminating update with success"));
  EXPECT_TRUE(logged("Setup program run successfully"));
  ASSERT_EQ(starter_.starts.size(), 1u);
  EXPECT_EQ(starter_.starts[0].program, paths_.downloadRoot / "setup.exe");
  EXPECT_EQ(starter_.starts[0].directory, paths_.downloadRoot);
  // The command names the installer by its host path, as it lies in the download folder.
  EXPECT_EQ(starter_.starts[0].commandLine, "\"" + (paths_.downloadRoot / "setup.exe").string() + "\" /u");
  EXPECT_TRUE(logged("Starting installation program " + starter_.starts[0].commandLine)) << logText();
  EXPECT_EQ(countLogged("but the version file lists"), 0u);
  EXPECT_EQ(plugin_.dialogs, (std::vector<int>{4, 5}));
}

TEST_F(UpdateFlowTest, InstallerWithoutAValidSignatureIsNotStarted) {
  // Three ways to lack a valid signature: signed with another key, no signature file at all, or a
  // good signature with no public key stored.
  struct Case {
    const char* what;
    bool sign;
    bool rightKey;
    bool keepKey;
  } cases[] = {
      {"wrong signer", true, false, true},
      {"no signature file", false, false, false},
      {"no public key", true, true, false},
  };
  for (const auto& c : cases) {
    fresh();
    if (c.sign) signInstaller(c.rightKey);
    // Erasing the key also covers the case where no signature was made, since no key was ever
    // stored then.
    if (!c.keepKey) settings_.strings.erase("InstallerPublicKey");
    HttpServer http(serverRoot_);
    WebUpdateApp& app = start(http.hostPort());
    // A refused installer fails the update, and the user is shown why.
    EXPECT_FALSE(app.runUpdate("ENU")) << c.what;
    EXPECT_TRUE(logged("Setup program failed to run")) << c.what;
    EXPECT_FALSE(logged("Setup program run successfully")) << c.what;
    EXPECT_TRUE(logged("KVD Install:  Terminating update with error")) << c.what;
    EXPECT_FALSE(logged("KVD Install:  Terminating update with success")) << c.what;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(plugin_.failureText.rfind("The installer was not started: ", 0), 0u) << plugin_.failureText;
    EXPECT_NE(plugin_.failureText.find(paths_.logFile.string()), std::string::npos) << plugin_.failureText;
    EXPECT_TRUE(starter_.starts.empty()) << c.what;
  }
}

// With 2 corrupt answers the third attempt is good: result 0 after 2 mismatch lines. With 3, every
// attempt fails: result -2 after 3 lines, and no file is kept.
TEST_F(UpdateFlowTest, ChecksumRetriesTakeTheThirdAttempt) {
  struct Case {
    int corruptAnswers;
    int result;
    size_t mismatches;
  } cases[] = {{2, 0, 2}, {3, -2, 3}};
  for (const auto& c : cases) {
    fresh();
    HttpServer http(serverRoot_, {"--corrupt", "driver.dll:" + std::to_string(c.corruptAnswers)});
    WebUpdateApp& app = start(http.hostPort());
    ASSERT_TRUE(app.connect());
    app.setModelAndOs("K31", "WIN98");
    const TreeFile& f = server_.files[1];
    // The expected checksum is computed from the real content, so only the server's corrupt
    // answers can cause a mismatch.
    EXPECT_EQ(app.downloadVerified(f.name, "ROOT", updater_testing::crcText(f.content), "", "0", 2), c.result);
    EXPECT_EQ(countLogged("Download file driver.dll failed because checksums did not match.  Expected: \""),
              c.mismatches);
    EXPECT_EQ(downloaded("driver.dll") == f.content, c.result == 0);
    // A file that failed its checksum is not left behind.
    EXPECT_EQ(fs::exists(paths_.downloadRoot / "driver.dll"), c.result == 0);
  }
}

TEST_F(UpdateFlowTest, AListedSizeThatDiffersFromTheFileIsReported) {
  signInstaller(true);
  // Only the listed size is wrong. The run still succeeds, and the mismatch is logged once as a
  // warning.
  server_.files[1].size = "4000";   // driver.dll has 5000 bytes; its checksum is right
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  ASSERT_TRUE(app.runUpdate("ENU")) << logText();
  EXPECT_TRUE(logged("WARNING:  File driver.dll is 5000 bytes, but the version file lists 4000 bytes")) << logText();
  EXPECT_EQ(countLogged("but the version file lists"), 1u);
  EXPECT_EQ(downloaded("driver.dll"), std::string(5000, 'd')) << "the checksum decides whether a file is taken";
}

// First case: 12 corrupt answers are 4 verified downloads × 3 attempts. 5 connection attempts are
// the first one plus a reconnect after each of the 4 failures. Second case: new.dat fails once (3
// answers), then help.hlp fails three times (9 answers), which is not more than three in a row.
TEST_F(UpdateFlowTest, MoreThanThreeConsecutiveFailuresEndTheDownload) {
  struct Case {
    std::vector<std::string> serverOptions;
    bool ok;
  } cases[] = {
      // 4 verified downloads of 3 attempts each fail, with a reconnect after each.
      {{"--corrupt", "driver.dll:12"}, false},
      // new.dat passes its second verified download, which resets the count for help.hlp.
      {{"--corrupt", "new.dat:3", "--corrupt", "help.hlp:9"}, true},
  };
  for (const auto& c : cases) {
    fresh();
    signInstaller(true);
    HttpServer http(serverRoot_, c.serverOptions);
    WebUpdateApp& app = start(http.hostPort());
    EXPECT_EQ(app.runUpdate("ENU"), c.ok) << logText();
    if (!c.ok) {
      EXPECT_EQ(countLogged("Download file driver.dll failed because checksums"), 12u);
      EXPECT_EQ(countLogged("Attempting to establish connection"), 5u);
      EXPECT_FALSE(fs::exists(paths_.downloadRoot / "new.dat"));   // never reached
      EXPECT_FALSE(fs::exists(paths_.downloadRoot / "driver.dll")) << "the file that failed is not kept";
      // The failure screen waits for the user; the log says what the plug-in's report then ends.
      const std::string log = logText();
      const std::size_t waiting = log.find("-> Waiting for the user to close the progress display\n");
      ASSERT_NE(waiting, std::string::npos) << log;
      const std::size_t closed = log.find("-> Processed cancelled by user\n");
      // The cancel line may be missing, so its order is checked only when it is present.
      if (closed != std::string::npos) {
        EXPECT_LT(waiting, closed);
      }
    } else {
      EXPECT_EQ(downloaded("ENU/help.hlp"), "english help v2");
    }
  }
}

TEST_F(UpdateFlowTest, HtmlPagesAreNeverTakenForTheVersionFile) {
  struct Case {
    const char* option;
    const char* perAttempt;   // logged three times
    const char* detail;       // logged with it, or ""
  } cases[] = {
      // A page with a success status is downloaded twice, equal, and fails the "[system]" test.
      {"--page-200",
       "Attempt to download version file failed because the downloaded file was not in a correct format or corrupted",
       ""},
      // An error status fails the transfer itself, naming the status.
      {"--error-page", "Attempt to download first version file failed", "The server answered with HTTP status 404"},
  };
  for (const auto& c : cases) {
    fresh();
    HttpServer http(serverRoot_, {c.option});
    WebUpdateApp& app = start(http.hostPort());
    EXPECT_FALSE(app.runUpdate("ENU")) << c.option;
    EXPECT_EQ(countLogged(c.perAttempt), 3u) << logText();
    // An empty detail skips this check.
    if (*c.detail) {
      EXPECT_EQ(countLogged(c.detail), 3u) << logText();
    }
    EXPECT_EQ(countLogged("because checksums did not match"), 0u);   // both copies are the same page
    EXPECT_EQ(plugin_.dialogs, (std::vector<int>{4, 5, 1}));
    EXPECT_FALSE(fs::exists(paths_.downloadRoot / "QNTRver.web"));
  }
}

TEST_F(UpdateFlowTest, ErrorStatusFailsEveryTransferAndSavesNothing) {
  // The case: a "No Check" entry answered with 404 once counted as
  // downloaded (the page saved as the file) and the installer ran.
  signInstaller(true);
  server_.add({"ROOT", "unchecked.txt", "any content", "1.0", "0", ""});
  server_.noCheck = {{"unchecked.txt", "1"}};
  struct Case {
    int status;
    const char* checksum;
  } cases[] = {{404, ""}, {500, ""}, {403, "    435b"}, {302, ""}};
  // There is no fresh() between rows, so start() replaces the application and the log keeps
  // growing. That is why the error line is counted as a difference from before.
  for (const auto& c : cases) {
    // Each row's server is destroyed at the end of the loop body, and the next row starts a new
    // one on a new port.
    HttpServer http(serverRoot_, {"--status", "unchecked.txt:" + std::to_string(c.status)});
    WebUpdateApp& app = start(http.hostPort());
    ASSERT_TRUE(app.connect());
    app.setModelAndOs("K31", "WIN98");
    std::string line = "The error was \"The server answered with HTTP status " + std::to_string(c.status) + "\"";
    size_t before = countLogged(line);
    EXPECT_EQ(app.downloadVerified("unchecked.txt", "ROOT", c.checksum, "", "0", 1), -2) << c.status;
    EXPECT_EQ(countLogged(line) - before, 2u) << logText();
    EXPECT_FALSE(fs::exists(paths_.downloadRoot / "unchecked.txt")) << c.status;
  }
  // The whole update: the entry fails, the update fails, no installer starts.
  fresh();
  signInstaller(true);
  server_.add({"ROOT", "unchecked.txt", "any content", "1.0", "0", ""});
  server_.noCheck = {{"unchecked.txt", "1"}};
  HttpServer http(serverRoot_, {"--status", "unchecked.txt:404"});
  WebUpdateApp& app = start(http.hostPort());
  EXPECT_FALSE(app.runUpdate("ENU"));
  EXPECT_TRUE(starter_.starts.empty());
  EXPECT_FALSE(logged("KVD Install:  Terminating update with success"));
  EXPECT_NE(plugin_.failureText.find("HTTP status 404"), std::string::npos) << plugin_.failureText;
}

TEST_F(UpdateFlowTest, LocalModeReadsFromADirectory) {
  signInstaller(true);
  // A directory path as the server name selects local mode, with no HTTP server started.
  WebUpdateApp& app = start(serverRoot_.string());
  ASSERT_TRUE(app.runUpdate("DEU")) << logText();
  EXPECT_TRUE(logged("Establishing local connection"));
  EXPECT_EQ(downloaded("DEU/help.hlp"), "german help v2");
  EXPECT_FALSE(fs::exists(paths_.downloadRoot / "ENU"));
  // The file is read from K31/WIN98 below the folder, the same model and OS that the direct
  // downloadVerified tests set.
  EXPECT_TRUE(logged("WEXFile::Download() - downloading " + serverRoot_.string() + "/K31/WIN98/DEU/help.hlp to " +
                     (paths_.downloadRoot / "DEU" / "help.hlp").string()));
}

TEST_F(UpdateFlowTest, LocalModeTakesAWindowsPathWithADrive) {
  testing_support::TempRoot root;
  // The trees are written below this folder, and start is given a drive path with a different
  // case. The test expects both to name the same place.
  serverRoot_ = root.path() / "c" / "Updates";
  signInstaller(true);
  WebUpdateApp& app = start("C:\\UPDATES");
  ASSERT_TRUE(app.runUpdate("ENU")) << logText();
  EXPECT_TRUE(logged("Establishing local connection"));
  EXPECT_EQ(downloaded("ENU/help.hlp"), "english help v2");
}

TEST_F(UpdateFlowTest, CancelStopsAtTheNextPieceAndDeletesThePartialFile) {
  // 2 << 20 is 2097152 bytes, so the cancel falls well before driver.dll is complete.
  server_.files[1].content = std::string(2 << 20, 'x');   // about 2000 pieces
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  plugin_.cancelAfterDownloadMessages = 50 * 100;   // during the 100th piece of the first file
  EXPECT_FALSE(app.runUpdate("ENU"));
  EXPECT_TRUE(app.cancelled());
  EXPECT_TRUE(logged("Processed cancelled by user"));
  // Either file may be the one being written when the cancel arrives, so both messages are
  // accepted.
  EXPECT_TRUE(logged("ERROR:  Error writing file \"" + (paths_.downloadRoot / "setup.exe").string() + "\"") ||
              logged("ERROR:  Error writing file \"" + (paths_.downloadRoot / "driver.dll").string() + "\""))
      << logText();
  EXPECT_FALSE(fs::exists(paths_.downloadRoot / "driver.dll"));
  EXPECT_TRUE(logged("KVD Install:  Terminating update with error"));
  // A cancelled run ends with an error, but no failure screen is shown.
  EXPECT_EQ(std::count(plugin_.steps.begin(), plugin_.steps.end(), UPD_STEP_FAILURE), 0);
  EXPECT_TRUE(starter_.starts.empty());
}

TEST_F(UpdateFlowTest, BrokenServersEndWithClearLogLines) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--close-mid", "driver.dll"}, "The connection with the server was terminated abnormally"},
      {{"--hang", "driver.dll"}, "The operation timed out"},
  };
  for (const auto& c : cases) {
    fresh();
    // A 1000 ms receive limit keeps the hanging case short. Each row expects at least 4 logged
    // errors for driver.dll.
    settings_.dwords["ReceiveTimeout"] = 1000;
    HttpServer http(serverRoot_, c.options);
    WebUpdateApp& app = start(http.hostPort());
    EXPECT_FALSE(app.runUpdate("ENU")) << c.message;
    EXPECT_GE(countLogged("ERROR:  An error occurred while trying to download file \"" +
                          (paths_.downloadRoot / "driver.dll").string() + "\".  The error was \"" + c.message),
              4u)
        << logText();
    EXPECT_FALSE(fs::exists(paths_.downloadRoot / "driver.dll"));
  }
}

TEST_F(UpdateFlowTest, EntriesLeadingOutsideTheDownloadRootWriteNothing) {
  // One entry climbs out with backslash-separated .. parts, the other uses .. as its language
  // folder.
  server_.add({"ROOT", "..\\..\\escaped.txt", "evil"});
  server_.add({"..", "escaped2.txt", "evil"});
  signInstaller(true);
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  EXPECT_TRUE(app.runUpdate("ENU"));
  EXPECT_GE(countLogged("Unsafe file entry refused"), 2u);
  // Files named with "escaped" may exist only under the server root, where writeServer put them.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.path().filename().string().find("escaped") != std::string::npos) {
      EXPECT_EQ(e.path().string().rfind(serverRoot_.string(), 0), 0u) << e.path();
    }
  }
}

TEST_F(UpdateFlowTest, ProxyAndGuestCredentialsComeFromTheSettings) {
  struct Case {
    const char* password;
    bool ok;
  } cases[] = {{"guest-secret", true}, {"wrong", false}};
  for (const auto& c : cases) {
    fresh();
    signInstaller(true);
    fs::path requests = dir_ / "requests.log";
    HttpServer proxy(serverRoot_, {"--auth", "qulguest:guest-secret", "--log", requests.string()});
    settings_.strings["UserName"] = "";   // empty: the default guest user
    settings_.strings["DefaultPassword"] = c.password;
    settings_.strings["Proxy"] = proxy.hostPort();
    // The .invalid top-level domain never resolves, so the update can only reach the files through
    // the proxy.
    WebUpdateApp& app = start("updates.invalid");
    // The proxy text serves as the proxy and as the bypass list.
    ASSERT_TRUE(app.connect());
    // The same proxy text is expected as both the proxy and the bypass list, as the comment above
    // says.
    ASSERT_NE(app.connection()->session(), nullptr);
    EXPECT_EQ(app.connection()->session()->options().accessType, inet::INTERNET_OPEN_TYPE_PROXY);
    EXPECT_EQ(app.connection()->session()->options().proxy, proxy.hostPort());
    EXPECT_EQ(app.connection()->session()->options().proxyBypass, proxy.hostPort());
    EXPECT_EQ(app.connection()->http()->userName(), "qulguest");
    EXPECT_EQ(app.runUpdate("ENU"), c.ok) << c.password;
    std::ifstream in(requests);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "GET /K31/WIN98/QNTRver.web proxy") << c.password;
    // Checked for both rows, including the one where the right password was sent.
    EXPECT_EQ(logText().find("guest-secret"), std::string::npos);   // the password is never logged
  }
}

TEST_F(UpdateFlowTest, ProxyReportedByThePlugInIsStored) {
  WebUpdateApp& app = start(serverRoot_.string());
  UPDPROXYINFO info{"proxy.example", 8080};
  app.onPluginCallback(UPD_CALLBACK_PROXY, &info);
  // The reported host and port are stored as one host:port string, and the cancel flag stays unset
  // until the cancel callback.
  EXPECT_EQ(settings_.strings["WebUpdProxy"], "proxy.example:8080");
  EXPECT_TRUE(logged("Proxy information specified proxy.example:8080"));
  EXPECT_FALSE(app.cancelled());
  app.onPluginCallback(UPD_CALLBACK_CANCEL, nullptr);
  EXPECT_TRUE(app.cancelled());
}

// Every file below `dir` with its content, to see that nothing changed there.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are recorded as "<dir>", so an added or removed folder also changes the
    // snapshot.
    files[e.path().string()] = e.is_regular_file() ? testing_support::readFile(e.path()) : std::string("<dir>");
  }
  return files;
}

TEST_F(UpdateFlowTest, DownloadFolderLinksAreNeverFollowed) {
  struct Case {
    const char* what;
    // Before start-up (`before`) or once the run is under way (`during`),
    // with the victim folder outside the download root.
    std::function<void(const fs::path& root, const fs::path& victim)> before, during;
    bool updates;          // the update still succeeds
    const char* failure;   // the start of the failure shown, when it fails
  } cases[] = {
      {"download root is a link",
       [](const fs::path& root, const fs::path& victim) {
         fs::remove_all(root);
         fs::create_directory_symlink(victim, root);
       },
       {}, false, "The download folder \""},
      {"download root swapped for a link during the run", {},
       [](const fs::path& root, const fs::path& victim) {
         // The root is moved aside and a link takes its name, after the run has begun.
         fs::rename(root, root.string() + ".moved");
         fs::create_directory_symlink(victim, root);
       },
       false, "The installer was not started: The download folder was moved or replaced"},
      {"language folder is a link", {},
       [](const fs::path& root, const fs::path& victim) { fs::create_directory_symlink(victim, root / "ENU"); },
       false, "The files could not be downloaded: The folder of \""},
      {"a downloaded file's name is a link", {},
       [](const fs::path& root, const fs::path& victim) { fs::create_symlink(victim / "victim.txt", root / "new.dat"); },
       true, ""},
      {"a link inside the root is only removed when it is emptied",
       [](const fs::path& root, const fs::path& victim) { fs::create_directory_symlink(victim, root / "inner"); },
       {}, true, ""},
      {"the log is a link",
       [](const fs::path& root, const fs::path& victim) {
         fs::create_symlink(victim / "victim.txt", root.parent_path() / "QNTRweb.log");
       },
       {}, true, ""},
  };
  for (const auto& c : cases) {
    fresh();
    signInstaller(true);
    fs::path victim = dir_ / "victim";
    updater_testing::writeFile(victim / "victim.txt", "not the updater's");
    auto victimBefore = snapshot(victim);
    if (c.before) c.before(paths_.downloadRoot, victim);
    // The lambda captures c and victim by reference. Both outlive runUpdate, which is the only
    // place the callback can fire.
    if (c.during) plugin_.onSecondIntro = [&] { c.during(paths_.downloadRoot, victim); };
    HttpServer http(serverRoot_);
    WebUpdateApp& app = start(http.hostPort());
    EXPECT_EQ(app.runUpdate("ENU"), c.updates) << c.what << "\n" << logText();
    EXPECT_EQ(snapshot(victim), victimBefore) << c.what;
    // When failure is "", rfind returns 0 for any text, so this check passes for every successful
    // row.
    EXPECT_EQ(plugin_.failureText.rfind(c.failure, 0), 0u) << c.what << ": " << plugin_.failureText;
    EXPECT_EQ(starter_.starts.empty(), !c.updates) << c.what;
    // When the log is a link no log is written, so the message about it is expected in
    // failureMessage. The download checks then are skipped.
    if (c.updates && fs::is_symlink(paths_.logFile)) {
      EXPECT_NE(app.failureMessage().find("No log was written: the log \"" + paths_.logFile.string() +
                                          "\" could not be opened: it is a symbolic link"),
                std::string::npos)
          << app.failureMessage();
    } else if (c.updates) {
      EXPECT_EQ(downloaded("new.dat"), "brand new") << c.what;
      EXPECT_FALSE(fs::exists(paths_.downloadRoot / "inner")) << c.what;
    }
  }
}

TEST_F(UpdateFlowTest, DownloadFolderOfAnotherUserIsRefused) {
  // Only root can chown a folder to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  // The folder and a file in it are given to uid 65534, so the current user no longer owns them.
  ASSERT_EQ(::chown(paths_.downloadRoot.c_str(), 65534, 65534), 0);
  updater_testing::writeFile(paths_.downloadRoot / "theirs.txt", "another user's file");
  ASSERT_EQ(::chown((paths_.downloadRoot / "theirs.txt").c_str(), 65534, 65534), 0);
  HttpServer http(serverRoot_);
  WebUpdateApp& app = start(http.hostPort());
  EXPECT_FALSE(app.runUpdate("ENU"));
  EXPECT_EQ(downloaded("theirs.txt"), "another user's file");
  EXPECT_TRUE(logged("ERROR:  The download folder \"" + paths_.downloadRoot.string() +
                     "\" cannot be used: it belongs to another user (uid 65534)"))
      << logText();
  // The folder is refused before the intro dialog, so the user is never asked.
  EXPECT_FALSE(logged("KVD Install:  Displaying intro dialog"));
}

TEST_F(UpdateFlowTest, DownloadsStopAtTheirLimits) {
  struct Case {
    const char* what;
    std::vector<std::string> serverOptions;
    std::map<std::string, DWORD> dwords;
    const char* error;     // logged with each failed attempt
    size_t attempts;
    const char* file;      // never kept in the download root
  } cases[] = {
      // 3 version file attempts, each stopped at 16 MiB.
      {"endless version file", {"--endless", "QNTRver.web"}, {}, "The file is larger than the 16777216 bytes it may have", 3,
       "QNTRver.web"},
      // driver.dll lists 5000 bytes: stopped at 5000 + 64 KiB, 4 verified downloads of 3 attempts.
      {"endless listed file", {"--endless", "driver.dll"}, {}, "The file is larger than the 70536 bytes it may have", 12,
       "driver.dll"},
      // One byte every 20 ms never trips the idle limit; the total limit ends each attempt.
      {"slow drip", {"--drip", "driver.dll:20"}, {{"TransferTimeout", 600}, {"ReceiveTimeout", 1000}},
       "The transfer took longer than its limit of 600 ms", 12, "driver.dll"},
  };
  for (const auto& c : cases) {
    fresh();
    signInstaller(true);
    // Replaces the whole map, so rows without limits run with none set.
    settings_.dwords = c.dwords;
    HttpServer http(serverRoot_, c.serverOptions);
    WebUpdateApp& app = start(http.hostPort());
    EXPECT_FALSE(app.runUpdate("ENU")) << c.what;
    EXPECT_EQ(countLogged(c.error), c.attempts) << c.what << "\n" << logText();
    EXPECT_FALSE(fs::exists(paths_.downloadRoot / c.file)) << c.what;
    EXPECT_TRUE(starter_.starts.empty()) << c.what;
  }
}

TEST_F(UpdateFlowTest, LocalModeOnlyForAnExplicitFolder) {
  struct Case {
    const char* serverName;
    std::optional<std::string> folder;
  } cases[] = {
      {"updates.example.com", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"server", std::nullopt},   // a folder of that name in the current directory does not count
      {"/srv/updates", "/srv/updates"},
      {"file:///srv/updates", "/srv/updates"},
      {"file:/srv/updates", "/srv/updates"},
      {"FILE://localhost/srv/updates", "/srv/updates"},
      {"file://fileserver/share", std::nullopt},
      {"file:relative", std::nullopt},
  };
  // Local mode needs an absolute path or a file URL whose host is empty or localhost, with the
  // scheme matched regardless of case. Bare names, host:port, other hosts and relative file URLs
  // all stay remote.
  for (const auto& c : cases) EXPECT_EQ(explicitLocalFolder(c.serverName), c.folder) << c.serverName;

  // A folder in the current directory named like the server is not read:
  // the files come from the HTTP server.
  signInstaller(true);
  HttpServer http(serverRoot_);
  VersionTree decoy = server_;
  for (auto& f : decoy.files) f.content = "from the decoy folder";
  // The decoy folder is named exactly like the server name, host:port, inside what becomes the
  // current directory.
  decoy.writeServer(dir_ / "cwd" / http.hostPort());
  fs::path before = fs::current_path();
  fs::current_path(dir_ / "cwd");
  WebUpdateApp& app = start(http.hostPort());
  bool ok = app.runUpdate("ENU");
  // The old current directory is restored right after the run, before any check.
  fs::current_path(before);
  EXPECT_TRUE(ok) << logText();
  EXPECT_TRUE(logged("Establishing internet connection"));
  EXPECT_FALSE(logged("Establishing local connection"));
  EXPECT_EQ(downloaded("new.dat"), "brand new");

  // An explicit folder that does not exist is an error that names it.
  fresh();
  WebUpdateApp& missing = start((dir_ / "no-such-folder").string());
  EXPECT_FALSE(missing.connect());
  EXPECT_TRUE(logged("ERROR:  Error occurred establishing connection.  \"The update folder \"" +
                     (dir_ / "no-such-folder").string() + "\" does not exist\""))
      << logText();
}

TEST_F(UpdateFlowTest, UnreadableSettingsAreNamedNotTheServer) {
  // Every settings read then fails with this code, including the read of the server name. The
  // report must name the settings location instead of a server.
  settings_.failure = 1009;   // ERROR_BADDB
  WebUpdateApp& app = start("unused");
  settings_.failure = 1009;
  EXPECT_FALSE(app.runUpdate("ENU"));
  std::string expected =
      "The settings could not be read from the test settings: the registry database is corrupt (Win32 error 1009";
  EXPECT_NE(plugin_.failureText.find(expected), std::string::npos) << plugin_.failureText;
  EXPECT_NE(logText().find(expected), std::string::npos) << logText();
  EXPECT_EQ(logText().find("server name"), std::string::npos) << logText();
}

}  // namespace
}  // namespace qul::updater
