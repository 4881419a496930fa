/*
 * Runs the update server script under python3 as a child process that serves a given root, and
 * learns its port from a file the script writes into a fresh temporary directory. The constructor
 * polls for that file and fails early if the child exits; the destructor stops and reaps the child
 * and removes the directory.
 */
#include "tests/updater/http_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace updater_testing {

namespace fs = std::filesystem;

namespace {
fs::path scriptPath() { return fs::path(QUL_UPDATE_SERVER_SCRIPT); }
}  // namespace

HttpServer::HttpServer(const fs::path& root, std::vector<std::string> options) {
  // mkdtemp rewrites the six X characters in place, so tmpl must be a writable array; afterwards
  // it holds the new directory's name.
  char tmpl[] = "/tmp/qulhttp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  portFile_ = fs::path(tmpl) / "port";
  std::vector<std::string> args = {"python3", scriptPath().string(), "--root", root.string(),
                                   "--port-file", portFile_.string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers into args, which stays unchanged and alive until the
  // spawn call has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start python3");
  }
  // Wait for the port file the server writes once it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(portFile_)) {
    int status = 0;
    // With WNOHANG this returns pid_ only once the child has exited, which also reaps it. Setting
    // pid_ to -1 keeps later code from signalling that process id.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the update server ended at start-up");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the update server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream(portFile_) >> port_;
}

HttpServer::~HttpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the directory is already gone.
  fs::remove_all(portFile_.parent_path(), ec);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace updater_testing
