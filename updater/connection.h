// The connection to the update server (HTTP, or a directory in local mode)
// and the transfer of one file (WEXFile).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/inet/inet.h"
#include "updater/download_root.h"
#include "updater/update_log.h"
#include "updater/update_settings.h"

namespace qul::updater {

class Connection {
 public:
  explicit Connection(UpdateSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Local mode when the server name is an explicit folder: an absolute host
  // path, a Windows path with a drive letter (looked for in the host root) or
  // a "file:" URL of an absolute path; such a folder must exist. Any other
  // name is an HTTP server, even when a folder of that name happens to be in
  // the current directory. False with the failure logged; `why` (may be
  // null) gets its cause.
  bool establish(UpdateLog& log, std::string* why = nullptr);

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

// The folder a server name names for local mode, when it is an explicit
// one (see Connection::establish); nothing for a host name.
std::optional<std::string> explicitLocalFolder(const std::string& serverName);

// A version file is small; this many bytes is the most any download of one may take.
constexpr std::uint64_t kMaxVersionFileBytes = 16u << 20;
// What a listed file may exceed its listed size by before its transfer is
// stopped (it then fails its checksum check rather than filling the disk).
constexpr std::uint64_t kListedSizeMargin = 64u << 10;
// The limit of a file whose size is not listed as a number.
constexpr std::uint64_t kUnlistedSizeLimit = kMaxVersionFileBytes;

// What one transfer needs besides the connection.
struct TransferContext {
  const DownloadRoot* target = nullptr;   // the download root
  std::string model;
  std::string os;
  UpdateLog* log = nullptr;
  std::function<bool()> cancelled;    // asked between pieces
  // The transfer stops and fails once more bytes than this arrive, or when
  // it has taken longer than `timeLimit` in all.
  std::uint64_t maxBytes = kMaxVersionFileBytes;
  std::chrono::milliseconds timeLimit{kDefaultTransferTimeoutMs};
  std::string* lastError = nullptr;   // when set: why the transfer failed
};

// One file to transfer from the server into the download root.
class WEXFile {
 public:
  WEXFile(std::string directory, std::string sourceName, std::string destinationName, std::uint64_t fileTime);

  // Copies the file piece by piece; on any failure or a cancel the local file
  // is deleted. True when the whole file arrived with a success status.
  bool Download(const Connection& connection, const TransferContext& context);

  // Where the file goes below the download root.
  RelativePath localParts() const;

 private:
  std::string directory_;
  std::string sourceName_;
  std::string destinationName_;
  std::uint64_t fileTime_;
};

// Sets a FILETIME (100 ns steps since 1601) as the open file's modification time.
bool setFileTime(int fd, std::uint64_t fileTime);

}  // namespace qul::updater
