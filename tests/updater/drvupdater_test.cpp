// The updater program (qntrweb) with its console plug-in, run as a person or
// the utility would run it, against the loopback update server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"
#include "tests/updater/http_server.h"
#include "tests/updater/version_tree.h"
#include "updater/update_settings.h"

// The test process's environment, handed to each spawned updater so that variables set with setenv
// in a test reach it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using updater_testing::HttpServer;
using updater_testing::VersionTree;

using testing_support::readFile;

// Waits for `done` to hold, looking every 20 ms, at most `limit`.
template <typename Pred>
bool waitFor(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // done is tested before the deadline, so a condition that already holds returns true at once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Each test gets a fresh host root from root_, an installed version tree, and a server tree that
// differs from it in two files, so a plain run has something to download. Tests write the trees,
// start HttpServer and point the ServerName setting at it. They then run qntrweb and inspect its
// log, its standard streams and the download folder.
class DrvUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUL_PLATFORM", "98", 1);
    // Proxy and updater variables are cleared so that the developer's environment, or one set by
    // an earlier test, does not change how the updater connects or whether it cancels.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "QNTRUPD_INTRO", "QNTRUPD_RETRIES",
                          "QNTRUPD_PROXY", "QNTRUPD_CANCEL_FILE"}) {
      ::unsetenv(v);
    }
    serverRoot_ = root_.path() / "server";
    // root_ has already pointed QUL_ROOT at this test's root when these paths are taken.
    downloadRoot_ = qul::hostroot::tempDir() / "QNTR~tmp";
    logFile_ = qul::hostroot::tempDir() / "QNTRweb.log";
    // With /l:fra on the command line this becomes "/u /l:FRA", as
    // UpdatesAndStartsTheSignedInstaller checks.
    installed_.updateCmd = "setup.exe /u /l:%language%";
    installed_.installationFiles = {{"1", "setup.exe"}, {"2", "setup.exe.sig"}};
    // The files sit at indexes 0, 1 and 2; the server copy replaces entries 1 and 2 below, and
    // serveSignedInstaller replaces entry 0.
    installed_.add({"ROOT", "setup.exe", "old installer"})
        .add({"ROOT", "driver.dll", "driver v1"})
        .add({"FRA", "aide.hlp", "aide v1"});
    server_ = installed_;
    // 2 << 20 is 2,097,152 bytes of 'D'. Both changed files carry version 1.1, so a run against
    // the installed tree finds them to download.
    server_.files[1] = {"ROOT", "driver.dll", std::string(2 << 20, 'D'), "1.1"};
    server_.files[2] = {"FRA", "aide.hlp", "aide v2", "1.1"};
  }

  void setting(const std::string& name, const std::string& value) {
    // An ASSERT failure here ends only this helper, not the calling test; the failure is still
    // recorded.
    ASSERT_EQ(qul::registry::setString(qul::HKEY_LOCAL_MACHINE, qul::updater::kUpdaterSettingsKey, name, value), 0);
  }

  // Puts the test installer on the server as setup.exe with a signature by a
  // fresh key; the settings get that key unless `rightKey` is false.
  void serveSignedInstaller(bool rightKey) {
    // The installer comes from the build folder; empty means it was not built or could not be
    // read.
    std::string installer = readFile(testing_support::binDir() / "updater_test_installer");
    ASSERT_FALSE(installer.empty());
    EVP_PKEY* key = newKey();
    // With rightKey false, a second unrelated key signs, while the first key's public half is
    // still configured, so the check must fail.
    EVP_PKEY* signer = rightKey ? key : newKey();
    // Ed25519 signatures are 64 bytes; len is the buffer size going in and the written size coming
    // out.
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 signs in one pass with no separate digest, hence the null digest type and
    // EVP_DigestSign over the whole installer.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signer);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(installer.data()), installer.size());
    EVP_MD_CTX_free(ctx);
    // Entry 0 becomes the real installer at version 2.0, and its signature is added as an extra
    // file named setup.exe.sig.
    server_.files[0] = {"ROOT", "setup.exe", installer, "2.0"};
    server_.add({"ROOT", "setup.exe.sig", std::string(reinterpret_cast<char*>(sig), len)});
    unsigned char raw[32];
    size_t rawLen = sizeof raw;
    // The 32-byte raw public key is written as 64 lowercase hex digits, two per byte; byte 0x0a
    // becomes "0a".
    EVP_PKEY_get_raw_public_key(key, raw, &rawLen);
    std::string hex;
    for (unsigned char b : raw) {
      char t[3];
      // t holds two digits plus the terminating zero.
      std::snprintf(t, sizeof t, "%02x", b);
      hex += t;
    }
    setting("InstallerPublicKey", hex);
    // When rightKey is true, signer and key are the same object, so it is freed only once.
    if (signer != key) EVP_PKEY_free(signer);
    EVP_PKEY_free(key);
  }

  // Generates a new Ed25519 key pair on each call, so the two keys of a wrong-key test always
  // differ.
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
  }

  void writeTrees() {
    // The installed tree goes to QNTRver.web in the host's system folder, where the updater reads
    // it. The server tree is written under serverRoot_ for HttpServer.
    updater_testing::writeFile(qul::hostroot::systemDir() / "QNTRver.web", installed_.text());
    server_.writeServer(serverRoot_);
  }

  // Runs the program with `args`, standard input from /dev/null (no terminal),
  // standard error to updater.out and standard output to stdout.out, and
  // returns its exit code (-1 when it had to be killed after 3 minutes).
  int runUpdater(const std::vector<std::string>& args, const std::function<void()>& whileRunning = {}) {
    std::vector<std::string> argv = {(testing_support::binDir() / "qntrweb").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = (root_.path() / "updater.out").string();
    // Standard error is appended to rather than truncated, so it collects the messages of every
    // run in one test.
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string stdoutFile = (root_.path() / "stdout.out").string();
    // Standard output, unlike standard error, starts empty on each run.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -2 marks a program that could not be started, apart from the -1 of a killed or signalled
    // one.
    if (rc != 0) return -2;
    // whileRunning runs on the test thread while the child lives, before the 3-minute wait below
    // starts counting.
    if (whileRunning) whileRunning();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    // The pidfd becomes readable when the child ends. If 180000 ms pass first, the child is killed
    // and then reaped by waitpid.
    if (::poll(&p, 1, 180000) != 1) {
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any end by a signal, the SIGKILL above included, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Each accessor rereads its file, so it shows everything written so far, even while the child is
  // still running.
  std::string log() const { return readFile(logFile_); }
  std::string errors() const { return readFile(root_.path() / "updater.out"); }
  std::string output() const { return readFile(root_.path() / "stdout.out"); }
  // The match needs "-> " before the text and a newline after it, so only an entry whose whole
  // text equals `line` counts.
  bool logged(const std::string& line) const { return log().find("-> " + line + "\n") != std::string::npos; }

  // Constructed before SetUp runs; when the fixture is destroyed it removes the root and restores
  // QUL_ROOT.
  testing_support::TempRoot root_;
  fs::path serverRoot_;
  fs::path downloadRoot_;
  fs::path logFile_;
  VersionTree installed_;
  VersionTree server_;
};

TEST_F(DrvUpdaterTest, CommandLineProblemsEndWithoutAnUpdate) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "ERROR:  Not enough parameters command line parameters."},
      {{"/L:fra"}, "ERROR:  Mode not specified."},
      {{"/U"}, "ERROR:  Language not specified."},
      {{"/x", "/u"}, "WARNING:  Unknown parameter"},
  };
  // Every bad command line still ends with status 0 and writes its message to the log.
  for (const auto& c : cases) {
    // updater.out is appended to, so it is removed first to check only this case's messages.
    fs::remove(root_.path() / "updater.out");
    EXPECT_EQ(runUpdater(c.args), 0) << c.message;
    EXPECT_TRUE(logged(c.message)) << c.message << "\n" << log();
    // The person who typed it sees the usage (the log says the same in its words).
    const std::string said = errors();
    // An empty command line has a message of its own; the three other cases share one.
    EXPECT_NE(said.find(c.args.empty() ? "qntrweb: no command line given\nUsage: qntrweb /u /l:LANGUAGE"
                                       : "qntrweb: the command line needs /u and /l:LANGUAGE\nUsage: qntrweb"),
              std::string::npos)
        << said;
  }
  // rfind at position 0 tests whether the log starts with this header.
  EXPECT_EQ(log().rfind("**** Web update for QNTR performed on ", 0), 0u);
  // None of the runs reached the install step.
  EXPECT_FALSE(logged("KVD Install:  Starting KVD install"));
}

