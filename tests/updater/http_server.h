// The loopback update server of the tests and the benchmark: runs
// update_server.py as a child on a free port of 127.0.0.1 and ends it again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace updater_testing {

class HttpServer {
 public:
  // Serves `root`; `options` are the script's options ("--auth", "u:p", ...).
  // Throws std::runtime_error when the server does not come up within 30 s.
  explicit HttpServer(const std::filesystem::path& root, std::vector<std::string> options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form the updater's server name setting takes.
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>/" + path.
  std::string url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path portFile_;
};

}  // namespace updater_testing
