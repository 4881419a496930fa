/*
 * Connects the updater to its file source and copies single files from it into the download root.
 * establish chooses local mode for an explicit folder or HTTP through an inet session it keeps for
 * later calls; serverPath builds each file's request path; WEXFile::Download streams that path
 * through a Source into a file made by DownloadRoot under its TransferContext's size, time and
 * cancel limits, deleting the local file on failure.
 */
#include "updater/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "updater/text.h"

namespace qul::updater {

namespace fs = std::filesystem;

namespace {

// Splits "host:port" (one colon, digits after it); port 80 otherwise.
void splitServer(const std::string& server, std::string* host, WORD* port) {
  *host = server;
  *port = inet::INTERNET_DEFAULT_HTTP_PORT;
  // Only a single colon followed by 1 to 65535 splits: "srv:8080" gives host "srv" and port 8080,
  // while "srv:0", "srv:99999", "srv:" and "a:b:80" stay whole as the host on the default port.
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || server.find(':') != colon || colon + 1 == server.size()) return;
  unsigned long p = 0;
  for (size_t i = colon + 1; i < server.size(); ++i) {
    if (server[i] < '0' || server[i] > '9') return;
    p = p * 10 + static_cast<unsigned long>(server[i] - '0');
    if (p > 65535) return;
  }
  if (p == 0) return;
  *host = server.substr(0, colon);
  *port = static_cast<WORD>(p);
}

// Strips one leading backslash, so "\QNTR" becomes "QNTR" and the joined path does not start with
// a separator.
std::string withoutLeadingBackslash(const std::string& s) {
  return (!s.empty() && s.front() == '\\') ? s.substr(1) : s;
}

// Where the bytes of one transfer come from.
class Source {
 public:
  virtual ~Source() = default;
  // Bytes read, 0 at the end, -1 with `error` set.
  virtual long read(char* buffer, size_t size, std::string* error) = 0;
};

class LocalSource : public Source {
 public:
  explicit LocalSource(std::FILE* f) : f_(f) {}
  ~LocalSource() override { std::fclose(f_); }
  long read(char* buffer, size_t size, std::string* error) override {
    size_t n = std::fread(buffer, 1, size, f_);
    // fread returning 0 without the error flag is the end of the file, reported as 0.
    if (n == 0 && std::ferror(f_)) {
      *error = "The file could not be read";
      return -1;
    }
    return static_cast<long>(n);
  }

 private:
  std::FILE* f_;
};

class HttpSource : public Source {
 public:
  explicit HttpSource(std::unique_ptr<inet::HttpFile> f) : f_(std::move(f)) {}
  ~HttpSource() override { f_->close(); }
  long read(char* buffer, size_t size, std::string* error) override {
    inet::InternetError e;
    long n = f_->read(buffer, size, &e);
    if (n < 0) *error = e.message;
    return n;
  }

 private:
  std::unique_ptr<inet::HttpFile> f_;
};

// Log lines carry at most 1024 characters of a message, while `why` and `lastError` receive it
// whole.
std::string limit1024(std::string s) {
  if (s.size() > 1024) s.resize(1024);
  return s;
}

std::unique_ptr<Source> openSource(const Connection& c, const std::string& serverPath, std::string* error) {
  if (c.isLocal()) {
    // In local mode serverPath already begins with the local root, so it is opened directly as a
    // host path.
    std::FILE* f = std::fopen(serverPath.c_str(), "rb");
    if (!f) {
      *error = "The file \"" + serverPath + "\" could not be opened";
      return nullptr;
    }
    return std::make_unique<LocalSource>(f);
  }
  if (!c.http()) {
    *error = "There is no connection to the server";
    return nullptr;
  }
  inet::InternetError e;
  auto file = c.http()->openRequest("GET", serverPath,
                                    inet::INTERNET_FLAG_RELOAD | inet::INTERNET_FLAG_DONT_CACHE, &e);
  if (!file) {
    *error = e.message;
    return nullptr;
  }
  // sendRequest returns once the response headers are in; the fixed pauses
  // the request once needed around it are not kept.
  if (!file->sendRequest(&e)) {
    *error = e.message;
    return nullptr;
  }
  // An error page is not the file, whatever its checksum entry says.
  DWORD status = file->statusCode();
  // Only 2xx is accepted; a 404 or 500 fails here before any local file is created.
  if (status < 200 || status > 299) {
    *error = "The server answered with HTTP status " + std::to_string(status);
    return nullptr;
  }
  return std::make_unique<HttpSource>(std::move(file));
}

}  // namespace