TEST_F(DrvUpdaterTest, UpdatesAndStartsTheSignedInstaller) {
  serveSignedInstaller(true);
  writeTrees();
  HttpServer http(serverRoot_);
  setting("ServerName", http.hostPort());
  ::setenv("QNTRUPD_PROXY", "proxy.example:3128", 1);
  // Status 1 means the update ran to its end, as the usage text states.
  EXPECT_EQ(runUpdater({"/U", "/L:fra"}), 1) << log();
  EXPECT_TRUE(logged("KVD Install:  Terminating update with success")) << log();
  EXPECT_TRUE(logged("Setup program run successfully")) << log();
  // The installer starts from the download folder, with %language% replaced by FRA in upper case.
  EXPECT_TRUE(logged("Starting installation program " + (downloadRoot_ / "setup.exe").string() + " /u /l:FRA"))
      << log();
  EXPECT_EQ(readFile(downloadRoot_ / "FRA" / "aide.hlp"), "aide v2");
  fs::path marker = downloadRoot_ / "installer-ran.txt";
  // The marker may appear only after the updater has returned, so it is polled for rather than
  // checked once.
  ASSERT_TRUE(waitFor([&] { return fs::exists(marker); })) << log();
  // One argument per line shows that /u and /l:FRA arrived as two separate arguments.
  EXPECT_EQ(readFile(marker), "/u\n/l:FRA\n");
  std::string proxy;
  qul::registry::getString(qul::HKEY_LOCAL_MACHINE, qul::updater::kUpdaterSettingsKey, "WebUpdProxy", &proxy);
  EXPECT_EQ(proxy, "proxy.example:3128");
  EXPECT_TRUE(logged("Proxy information specified proxy.example:3128"));
}

