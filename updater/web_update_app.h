// The driver web updater's application: the update flow, the downloads with
// their bookkeeping, the plug-in's callback and the installer start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "updater/command_line.h"
#include "updater/connection.h"
#include "updater/installer.h"
#include "updater/upd_plugin.h"
#include "updater/update_log.h"
#include "updater/update_settings.h"
#include "updater/version_info.h"

namespace qul::updater {

constexpr const char* kModelPrefix = "QNTR";

// The files and folders of one run.
struct UpdaterPaths {
  std::string versionFileName;                  // "QNTRver.web"
  std::filesystem::path installedVersionFile;
  std::filesystem::path downloadRoot;           // <temp>/QNTR~tmp
  std::filesystem::path logFile;                // <temp>/QNTRweb.log
};

// The paths for a temporary directory and the folder of the installed version file.
UpdaterPaths makeUpdaterPaths(const std::filesystem::path& tempDir, const std::filesystem::path& versionFileDir);

class WebUpdateApp : public PluginCallbackTarget {
 public:
  WebUpdateApp(UpdaterPaths paths, SettingsStore& settings, ProgramStarter& starter);
  ~WebUpdateApp() override;

  // Start-up: creates the temporary folder when missing, opens the log, and
  // opens and empties the download root (refused when it is a link or not
  // the user's; the update then fails with that cause).
  void startUp();
  // Reads the command line and runs the update when it asks for one, with
  // `plugin` for every dialog. The process exit code: 1 after a successful
  // update, 0 otherwise.
  int run(const std::vector<std::string>& args, UpdPlugin& plugin);
  void shutDown();

  // The plug-in's callback: 1 = proxy entered, 2 = cancelled or closed.
  void onPluginCallback(int code, const UPDPROXYINFO* info) override;

  // The steps, public for the tests.
  bool runUpdate(const std::string& language);
  bool connect();
  bool reconnect();
  void disconnect();
  // 0: done; -2: every attempt failed; -1: an unexpected error. A transfer
  // stops once more than `maxBytes` arrive.
  int downloadVerified(const std::string& name, const std::string& directory, const std::string& checksum,
                       const std::string& destinationName, const std::string& fileTimeText, int retries,
                       std::uint64_t maxBytes = kMaxVersionFileBytes);
  bool downloadVersionFile();
  bool downloadSelectedFiles();
  // Checks the installer (a downloaded file, signed by the configured key);
  // false with the cause recorded as the failure.
  bool checkInstaller();
  bool startInstaller();

  void setPlugin(UpdPlugin* plugin) { plugin_ = plugin; }
  void setModelAndOs(std::string model, std::string os);
  void setSelection(FileSelection selection);
  void setInstallerCommand(std::string command) { installerCommand_ = std::move(command); }
  bool cancelled() const { return cancelled_.load(); }
  UpdateLog& log() { return log_; }
  const UpdaterPaths& paths() const { return paths_; }
  const Connection* connection() const { return connection_.get(); }
  const DownloadRoot& downloadRoot() const { return root_; }
  // Why the update failed, for the person running it (empty when it did not
  // fail or the user cancelled); `failureShown` tells whether the UI plug-in
  // got it with its failure screen.
  const std::string& failure() const { return failure_; }
  bool failureShown() const { return failureShown_; }
  // Whether the last run's command line asked for an update with a language.
  bool commandLineRunnable() const { return commandLineRunnable_; }
  // The failure with where the log is (or why there is none).
  std::string failureMessage() const;
  std::uint64_t accumulatedMs() const { return accumulatedMs_; }
  // The estimate handed to the plug-in with each progress report.
  int estimateSeconds(int percent) const;

 private:
  void emptyDownloadRoot();
  void pumpMessages(int passes);
  bool checkCancelled();
  void reportProgress(int percent, const std::string& text, int step);
  void waitForUserClose();
  bool errorEnd();
  // Records `cause` (the first one of the run counts) and takes the error end.
  bool fail(const std::string& cause);
  bool tryVersionFileOnce(const std::string& secondName);
  // Logs a warning when a downloaded file's size is not the size its entry lists.
  void checkListedSize(const FileEntry& entry);
  TransferContext transferContext(std::uint64_t maxBytes);

  UpdaterPaths paths_;
  SettingsStore& settings_;
  ProgramStarter& starter_;
  UpdateLog log_;
  std::string logProblem_;    // why the log could not be opened
  DownloadRoot root_;
  std::string rootProblem_;   // why the download root is refused
  std::string failure_;
  bool failureShown_ = false;
  bool commandLineRunnable_ = false;
  std::string lastTransferError_;
  std::string connectError_;
  DWORD transferTimeoutMs_ = kDefaultTransferTimeoutMs;
  UpdPlugin* plugin_ = nullptr;
  std::unique_ptr<Connection> connection_;
  std::string model_;
  std::string os_;
  std::string language_;
  std::string installerCommand_;
  // Download bookkeeping.
  std::uint64_t accumulatedMs_ = 0;
  std::uint64_t totalSize_ = 0;
  std::uint64_t bytesDone_ = 0;
  std::vector<FileEntry> selected_;
  size_t nextSelected_ = 0;   // the first entry not yet downloaded
  std::atomic<bool> cancelled_{false};
};

}  // namespace qul::updater