std::optional<std::string> explicitLocalFolder(const std::string& serverName) {
  std::string name = serverName;
  // "file:///srv/updates", "file:/srv/updates", "file://localhost/srv/updates"
  if (name.size() > 5 && equalsNoCase(name.substr(0, 5), "file:")) {
    name = name.substr(5);
    if (name.rfind("//localhost/", 0) == 0) {
      name = name.substr(11);
    } else if (name.rfind("///", 0) == 0) {
      name = name.substr(2);
    }
    if (name.empty() || name.front() != '/' || name.rfind("//", 0) == 0) return std::nullopt;
    return name;
  }
  if (!name.empty() && name.front() == '/') return name;
  bool drive = name.size() >= 3 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
               (name[2] == '\\' || name[2] == '/');
  if (drive) return hostroot::fromWindowsPath(name).string();
  // A plain name such as "updates" or "srv:8080" gives nothing, so establish treats it as an HTTP
  // server.
  return std::nullopt;
}

// ---------------------------------------------------------------------------

Connection::Connection(UpdateSettings settings) : settings_(std::move(settings)) {}
Connection::~Connection() = default;

bool Connection::establish(UpdateLog& log, std::string* why) {
  auto fail = [&](const std::string& message) {
    log.write("ERROR:  Error occurred establishing connection.  \"" + limit1024(message) + "\"");
    if (why) *why = message;
    return false;
  };
  if (auto dir = explicitLocalFolder(settings_.serverName)) {
    log.write("Establishing local connection");
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return fail("The update folder \"" + *dir + "\" does not exist");
    local_ = true;
    localRoot_ = *dir;
    return true;
  }
  if (settings_.serverName.empty()) return fail("No update server is set (the ServerName setting is empty)");
  log.write("Establishing internet connection");
  // The session and HTTP connection are created once and kept, so a later call reuses them; a
  // failed getHttpConnection leaves http_ empty for the next call to retry.
  if (!session_) {
    inet::SessionOptions o;
    o.flags = inet::INTERNET_FLAG_DONT_CACHE;
    o.receiveTimeoutMs = settings_.receiveTimeoutMs;
    if (!settings_.proxy.empty()) {
      o.accessType = inet::INTERNET_OPEN_TYPE_PROXY;
      o.proxy = settings_.proxy;
      o.proxyBypass = settings_.proxy;
    } else {
      o.accessType = inet::INTERNET_OPEN_TYPE_PRECONFIG;
    }
    session_ = std::make_unique<inet::InternetSession>(o);
  }
  if (!http_) {
    std::string host;
    WORD port = 0;
    splitServer(settings_.serverName, &host, &port);
    inet::InternetError e;
    http_ = session_->getHttpConnection(host, port, settings_.userName, settings_.password, &e);
    if (!http_) return fail(e.message);
  }
  return true;
}

std::string Connection::serverPath(const std::string& model, const std::string& os, const std::string& directory,
                                   const std::string& sourceName) const {
  // Model "\QNTR", os "LNX", directory "drv" and name "sub\a.bin" give "QNTR/LNX/drv/sub/a.bin";
  // backslashes become slashes only after joining, and an empty directory adds no segment.
  std::string p = withoutLeadingBackslash(model) + "/" + withoutLeadingBackslash(os) + "/" +
                  (directory.empty() ? "" : directory + "/") + sourceName;
  p = replaceAll(p, "\\", "/");
  if (local_) p = localRoot_ + "/" + p;
  return p;
}

// ---------------------------------------------------------------------------

WEXFile::WEXFile(std::string directory, std::string sourceName, std::string destinationName, std::uint64_t fileTime)
    : directory_(std::move(directory)),
      sourceName_(std::move(sourceName)),
      destinationName_(destinationName.empty() ? sourceName_ : std::move(destinationName)),
      fileTime_(fileTime) {}

// The directory stays one element while the destination name (the source name when none was given)
// is split on either slash: "drv" and "sub\a.bin" give {"drv", "sub", "a.bin"}.
RelativePath WEXFile::localParts() const {
  RelativePath parts;
  if (!directory_.empty()) parts.push_back(directory_);
  for (const auto& part : split(destinationName_, "\\/")) parts.push_back(part);
  return parts;
}

