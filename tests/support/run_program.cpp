/*
 * Starts a program directly through posix_spawn, with its three standard streams redirected to
 * files in a fresh scratch folder. It then waits with a time limit and reads the captured output
 * back. ScratchDir owns that folder for one runProgram call and deletes it on return, so the
 * output is read before then. waitBounded reaps the child and folds its end into a single status
 * number, killing it first when the limit passes.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/files.h"

// The current process's environment, handed to the child unchanged.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A private folder for one run's captured output, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "qulrun-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer holds the created
    // folder's name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Waits for the child at most `limit`; kills it when the time is up.
int waitBounded(pid_t pid, std::chrono::seconds limit) {
  // When pidfd_open fails (-1), ended stays true and waitpid below waits with no limit at all.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    } while (rc < 0 && errno == EINTR);
    ended = rc == 1;
    ::close(pidfd);
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the limit reports -1, not 128 + 9.
  if (!ended) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child ended by signal 11 gives 128 + 11 = 139.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
  ScratchDir scratch;
  const fs::path in = scratch.path() / "stdin", out = scratch.path() / "stdout", err = scratch.path() / "stderr";
  // The input is written to a file first, and the child's standard input is opened from that file.
  if (options.input) std::ofstream(in, std::ios::binary) << *options.input;

  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which stay alive and unchanged until posix_spawn has
  // returned.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.input ? in.c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  ProgramRun run;
  if (rc != 0) {
    // posix_spawn returns its error number rather than setting errno, and status stays -1.
    run.err = "cannot start " + program.string() + ": " + std::to_string(rc);
    return run;
  }
  run.status = waitBounded(pid, options.limit);
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

}  // namespace testing_support
