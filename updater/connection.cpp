#include "updater/connection.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/hostroot/hostroot.h"
#include "updater/text.h"

namespace qul::updater {

namespace fs = std::filesystem;

namespace {

// Splits "host:port" (one colon, digits after it); port 80 otherwise.
void splitServer(const std::string& server, std::string* host, WORD* port) {
  *host = server;
  *port = inet::INTERNET_DEFAULT_HTTP_PORT;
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

// The folder a server name names, when it names an existing one: a host
// path, or a Windows path with a drive letter mapped into the host root.
std::optional<std::string> localDirectory(const std::string& serverName) {
  if (serverName.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::exists(serverName, ec)) return serverName;
  bool drive = serverName.size() >= 3 && serverName[1] == ':' && (serverName[2] == '\\' || serverName[2] == '/');
  if (!drive) return std::nullopt;
  fs::path mapped = hostroot::fromWindowsPath(serverName);
  if (fs::exists(mapped, ec)) return mapped.string();
  return std::nullopt;
}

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

std::string limit1024(std::string s) {
  if (s.size() > 1024) s.resize(1024);
  return s;
}

std::unique_ptr<Source> openSource(const Connection& c, const std::string& serverPath, std::string* error) {
  if (c.isLocal()) {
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
  return std::make_unique<HttpSource>(std::move(file));
}

}  // namespace

// ---------------------------------------------------------------------------

Connection::Connection(UpdateSettings settings) : settings_(std::move(settings)) {}
Connection::~Connection() = default;

bool Connection::establish(UpdateLog& log) {
  if (auto dir = localDirectory(settings_.serverName)) {
    log.write("Establishing local connection");
    local_ = true;
    localRoot_ = *dir;
    return true;
  }
  log.write("Establishing internet connection");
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
    if (!http_) {
      log.write("ERROR:  Error occurred establishing connection.  \"" + limit1024(e.message) + "\"");
      return false;
    }
  }
  return true;
}

std::string Connection::serverPath(const std::string& model, const std::string& os, const std::string& directory,
                                   const std::string& sourceName) const {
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

fs::path WEXFile::localPath(const fs::path& targetRoot) const {
  fs::path p = targetRoot;
  if (!directory_.empty()) p /= directory_;
  for (const auto& part : split(destinationName_, "\\/")) p /= part;
  return p;
}

bool WEXFile::Download(const Connection& connection, const TransferContext& ctx) {
  UpdateLog& log = *ctx.log;
  fs::path local = localPath(ctx.targetRoot);
  std::error_code ec;
  fs::create_directories(local.parent_path(), ec);
  if (ec || !fs::is_directory(local.parent_path())) {
    log.write("ERROR:  Failed to create target directory.");
    return false;
  }
  std::string serverPath = connection.serverPath(ctx.model, ctx.os, directory_, sourceName_);
  std::string error;
  auto source = openSource(connection, serverPath, &error);
  auto failWith = [&](const std::string& message) {
    fs::remove(local, ec);
    log.write("ERROR:  An error occurred while trying to download file \"" + local.string() +
              "\".  The error was \"" + limit1024(message) + "\"");
    return false;
  };
  if (!source) return failWith(error);
  log.write("WEXFile::Download() - downloading " + serverPath + " to " + local.string());

  std::FILE* out = std::fopen(local.c_str(), "wb");
  if (!out) {
    log.write("ERROR:  Could not create local file \"" + local.string() + "\"");
    return false;
  }
  std::vector<char> outBuffer(64 * 1024);
  std::setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
  char piece[1023];
  for (;;) {
    long n = source->read(piece, sizeof piece, &error);
    if (n < 0) {
      std::fclose(out);
      source.reset();
      return failWith(error);
    }
    if (n == 0) break;
    bool written = std::fwrite(piece, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    if (!written || (ctx.cancelled && ctx.cancelled())) {
      source.reset();
      std::fclose(out);
      fs::remove(local, ec);
      log.write("ERROR:  Error writing file \"" + local.string() + "\"");
      return false;
    }
  }
  source.reset();
  if (std::fclose(out) != 0) {
    fs::remove(local, ec);
    log.write("ERROR:  Error writing file \"" + local.string() + "\"");
    return false;
  }
  if (fileTime_ != 0 && !setFileTime(local, fileTime_)) {
    log.write("WARNING:  Could not set the file time of \"" + local.string() + "\"");
  }
  return true;
}

bool setFileTime(const fs::path& path, std::uint64_t fileTime) {
  // FILETIME counts 100 ns steps from 1601-01-01; Unix time starts 11644473600 s later.
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
  constexpr std::uint64_t kLastNanosecondTick = 92233720368547758ull;   // int64 nanoseconds
  if (fileTime < kUnixEpoch || fileTime - kUnixEpoch > kLastNanosecondTick) return false;
  auto sinceUnix = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(fileTime - kUnixEpoch));
  auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix));
  std::error_code ec;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ec);
  return !ec;
}

}  // namespace qul::updater