bool WEXFile::Download(const Connection& connection, const TransferContext& ctx) {
  UpdateLog& log = *ctx.log;
  const DownloadRoot& root = *ctx.target;
  RelativePath parts = localParts();
  std::string local = root.pathOf(parts).string();
  UniqueFd folder = root.openParent(parts, true);
  if (!folder) {
    if (ctx.lastError) *ctx.lastError = "The folder of \"" + local + "\" could not be created";
    log.write("ERROR:  Failed to create target directory.");
    return false;
  }
  // The folder descriptor was needed only to be sure the parent exists.
  folder.reset();
  std::string serverPath = connection.serverPath(ctx.model, ctx.os, directory_, sourceName_);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // The request is opened before the local file is created; on failure failWith still asks the
  // root to remove the local path.
  auto source = openSource(connection, serverPath, &error);
  auto failWith = [&](const std::string& message) {
    root.remove(parts);
    if (ctx.lastError) *ctx.lastError = message;
    log.write("ERROR:  An error occurred while trying to download file \"" + local + "\".  The error was \"" +
              limit1024(message) + "\"");
    return false;
  };
  if (!source) return failWith(error);
  log.write("WEXFile::Download() - downloading " + serverPath + " to " + local);

  UniqueFd out = root.createFile(parts);
  if (!out) {
    if (ctx.lastError) *ctx.lastError = "The file \"" + local + "\" could not be created";
    log.write("ERROR:  Could not create local file \"" + local + "\"");
    return false;
  }
  std::vector<char> buffered;
  // Pieces collect until 61440 bytes are buffered; one piece adds at most 1023, so the buffer
  // stays below 62463 bytes within the 64 KiB reservation. After 60 pieces 61380 bytes wait; the
  // 61st makes 62403 and is flushed.
  buffered.reserve(64 * 1024);
  std::uint64_t received = 0;
  auto flush = [&] {
    size_t done = 0;
    while (done < buffered.size()) {
      // write may take less than asked, so the loop advances by what was written and retries on
      // EINTR; 0 or another error returns false.
      ssize_t n = ::write(out.get(), buffered.data() + done, buffered.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    buffered.clear();
    return true;
  };
  char piece[1023];
  for (;;) {
    long n = source->read(piece, sizeof piece, &error);
    if (n < 0) {
      out.reset();
      source.reset();
      return failWith(error);
    }
    if (n == 0) break;
    received += static_cast<std::uint64_t>(n);
    // Checked before buffering, so no byte past maxBytes is written.
    if (received > ctx.maxBytes) {
      out.reset();
      source.reset();
      return failWith("The file is larger than the " + std::to_string(ctx.maxBytes) + " bytes it may have");
    }
    // Checked only after each read returns, so a blocking read is not cut short by this limit.
    if (std::chrono::steady_clock::now() - start > ctx.timeLimit) {
      out.reset();
      source.reset();
      return failWith("The transfer took longer than its limit of " + std::to_string(ctx.timeLimit.count()) + " ms");
    }
    buffered.insert(buffered.end(), piece, piece + n);
    bool written = buffered.size() < 60 * 1024 || flush();
    // A cancel takes the same path as a failed write and reports the write-error messages.
    if (!written || (ctx.cancelled && ctx.cancelled())) {
      source.reset();
      out.reset();
      root.remove(parts);
      if (ctx.lastError) *ctx.lastError = "The file \"" + local + "\" could not be written";
      log.write("ERROR:  Error writing file \"" + local + "\"");
      return false;
    }
  }
  source.reset();
  // The final flush writes the rest below the threshold, after the source is released.
  if (!flush()) {
    out.reset();
    root.remove(parts);
    if (ctx.lastError) *ctx.lastError = "The file \"" + local + "\" could not be written";
    log.write("ERROR:  Error writing file \"" + local + "\"");
    return false;
  }
  // Set on the still-open descriptor; failing only warns and the download still succeeds.
  if (fileTime_ != 0 && !setFileTime(out.get(), fileTime_)) {
    log.write("WARNING:  Could not set the file time of \"" + local + "\"");
  }
  out.reset();
  return true;
}

bool setFileTime(int fd, std::uint64_t fileTime) {
  // FILETIME counts 100 ns steps from 1601-01-01; Unix time starts 11644473600 s later.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  // Times before 1970 return false. Example: kUnixEpoch + 15 gives 0 s and 1500 ns.
  if (fileTime < kUnixEpoch) return false;
  std::uint64_t since = fileTime - kUnixEpoch;
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(since / 10000000u);
  times[0].tv_nsec = static_cast<long>((since % 10000000u) * 100u);
  times[1] = times[0];
  return ::futimens(fd, times) == 0;
}

}  // namespace qul::updater
