// Runs the qspool program as a person runs it: arguments in, exit code,
// standard output and standard error out.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace qspooltest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// One running qspool; its output goes to files named after `tag` in the host
// root's temporary folder. A run not waited for is killed.
class SpoolRun {
 public:
  SpoolRun(const std::vector<std::string>& args, const std::string& tag) {
    const fs::path dir = qul::hostroot::tempDir();
    out_ = dir / ("qspool-" + tag + ".out");
    err_ = dir / ("qspool-" + tag + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = (testing_support::binDir() / "qspool").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  SpoolRun(const SpoolRun&) = delete;
  SpoolRun& operator=(const SpoolRun&) = delete;
  ~SpoolRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Result wait() {
    Result r;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    r.out = readFile(out_);
    r.err = readFile(err_);
    return r;
  }
  void signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

inline Result qspool(const std::vector<std::string>& args) { return SpoolRun(args, "one").wait(); }

}  // namespace qspooltest