TEST_F(DrvUpdaterTest, InstallerWithAWrongSignatureIsNotStarted) {
  serveSignedInstaller(false);
  writeTrees();
  HttpServer http(serverRoot_);
  setting("ServerName", http.hostPort());
  // A refused installer is a failed update, and the person is told why.
  EXPECT_EQ(runUpdater({"/u", "/l:fra"}), 0);
  EXPECT_TRUE(logged("ERROR:  Installer signature check failed: the signature does not match the installer")) << log();
  EXPECT_NE(errors().find("The update could not be completed.\nThe installer was not started: Installer signature "
                          "check failed: the signature does not match the installer. The log is \"" +
                          logFile_.string() + "\"."),
            std::string::npos)
      << errors();
  EXPECT_TRUE(logged("Setup program failed to run"));
  EXPECT_EQ(log().find("Starting installation program"), std::string::npos) << log();
  // The installer was still downloaded; only starting it is refused.
  EXPECT_TRUE(fs::exists(downloadRoot_ / "setup.exe"));
  EXPECT_FALSE(fs::exists(downloadRoot_ / "installer-ran.txt"));
}

TEST_F(DrvUpdaterTest, NoNewFilesAndStaleDownloadsAreCleared) {
  // The server now offers exactly the installed files, so there is nothing to fetch.
  server_ = installed_;
  writeTrees();
  // Leftovers in the download folder, one of them in a subfolder, must be removed even though
  // nothing is downloaded.
  updater_testing::writeFile(downloadRoot_ / "stale" / "old.bin", "left from an earlier run");
  updater_testing::writeFile(downloadRoot_ / "old.txt", "left from an earlier run");
  HttpServer http(serverRoot_);
  setting("ServerName", http.hostPort());
  EXPECT_EQ(runUpdater({"/u", "/l:fra"}), 0);
  EXPECT_TRUE(logged("KVD Install:  No new files for download")) << log();
  EXPECT_TRUE(logged("KVD Install:  Terminating update with error"));
  EXPECT_FALSE(fs::exists(downloadRoot_ / "stale"));
  EXPECT_FALSE(fs::exists(downloadRoot_ / "old.txt"));
  // The folder itself stays; only its contents go.
  EXPECT_TRUE(fs::is_directory(downloadRoot_));
}

