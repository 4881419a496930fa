/*
 * Drives one web update run, from start-up to handing off to an installer. startUp prepares the
 * log and the download root and records any problem, run parses the command line, and runUpdate
 * walks the steps: intro dialogs, reading the installed version file, connecting, fetching and
 * cross-checking the server's version file, choosing and downloading files, and checking and
 * starting the installer. Every failing step ends in errorEnd, which shows failureMessage unless
 * the user cancelled. Cancellation arrives through onPluginCallback setting cancelled_, which the
 * loops see after pumpMessages gives the plug-in its turns.
 */
#include "updater/web_update_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "updater/checksum.h"
#include "updater/text.h"

namespace qul::updater {

namespace fs = std::filesystem;

namespace {

// The longest wait for the user to close the end screen.
constexpr auto kUserCloseLimit = std::chrono::minutes(30);
// Consecutive failed verified downloads of one entry that end the download.
constexpr int kMaxConsecutiveFailures = 3;

// Base-10 parse that yields 0 when no digit is read, so an empty or non-numeric listed size or
// file time counts as 0.
std::uint64_t parseU64(const std::string& text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : v;
}

// Caps exception text at 1024 characters before it goes into the log.
std::string limit1024(std::string s) {
  if (s.size() > 1024) s.resize(1024);
  return s;
}

// The most a listed file's transfer may bring: its listed size and a margin,
// or a fixed cap when no size is listed.
std::uint64_t sizeLimit(const FileEntry& e) {
  // The same digits-only, at most 15 digits guard as checkListedSize; 15 digits keep the parsed
  // value plus the margin far from uint64 overflow.
  std::string_view size = trimBlanks(e.size);
  if (size.empty() || size.find_first_not_of("0123456789") != std::string_view::npos || size.size() > 15) {
    return kUnlistedSizeLimit;
  }
  return parseU64(std::string(size)) + kListedSizeMargin;
}

}  // namespace

// Builds every name from kModelPrefix, so with "QNTR" the version file is "QNTRver.web" and the
// download root is "<temp>/QNTR~tmp".
UpdaterPaths makeUpdaterPaths(const fs::path& tempDir, const fs::path& versionFileDir) {
  UpdaterPaths p;
  p.versionFileName = std::string(kModelPrefix) + "ver.web";
  p.installedVersionFile = versionFileDir / p.versionFileName;
  p.downloadRoot = tempDir / (std::string(kModelPrefix) + "~tmp");
  p.logFile = tempDir / (std::string(kModelPrefix) + "web.log");
  return p;
}

// Holds `settings` and `starter` by reference, so both must outlive the app.
WebUpdateApp::WebUpdateApp(UpdaterPaths paths, SettingsStore& settings, ProgramStarter& starter)
    : paths_(std::move(paths)), settings_(settings), starter_(starter) {}

WebUpdateApp::~WebUpdateApp() { shutDown(); }

namespace {

// Creates the missing folders of `dir`, each private to the user (mode 0700)
// as every program of the host makes them; an existing folder is left as it is.
void createPrivateDirs(const fs::path& dir) {
  fs::path at;
  // Walks the path one component at a time from its start and stops at the first mkdir failure
  // other than "already exists"; later opens then report the problem.
  for (const fs::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

void WebUpdateApp::startUp() {
  // On a fresh machine the temporary folder may not exist yet.
  createPrivateDirs(paths_.logFile.parent_path());
  createPrivateDirs(paths_.downloadRoot.parent_path());
  // The log is opened before the root so a refused root can still be logged; on failure
  // logProblem_ later replaces the log path in failureMessage.
  if (!log_.open(paths_.logFile, kModelPrefix, &logProblem_)) {
    logProblem_ = "the log \"" + paths_.logFile.string() + "\" could not be opened: " + logProblem_;
  }
  // A refused root is not emptied; startUp stops here and runUpdate fails at once with
  // rootProblem_.
  rootProblem_ = root_.open(paths_.downloadRoot);
  if (!rootProblem_.empty()) {
    rootProblem_ = "The download folder \"" + paths_.downloadRoot.string() + "\" cannot be used: " + rootProblem_;
    log_.write("ERROR:  " + rootProblem_);
    return;
  }
  emptyDownloadRoot();
}

void WebUpdateApp::shutDown() {
  disconnect();
  log_.close();
}

void WebUpdateApp::emptyDownloadRoot() {
  root_.empty([this](const std::string& what) { log_.write("WARNING:  Could not delete " + what); });
}

int WebUpdateApp::run(const std::vector<std::string>& args, UpdPlugin& plugin) {
  // plugin_ is set only for the length of the run, so progress and dialog calls outside it do
  // nothing.
  plugin_ = &plugin;
  CommandLine cl = parseCommandLine(args, log_, kModelPrefix);
  commandLineRunnable_ = cl.runnable;
  // Exit code 1 only when the command line asks for an update and runUpdate succeeds.
  bool ok = cl.runnable && runUpdate(cl.language);
  plugin_ = nullptr;
  return ok ? 1 : 0;
}

void WebUpdateApp::onPluginCallback(int code, const UPDPROXYINFO* info) {
  if (code == UPD_CALLBACK_PROXY && info != nullptr) {
    char text[300];
    // The host is cut to 255 characters so host, colon and any int port fit in 300 bytes; a
    // missing host is written as empty, as in ":8080".
    std::snprintf(text, sizeof text, "%.255s:%d", info->lpProxy ? info->lpProxy : "", static_cast<int>(info->iPort));
    if (!settings_.writeString("WebUpdProxy", text)) log_.write("ERROR:  Could not store the proxy setting");
    log_.write(std::string("Proxy information specified ") + text);
  } else if (code == UPD_CALLBACK_CANCEL) {
    cancelled_.store(true);
    log_.write("Processed cancelled by user");
  }
}

void WebUpdateApp::setModelAndOs(std::string model, std::string os) {
  model_ = std::move(model);
  os_ = std::move(os);
}

void WebUpdateApp::setSelection(FileSelection selection) {
  selected_ = std::move(selection.files);
  nextSelected_ = 0;
  totalSize_ = selection.totalSize;
  bytesDone_ = 0;
}

// ---------------------------------------------------------------------------
// Messages and progress

void WebUpdateApp::pumpMessages(int passes) {
  if (!plugin_) return;
  for (int i = 0; i < passes; ++i) {
    // Each pass hands the plug-in an empty UPD_WM_NULL message through filterDllMsg.
    UPDMSG msg{nullptr, UPD_WM_NULL, 0, 0, 0};
    plugin_->filterDllMsg(&msg);
  }
}

bool WebUpdateApp::checkCancelled() {
  // Pumps before reading the flag so a cancel the plug-in reports while handling those passes is
  // seen by this call.
  pumpMessages(50);
  return cancelled_.load();
}

int WebUpdateApp::estimateSeconds(int percent) const {
  if (accumulatedMs_ == 0) return 0;
  // Percent is floored at 1 and 100 / p is integer division: 30% with 12 s of transfer gives (100
  // / 30) * 12 = 3 * 12 = 36.
  int p = percent <= 0 ? 1 : percent;
  return static_cast<int>((100 / p) * static_cast<std::int64_t>(accumulatedMs_ / 1000));
}

std::string WebUpdateApp::failureMessage() const {
  std::string text = failure_.empty() ? std::string("The update failed") : failure_;
  if (!logProblem_.empty()) return text + ". No log was written: " + logProblem_ + ".";
  return text + ". The log is \"" + log_.path().string() + "\".";
}

void WebUpdateApp::reportProgress(int percent, const std::string& text, int step) {
  if (plugin_) plugin_->updateProgress(percent, text, step, estimateSeconds(percent));
}

void WebUpdateApp::waitForUserClose() {
  // The plug-in ends the wait by reporting a cancel; the line says what it ends.
  if (!cancelled_.load()) log_.write("Waiting for the user to close the progress display");
  auto deadline = std::chrono::steady_clock::now() + kUserCloseLimit;
  // Each pass pumps 50 messages and sleeps 10 ms; it ends on a cancel or once 30 minutes pass.
  while (!checkCancelled()) {
    if (std::chrono::steady_clock::now() > deadline) {
      log_.write("WARNING:  No answer from the user, closing");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// Connection

bool WebUpdateApp::connect() {
  for (;;) {
    UpdateSettings settings;
    std::string why;
    bool ok = false;
    std::unique_ptr<Connection> conn;
    // Settings are reread on every attempt, so a proxy stored by onPluginCallback during the retry
    // dialog is used on the next pass.
    if (readUpdateSettings(settings_, &settings, &why)) {
      transferTimeoutMs_ = settings.transferTimeoutMs;
      conn = std::make_unique<Connection>(settings);
      log_.write("Attempting to establish connection");
      ok = conn->establish(log_, &why);
    } else {
      log_.write("Attempting to establish connection");
      log_.write("ERROR:  Error occurred establishing connection.  \"" + why + "\"");
    }
    if (!ok) connectError_ = why;
    // On cancel the loop ends without asking to retry; connectError_ keeps the last cause for
    // runUpdate's message.
    if (ok || cancelled_.load()) {
      connection_ = std::move(conn);
      return ok;
    }
    // Without a plug-in, or when the user declines the retry dialog, connecting gives up.
    if (!plugin_ || !plugin_->displayDialog(UPD_DIALOG_RETRY)) return false;
  }
}

bool WebUpdateApp::reconnect() {
  disconnect();
  return connect();
}

void WebUpdateApp::disconnect() { connection_.reset(); }

// ---------------------------------------------------------------------------
// Downloads

TransferContext WebUpdateApp::transferContext(std::uint64_t maxBytes) {
  TransferContext ctx;
  ctx.target = &root_;
  ctx.model = model_;
  ctx.os = os_;
  ctx.log = &log_;
  // The context calls back into this object, so it must not be used after the app is gone.
  ctx.cancelled = [this] { return checkCancelled(); };
  ctx.maxBytes = maxBytes;
  ctx.timeLimit = std::chrono::milliseconds(transferTimeoutMs_);
  ctx.lastError = &lastTransferError_;
  return ctx;
}

int WebUpdateApp::downloadVerified(const std::string& name, const std::string& directory,
                                   const std::string& checksum, const std::string& destinationName,
                                   const std::string& fileTimeText, int retries, std::uint64_t maxBytes) {
  // "ROOT" in any case means the top of the download root.
  std::string dir = equalsNoCase(directory, "ROOT") ? "" : directory;
  log_.write("Downloading file \"" + name + "\" in directory \"" + (dir.empty() ? "<root>" : dir) +
             "\" to destination name \"" + (destinationName.empty() ? name : destinationName) + "\"");
  try {
    TransferContext ctx = transferContext(maxBytes);
    std::string expected(trimSpaces(checksum));
    // `retries` extra attempts follow the first, so 2 gives up to three transfers; the cancel
    // check skips the first so one transfer is always tried.
    for (int attempt = 0; attempt <= retries; ++attempt) {
      if (attempt > 0 && cancelled_.load()) break;
      WEXFile file(dir, name, destinationName, parseU64(fileTimeText));
      auto start = std::chrono::steady_clock::now();
      bool transferred = connection_ && file.Download(*connection_, ctx);
      // Time is added for failed attempts too, so estimateSeconds counts all transfer time.
      accumulatedMs_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count());
      if (!transferred) continue;
      // An empty checksum skips verification, as for the version file, which is checked by
      // downloading it twice instead.
      if (!expected.empty()) {
        std::string got = root_.checksum(file.localParts());
        if (!checksumsMatch(got, expected)) {
          // A file that is not what the server lists is not kept where an installer could use it.
          root_.remove(file.localParts());
          lastTransferError_ = "The checksum of \"" + name + "\" did not match";
          char text[1400];
          std::snprintf(text, sizeof text,
                        "Download file %.255s failed because checksums did not match.  Expected: \"%.255s\" but "
                        "got \"%s\"",
                        name.c_str(), checksum.c_str(), got.c_str());
          log_.write(text);
          continue;
        }
      }
      return 0;
    }
    // Reached when every attempt failed or a cancel broke the loop; lastTransferError_ holds the
    // latest cause.
    return -2;
  } catch (const std::exception& e) {
    log_.write("Failed to download file " + name + " with error:  \"" + limit1024(e.what()) + "\"");
    return -1;
  }
}

bool WebUpdateApp::tryVersionFileOnce(const std::string& secondName) {
  const RelativePath first{paths_.versionFileName};
  const RelativePath second{secondName};
  // Stale copies from an earlier round are removed first so they cannot make the comparison pass.
  root_.remove(first);
  root_.remove(second);
  bool ok = false;
  // The same server file is downloaded twice, once per local name, with no retry and the default
  // size cap; the two results must match.
  if (downloadVerified(paths_.versionFileName, "", "", paths_.versionFileName, "0", 0) != 0) {
    log_.write("Attempt to download first version file failed");
  } else {
    pumpMessages(10);
    if (downloadVerified(paths_.versionFileName, "", "", secondName, "0", 0) != 0) {
      log_.write("Attempt to download second version file failed");
    } else if (!checksumsMatch(root_.checksum(first), root_.checksum(second))) {
      lastTransferError_ = "The two downloads of the version file differ";
      log_.write("Attempt to download version file failed because checksums did not match");
    } else {
      std::string text;
      root_.readText(first, kMaxVersionFileBytes, &text);
      // The content must hold "[system]" in any case to count as a version file.
      if (toLower(text).find("[system]") == std::string::npos) {
        lastTransferError_ = "The server's version file is not in a correct format";
        log_.write(
            "Attempt to download version file failed because the downloaded file was not in a correct format or "
            "corrupted");
      } else {
        ok = true;
      }
    }
  }
  // On success only the first copy stays, for runUpdate to read; the second is always removed.
  if (!ok) root_.remove(first);
  root_.remove(second);
  return ok;
}

bool WebUpdateApp::downloadVersionFile() {
  const std::string& name = paths_.versionFileName;
  size_t dot = name.rfind('.');
  // The second copy takes the name with its last extension replaced, e.g. "QNTRver.web" becomes
  // "QNTRver.tmp".
  std::string secondName = (dot == std::string::npos ? name : name.substr(0, dot)) + ".tmp";
  // Up to three rounds, with a cancel check between them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      pumpMessages(10);
      if (cancelled_.load()) return false;
    }
    if (tryVersionFileOnce(secondName)) return true;
  }
  return false;
}

bool WebUpdateApp::downloadSelectedFiles() {
  log_.write("Beginning download of selected files");
  int percent = 0;
  int consecutiveFailures = 0;
  // nextSelected_ advances only after a success, so after a reconnect the same entry is tried
  // again.
  while (nextSelected_ < selected_.size()) {
    const FileEntry& e = selected_[nextSelected_];
    reportProgress(percent, e.name, UPD_STEP_DOWNLOADING);
    // The check comes before each attempt: after four consecutive -2 results in a row (each up to
    // three transfers) the next pass stops.
    if (cancelled_.load() || consecutiveFailures > kMaxConsecutiveFailures) return false;
    int result = downloadVerified(e.name, e.directory, e.checksum, "", e.fileTime, 2, sizeLimit(e));
    if (result == -1) return false;
    if (result == -2) {
      ++consecutiveFailures;
      if (!reconnect()) return false;
      continue;
    }
    consecutiveFailures = 0;
    checkListedSize(e);
    // Progress uses the listed size, not the bytes received: 250 of 1000 listed bytes gives 25%; a
    // total of 0 shows 100%.
    bytesDone_ += parseU64(e.size);
    ++nextSelected_;
    percent = totalSize_ == 0 ? 100
                              : static_cast<int>(static_cast<double>(bytesDone_) / static_cast<double>(totalSize_) *
                                                 100.0);
  }
  reportProgress(100, "", UPD_STEP_DOWNLOADING);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

void WebUpdateApp::checkListedSize(const FileEntry& e) {
  std::string_view listed = trimBlanks(e.size);
  if (listed.empty() || listed.find_first_not_of("0123456789") != std::string_view::npos || listed.size() > 15) return;
  const std::string dir = equalsNoCase(e.directory, "ROOT") ? "" : e.directory;
  // Looks up the file under its own name, as downloadVerified stores entries with no destination
  // name.
  const std::int64_t size = root_.fileSize(WEXFile(dir, e.name, "", 0).localParts());
  // A negative size means it could not be read, and no warning is written then; a mismatch only
  // warns and never fails the update.
  if (size < 0 || static_cast<std::uint64_t>(size) == parseU64(std::string(listed))) return;
  log_.write("WARNING:  File " + e.name + " is " + std::to_string(size) + " bytes, but the version file lists " +
             std::string(listed) + " bytes");
}

// ---------------------------------------------------------------------------
// The flow

bool WebUpdateApp::errorEnd() {
  // After a cancel the failure screen and the wait are skipped; only the log line, the progress
  // end and the disconnect remain.
  if (!cancelled_.load()) {
    if (plugin_) {
      plugin_->updateProgress(0, failureMessage(), UPD_STEP_FAILURE, estimateSeconds(0));
      failureShown_ = true;
    }
    waitForUserClose();
  }
  log_.write("KVD Install:  Terminating update with error");
  if (plugin_) plugin_->terminateProgress();
  disconnect();
  // Always false, so callers can end with `return errorEnd()`.
  return false;
}

bool WebUpdateApp::fail(const std::string& cause) {
  // An earlier cause, such as one set by checkInstaller, is kept over later ones.
  if (failure_.empty()) failure_ = cause;
  return errorEnd();
}

bool WebUpdateApp::runUpdate(const std::string& language) {
  language_ = language;
  log_.write("KVD Install:  Starting KVD install");
  log_.write("Old version file path is \"" + paths_.installedVersionFile.string() + "\"");
  if (!rootProblem_.empty()) return fail(rootProblem_);
  log_.write("KVD Install:  Displaying intro dialog");
  // Declining the intro ends the run with no failure recorded and no failure screen.
  if (!plugin_ || !plugin_->displayDialog(UPD_DIALOG_INTRO)) {
    log_.write("ERROR:: Displaying intro dialog failed, terminating KVD install");
    return false;
  }
  plugin_->displayDialog(UPD_DIALOG_INTRO2);

  log_.write("KVD Install:  Initilializing access to old version file");
  CVersionInfo installed(log_);
  // No connection exists yet, so this path shows the failure itself and does not go through
  // errorEnd.
  if (!installed.Init(paths_.installedVersionFile)) {
    log_.write("ERROR:: Initilializing access to old version file failed, terminating KVD install");
    failure_ = "The installed version file \"" + paths_.installedVersionFile.string() +
               "\" could not be read (" + installed.error() + ")";
    reportProgress(0, failureMessage(), UPD_STEP_FAILURE);
    failureShown_ = true;
    waitForUserClose();
    plugin_->terminateProgress();
    return false;
  }
  setModelAndOs(installed.model(), installed.os());

  reportProgress(0, "", UPD_STEP_INITIALISING);
  log_.write("KVD Install:  Initializing installation");
  if (!connect() || cancelled_.load()) return fail("No connection to the update server: " + connectError_);

  reportProgress(0, "", UPD_STEP_VERSION_FILE);
  log_.write("KVD Install:  Downloading version file");
  // Each failed round asks the user whether to retry and reconnects before the next one.
  while (!downloadVersionFile()) {
    if (cancelled_.load() || !plugin_->displayDialog(UPD_DIALOG_RETRY) || !reconnect()) {
      return fail("The version file could not be downloaded from the update server: " + lastTransferError_);
    }
  }
  if (cancelled_.load()) return errorEnd();
  log_.write("KVD Install:  Initializing access to new version file");
  CVersionInfo fresh(log_);
  std::string freshText;
  // Parsing works on the copy kept by tryVersionFileOnce, read with the same byte limit.
  DWORD loaded = root_.readText({paths_.versionFileName}, kMaxVersionFileBytes, &freshText);
  if (!fresh.InitFromText(freshText, loaded)) {
    return fail("The server's version file could not be read (" + fresh.error() + ")");
  }
  freshText.clear();

  // The installer command is built against the download root's path; checkInstaller later rewrites
  // its program part.
  installerCommand_ = buildInstallerCommand(paths_.downloadRoot.string(), fresh.updateCmd(), language_, kModelPrefix);

  log_.write("KVD Install:  Generating file list for download");
  // When the installed version file matches the downloaded one byte for byte, no file list is
  // built.
  bool sameFile =
      checksumsMatch(fileChecksum(paths_.installedVersionFile), root_.checksum({paths_.versionFileName}));
  FileSelection selection;
  if (!sameFile) {
    selection = selectFiles(installed, fresh, paths_.versionFileName, language_, log_,
                            [this] { return checkCancelled(); });
  }
  if (cancelled_.load()) return errorEnd();
  if (sameFile || selection.files.empty()) {
    log_.write("KVD Install:  No new files for download");
    reportProgress(0, "", UPD_STEP_NO_NEW_FILES);
    waitForUserClose();
    // With nothing to download the run still returns false; once the user closes the screen
    // cancelled_ is set, so errorEnd only logs and closes.
    return errorEnd();
  }
  setSelection(std::move(selection));

  if (cancelled_.load()) return errorEnd();
  log_.write("KVD Install:  Downloading selected files");
  if (!downloadSelectedFiles()) {
    if (cancelled_.load()) return errorEnd();
    return fail("The files could not be downloaded: " + lastTransferError_);
  }
  // The installer is checked before the update counts as done, so that a
  // refused installer ends as a failure the user is shown.
  if (!cancelled_.load() && !checkInstaller()) return errorEnd();
  log_.write("KVD Install:  Terminating update with success");
  // Progress is ended and the connection dropped before the installer starts.
  plugin_->terminateProgress();
  disconnect();
  if (!cancelled_.load()) {
    log_.write("KVD Install:  Starting installer");
    return startInstaller();
  }
  // A cancel after the downloads ends the run as true without starting the installer.
  return true;
}

// ---------------------------------------------------------------------------
// The installer

bool WebUpdateApp::checkInstaller() {
  auto refuse = [this](const std::string& why) {
    log_.write("ERROR:  " + why);
    log_.write("Setup program failed to run");
    if (failure_.empty()) failure_ = "The installer was not started: " + why;
    return false;
  };
  std::vector<std::string> args = starter_.splitCommandLine(installerCommand_);
  if (args.empty()) return refuse("The installer command is empty");
  // Stops when the download root no longer sits at its path.
  if (!root_.stillAtPath()) return refuse("The download folder was moved or replaced during the update");
  // The first word of the command must resolve to a file inside the download root.
  auto program = resolveInstallerPath(args[0], paths_.downloadRoot);
  if (!program) return refuse("The installer \"" + args[0] + "\" is not a downloaded file");
  // The command names the file as it is in the download folder.
  installerCommand_ = replaceProgram(installerCommand_, program->string());
  std::string key;
  std::string why;
  // The public key comes from the settings, with an empty default; a failed read refuses the
  // installer.
  if (!readStringSetting(settings_, "InstallerPublicKey", "", &key, &why)) return refuse(why);
  // checkInstallerSignature returns an empty string when the signature holds, otherwise the cause.
  why = checkInstallerSignature(*program, key);
  if (!why.empty()) return refuse("Installer signature check failed: " + why);
  return true;
}

bool WebUpdateApp::startInstaller() {
  // The command is split and resolved again, and the root rechecked, right before the start.
  std::vector<std::string> args = starter_.splitCommandLine(installerCommand_);
  auto program = args.empty() ? std::nullopt : resolveInstallerPath(args[0], paths_.downloadRoot);
  if (!program || !root_.stillAtPath()) {
    log_.write("Setup program failed to run");
    failure_ = "The installer was not started: it is no longer in the download folder";
    return false;
  }
  std::error_code ec;
  // Adds owner and group execute bits; an error is ignored here and shows up as a failed start.
  fs::permissions(*program, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  log_.write("Starting installation program " + installerCommand_);
  DWORD error = 0;
  // The installer runs in its own folder inside the download root; `error` receives the code shown
  // in the failure.
  if (!starter_.start(*program, installerCommand_, program->parent_path(), &error)) {
    log_.write("Setup program failed to run");
    failure_ = "The installer \"" + program->string() + "\" could not be started (Win32 error " +
               std::to_string(error) + ")";
    return false;
  }
  log_.write("Setup program run successfully");
  return true;
}

}  // namespace qul::updater
