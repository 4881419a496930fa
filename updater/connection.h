// The connection to the update server (HTTP, or a directory in local mode)
// and the transfer of one file (WEXFile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/inet/inet.h"
#include "updater/update_log.h"
#include "updater/update_settings.h"

namespace qul::updater {

class Connection {
 public:
  explicit Connection(UpdateSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Local mode when the server name is an existing path (a Windows path with
  // a drive letter is looked for in the host root); otherwise the
  // internet session and the HTTP connection. False with the failure logged.
  bool establish(UpdateLog& log);

  bool isLocal() const { return local_; }
  const UpdateSettings& settings() const { return settings_; }
  const inet::InternetSession* session() const { return session_.get(); }
  inet::HttpConnection* http() const { return http_.get(); }

  // The server path of a file: MODEL/OS/[directory/]name, with the server
  // directory in front in local mode.
  std::string serverPath(const std::string& model, const std::string& os, const std::string& directory,
                         const std::string& sourceName) const;

 private:
  UpdateSettings settings_;
  bool local_ = false;
  std::string localRoot_;   // the server's folder in local mode
  std::unique_ptr<inet::InternetSession> session_;
  std::unique_ptr<inet::HttpConnection> http_;
};

// What one transfer needs besides the connection.
struct TransferContext {
  std::filesystem::path targetRoot;   // the download root
  std::string model;
  std::string os;
  UpdateLog* log = nullptr;
  std::function<bool()> cancelled;    // asked between pieces
};

// One file to transfer from the server into the download root.
class WEXFile {
 public:
  WEXFile(std::string directory, std::string sourceName, std::string destinationName, std::uint64_t fileTime);

  // Copies the file piece by piece; on any failure or a cancel the local file
  // is deleted. True when the whole file arrived.
  bool Download(const Connection& connection, const TransferContext& context);

  std::filesystem::path localPath(const std::filesystem::path& targetRoot) const;

 private:
  std::string directory_;
  std::string sourceName_;
  std::string destinationName_;
  std::uint64_t fileTime_;
};

// Sets a FILETIME (100 ns steps since 1601) as the file's modification time.
bool setFileTime(const std::filesystem::path& path, std::uint64_t fileTime);

}  // namespace qul::updater