TEST_F(DrvUpdaterTest, CancelFileStopsTheRunningTransfer) {
  writeTrees();
  fs::path trigger = root_.path() / "cancel-now";
  // The same trigger file serves both sides: the updater watches it through QNTRUPD_CANCEL_FILE,
  // and HttpServer's --stall option gets it for driver.dll.
  HttpServer http(serverRoot_, {"--stall", "driver.dll:200000:" + trigger.string()});
  setting("ServerName", http.hostPort());
  ::setenv("QNTRUPD_CANCEL_FILE", trigger.c_str(), 1);
  int code = runUpdater({"/u", "/l:fra"}, [&] {
    // Once driver.dll is under way, cancel (the server then sends the rest).
    bool started = waitFor([&] { return log().find("downloading K31/WIN98/driver.dll") != std::string::npos; });
    updater_testing::writeFile(trigger, "");
    EXPECT_TRUE(started);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(logged("Processed cancelled by user")) << log();
  // A cancelled transfer shows as a write error on driver.dll, and the partial file is removed.
  EXPECT_TRUE(logged("ERROR:  Error writing file \"" + (downloadRoot_ / "driver.dll").string() + "\"")) << log();
  EXPECT_FALSE(fs::exists(downloadRoot_ / "driver.dll"));
  EXPECT_TRUE(logged("KVD Install:  Terminating update with error"));
}

TEST_F(DrvUpdaterTest, IncompletePlugInIsNotUsed) {
  writeTrees();
  // A plug-in built without UpdDisplayDialog is put where the updater looks for QNTRupd.so.
  fs::copy_file(testing_support::binDir() / "libupdater_incomplete_plugin.so",
                qul::hostroot::systemDir() / "QNTRupd.so");
  EXPECT_EQ(runUpdater({"/u", "/l:fra"}), 0);
  EXPECT_TRUE(logged("ERROR:  The UI plug-in has no export UpdDisplayDialog")) << log();
  EXPECT_FALSE(logged("KVD Install:  Starting KVD install"));
  // The plug-in's initialisation message must not appear, so it is rejected before it is
  // initialised.
  EXPECT_EQ(readFile(root_.path() / "updater.out").find("incomplete plug-in initialised"), std::string::npos);
}

// Reads from `fd` until `text` has appeared (true) or the stream ends or 60 s pass.
bool readUntil(int fd, const std::string& text, std::string* seen) {
  // The deadline covers the whole call, not each read, so each poll waits only for the time still
  // left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen->find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error ends the call with false.
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 means end of stream; a read error, which a pseudo-terminal master can give once the
    // child's side has closed, ends the call too.
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(DrvUpdaterTest, OnATerminalAsksAndDrawsTheProgressBar) {
  writeTrees();
  HttpServer http(serverRoot_);
  setting("ServerName", http.hostPort());
  // A pseudo-terminal makes the updater see a terminal on all three streams, so it asks its
  // question and draws the progress bar, unlike the runs with /dev/null input.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt must succeed before the slave named by ptsname can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  std::string program = (testing_support::binDir() / "qntrweb").string();
  std::vector<std::string> args = {program, "/u", "/l:fra"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the slave as standard input, output and error, and closes its inherited
  // master, so only the test holds the master.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string seen;
  EXPECT_TRUE(readUntil(master, "Update the printer software from the update server? [Y/n]", &seen)) << seen;
  // Answers the prompt as a person would: y and Enter.
  ASSERT_EQ(::write(master, "y\n", 2), 2);
  EXPECT_TRUE(readUntil(master, "] 100%", &seen)) << seen;
  // A full bar is 30 '#' wide.
  EXPECT_NE(seen.find("[##############################] 100%"), std::string::npos) << seen;
  // No key is configured: the installer is refused and the end screen says
  // why, waiting for Enter.
  EXPECT_TRUE(readUntil(master, "Press Enter to close.", &seen)) << seen;
  EXPECT_NE(seen.find("The installer was not started: Installer signature check failed: no installer public key is "
                      "configured"),
            std::string::npos)
      << seen;
  // Enter closes the end screen so the updater can exit.
  ASSERT_EQ(::write(master, "\n", 1), 1);
  // Read to the end so the child never blocks on a full terminal.
  readUntil(master, "\x01never\x01", &seen);
  int status = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  // After the terminal is drained, the child gets one more minute to end before it is killed.
  if (::poll(&p, 1, 60000) != 1) ::kill(pid, SIGKILL);
  ::close(pidfd);
  ::waitpid(pid, &status, 0);
  ::close(master);
  // A refused installer still ends with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen << log();
  EXPECT_TRUE(logged("Setup program failed to run"));
}

TEST_F(DrvUpdaterTest, HelpPrintsTheUsageAndDoesNothingElse) {
  // A file left in the download folder must survive, showing that --help does not clear downloads
  // the way an update run does.
  updater_testing::writeFile(downloadRoot_ / "kept.txt", "an earlier download");
  EXPECT_EQ(runUpdater({"--help"}), 0);
  std::string usage = output();
  // The usage goes to standard output and begins with this line.
  EXPECT_EQ(usage.rfind("Usage: qntrweb /u /l:LANGUAGE [/ducky:LOGFILE]\n", 0), 0u) << usage;
  for (const std::string& line :
       {std::string("  /l:LANGUAGE      the language of the files to fetch, e.g. /l:FRA (required)\n"),
        "Log: " + logFile_.string() + "\n", "Downloads: " + downloadRoot_.string() + "\n",
        std::string("Exit status: 1 when the update ran to its end")}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
  }
  EXPECT_TRUE(errors().empty()) << errors();
  EXPECT_FALSE(fs::exists(logFile_));   // no log, no update, the download folder as it was
  EXPECT_EQ(readFile(downloadRoot_ / "kept.txt"), "an earlier download");
}

TEST_F(DrvUpdaterTest, EmptyHostRootCreatesItsFoldersAndNamesTheCause) {
  // With the root's c folder gone, QNTRver.web is gone too, and the folders must be made again by
  // the updater.
  fs::remove_all(root_.path() / "c");
  EXPECT_EQ(runUpdater({"/u", "/l:fra"}), 0);
  ASSERT_TRUE(fs::is_directory(downloadRoot_));
  // Private to the user, as every program of the host makes its folders.
  for (const fs::path& dir : {root_.path() / "c", qul::hostroot::tempDir(), downloadRoot_})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  fs::path versionFile = qul::hostroot::systemDir() / "QNTRver.web";
  // The version file was never written, so reading it fails, and the person is told which file and
  // why.
  EXPECT_TRUE(logged("CVersionInfo::Init() error: File not found")) << log();
  EXPECT_NE(errors().find("The installed version file \"" + versionFile.string() +
                          "\" could not be read (CVersionInfo::Init() error: File not found). The log is \"" +
                          logFile_.string() + "\"."),
            std::string::npos)
      << errors();
}

TEST_F(DrvUpdaterTest, CorruptRegistrySaysTheSettingsCannotBeRead) {
  writeTrees();
  // The registry database is overwritten with 8192 copies of one byte followed by text, so it no
  // longer parses.
  std::ofstream(qul::hostroot::registryFile(), std::ios::binary | std::ios::trunc)
      << std::string(8192, '\x5a') << "not a database";
  EXPECT_EQ(runUpdater({"/u", "/l:fra"}), 0);
  // The same sentence must reach both the person and the log.
  std::string expected = "The settings could not be read from HKEY_LOCAL_MACHINE\\SOFTWARE\\quillon\\DAVidiZo in the "
                         "registry " + qul::hostroot::registryFile().string() + ": the registry database is corrupt";
  EXPECT_NE(errors().find(expected), std::string::npos) << errors();
  EXPECT_NE(log().find(expected), std::string::npos) << log();
  // The run stops at the unreadable settings rather than going on to complain about a missing
  // server name.
  EXPECT_EQ(errors().find("server name"), std::string::npos) << errors();
}

}  // namespace
