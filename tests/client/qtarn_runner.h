// Runs the qtarn program as a person or a script runs it: arguments in, exit
// code and both outputs read through pipes; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace qul::clienttest {

// A qtarn process with its output read through pipes; every wait is bounded.
class Qtarn {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Qtarn(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string program = (testing_support::binDir() / "qtarn").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Qtarn() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  // Reads until standard error holds `text`; false after `timeoutMs`.
  bool waitForError(const std::string& text, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (err_text_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !pump(50)) return err_text_.find(text) != std::string::npos;
    }
    return true;
  }
  // Reads until standard output holds `text`; false after `timeoutMs`.
  bool waitForOutput(const std::string& text, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_text_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !pump(50)) return out_text_.find(text) != std::string::npos;
    }
    return true;
  }
  // Ctrl-C, as a person ends `watch`.
  void interrupt() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGINT);
  }
  // Waits for the end; the exit code, or -1 when it did not end in time.
  // The pipes may stay open after qtarn ended (a server it started inherits
  // them), so the end is the process's, and the output is what came by then.
  int finish(int timeoutMs = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        while (pump(0, true)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pump(50);
    }
    return -1;
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Reads what is there; false when both pipes are closed (or, with
  // `untilEmpty`, when nothing more is waiting).
  bool pump(int ms, bool untilEmpty = false) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return false;
    if (::poll(fds.data(), fds.size(), ms) <= 0) return !untilEmpty;
    for (pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& text = p.fd == out_ ? out_text_ : err_text_;
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == out_ ? out_ : err_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool ended_ = false;
  std::string out_text_, err_text_;
};

struct Outcome {
  int code;
  std::string out, err;
};
inline Outcome qtarn(const std::vector<std::string>& args) {
  Qtarn q(args);
  int code = q.finish();
  return {code, q.out(), q.err()};
}

}  // namespace qul::clienttest
