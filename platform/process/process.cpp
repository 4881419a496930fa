// Child processes: started with posix_spawn (no shell), watched through a
// pidfd, so a wait with a time-out is one poll and nothing else in the process
// (signal handlers, other children) is disturbed.
#include "platform/process/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/paths.h"
#include "platform/hostroot/hostroot.h"
#include "platform/sync/kernel_object.h"

extern char** environ;

namespace qul {

namespace fs = std::filesystem;

namespace {

bool endsWithExe(const std::string& name) {
  return name.size() > 4 && ascii::equalsNoCase(std::string_view(name).substr(name.size() - 4), ".exe");
}

bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The names a program may have on disk: as given, and without ".exe".
std::vector<std::string> candidateNames(const std::string& name) {
  std::vector<std::string> names{name};
  if (endsWithExe(name)) names.push_back(name.substr(0, name.size() - 4));
  return names;
}

// A program in `dir` whose name matches one of `names` without regard to case
// (an exact spelling first).
bool findInDirectory(const fs::path& dir, const std::vector<std::string>& names, fs::path* found) {
  return paths::findNoCase(dir, names, isExecutableFile, found);
}

bool hasDirectory(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

// Resolves the program of a command line as CreateProcess documents it.
DWORD resolveProgram(const std::string& program, fs::path* found) {
  if (program.empty()) return ERROR_INVALID_PARAMETER;
  const std::vector<std::string> names = candidateNames(program);
  if (hasDirectory(program)) {
    for (const std::string& n : names) {
      fs::path p = hostroot::fromWindowsPath(n);
      if (isExecutableFile(p)) {
        *found = p;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  if (findInDirectory(hostroot::systemDir(), names, found)) return ERROR_SUCCESS;
  if (fs::path own = paths::executableDirectory(); !own.empty() && findInDirectory(own, names, found)) {
    return ERROR_SUCCESS;
  }
  // PATH directories are large: only the given and the lower-case spellings.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      for (const std::string& n : names) {
        for (const std::string& spelling : {n, ascii::lower(n)}) {
          if (isExecutableFile(dir / spelling)) {
            *found = dir / spelling;
            return ERROR_SUCCESS;
          }
        }
      }
    }
    start = end + 1;
  }
  return ERROR_FILE_NOT_FOUND;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The host keeps only the low 8 bits of an exit status, while the programs
// report 32-bit codes (258 for a time-out, 3006 from the spooler). A child that
// runs on this platform writes its whole code into a file its parent made for
// it (named by kExitCodeVariable) just before it ends; the parent takes it when
// its low 8 bits agree with the status the host reports.
constexpr const char* kExitCodeVariable = "QUL_EXIT_CODE_FILE";

std::string makeExitCodeFile() {
  const fs::path dir = hostroot::runDir() / "exitcodes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string name = (dir / "XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  return name;
}

DWORD fullExitCode(const std::string& file, DWORD hostStatus) {
  if (file.empty()) return hostStatus;
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return hostStatus;
  unsigned long code = 0;
  const bool read = std::fscanf(f, "%lu", &code) == 1;
  std::fclose(f);
  if (!read || code > 0xFFFFFFFFul || (code & 0xFFu) != hostStatus) return hostStatus;
  return static_cast<DWORD>(code);
}

// The environment of a child: ours, with its own exit-code file.
std::vector<std::string> childEnvironment(const std::string& exitCodeFile) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kExitCodeVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
  }
  if (!exitCodeFile.empty()) env.push_back(prefix + exitCodeFile);
  return env;
}

// A started child. Reaped once, by whichever call first sees it ended.
}  // namespace

// Named (not file-local) so that a copy of this code in a shared library
// recognises the objects of another copy in the same process.
namespace process_detail {

class ProcessObject : public Waitable {
 public:
  static constexpr std::uint32_t kTypeTag = 0x50524F43;   // "PROC"
  ProcessObject(pid_t pid, int pidfd, std::string exitCodeFile)
      : pid_(pid), pidfd_(pidfd), exitCodeFile_(std::move(exitCodeFile)) {}
  std::uint32_t typeTag() const override { return kTypeTag; }
  // With the last handle closed nobody asks for the exit code any more. A child
  // still running is left to end on its own; a detached thread that lives
  // exactly as long as the child collects it then, so that a long-running
  // program that starts and forgets children does not gather zombies.
  ~ProcessObject() override {
    if (!reap()) {
      const pid_t pid = pid_;
      std::thread([pid] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
      }).detach();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!exitCodeFile_.empty()) ::unlink(exitCodeFile_.c_str());
  }

  DWORD wait(DWORD timeoutMs) override {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
      if (reap()) return WAIT_OBJECT_0;
      int slice = -1;
      if (timeoutMs != INFINITE) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return WAIT_TIMEOUT;
        slice = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, slice) < 0 && errno != EINTR) {
        SetLastError(win32FromErrno(errno));
        return WAIT_FAILED;
      }
    }
  }

  DWORD exitCode() {
    std::lock_guard<std::mutex> guard(lock_);
    return reapLocked() ? exitCode_ : STILL_ACTIVE;
  }

  BOOL terminate(DWORD code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reapLocked()) {
      SetLastError(ERROR_ACCESS_DENIED);   // as for a process that has already ended
      return FALSE_;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
      SetLastError(win32FromErrno(errno));
      return FALSE_;
    }
    terminatedWith_ = code;
    terminated_ = true;
    return TRUE_;
  }

  pid_t pid() const { return pid_; }

 private:
  bool reap() {
    std::lock_guard<std::mutex> guard(lock_);
    return reapLocked();
  }

  bool reapLocked() {
    if (reaped_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
      if (errno != ECHILD) return false;
      // Reaped by someone else (SIGCHLD ignored, or a waitpid(-1) elsewhere):
      // it has ended, but its exit status is lost.
      reaped_ = true;
      exitCode_ = kExitStatusLost;
      return true;
    }
    if (info.si_pid == 0) return false;
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
      exitCode_ = fullExitCode(exitCodeFile_, static_cast<DWORD>(info.si_status));
    } else {
      exitCode_ = terminated_ && info.si_status == SIGKILL ? terminatedWith_ : 128u + info.si_status;
    }
    return true;
  }

  static constexpr DWORD kExitStatusLost = 0xFFFFFFFF;
  const pid_t pid_;
  const int pidfd_;
  const std::string exitCodeFile_;   // where a child on this platform leaves its whole exit code
  std::mutex lock_;       // guards the fields below
  bool reaped_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  bool terminated_ = false;
  DWORD terminatedWith_ = 0;
};

}  // namespace process_detail

using process_detail::ProcessObject;

namespace {

DWORD spawn(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            DWORD flags, const char* directory, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short attrFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (flags & DETACHED_PROCESS) {
    attrFlags |= POSIX_SPAWN_SETSID;
  } else if (flags & CREATE_NEW_PROCESS_GROUP) {
    attrFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, attrFlags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::string dir;
  if (directory && *directory) {
    dir = hostroot::fromWindowsPath(directory).string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? ERROR_SUCCESS : win32FromErrno(rc);
}

}  // namespace

BOOL CreateProcess(const char* applicationName, const std::string& commandLine, DWORD creationFlags,
                   const char* currentDirectory, const STARTUPINFO* /*startup*/, PROCESS_INFORMATION* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  *info = PROCESS_INFORMATION{};
  std::vector<std::string> args = CommandLineToArgv(commandLine);
  const std::string program = applicationName && *applicationName ? applicationName : args.empty() ? "" : args[0];
  if (args.empty()) args.push_back(program);
  fs::path path;
  if (DWORD code = resolveProgram(program, &path)) {
    SetLastError(code);
    return FALSE_;
  }
  if (currentDirectory && *currentDirectory && !fs::is_directory(hostroot::fromWindowsPath(currentDirectory))) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE_;
  }
  pid_t pid = 0;
  std::string exitCodeFile = makeExitCodeFile();
  if (DWORD code = spawn(path, args, childEnvironment(exitCodeFile), creationFlags, currentDirectory, &pid)) {
    if (!exitCodeFile.empty()) ::unlink(exitCodeFile.c_str());
    SetLastError(code);
    return FALSE_;
  }
  const int pidfd = pidfdOpen(pid);   // the child is not reaped yet, so the pid is still its own
  if (pidfd < 0) {
    const DWORD code = win32FromErrno(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!exitCodeFile.empty()) ::unlink(exitCodeFile.c_str());
    SetLastError(code);
    return FALSE_;
  }
  info->hProcess = makeHandle(std::make_shared<ProcessObject>(pid, pidfd, std::move(exitCodeFile)));
  info->hThread = DuplicateHandle(info->hProcess);
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE_;
}

int reportExitCode(DWORD exitCode) {
  if (const char* file = std::getenv(kExitCodeVariable); file && *file) {
    if (FILE* f = std::fopen(file, "w")) {
      std::fprintf(f, "%lu\n", static_cast<unsigned long>(exitCode));
      std::fclose(f);
    }
  }
  return static_cast<int>(exitCode & 0xFFu);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  std::shared_ptr<ProcessObject> p = objectAs<ProcessObject>(process);
  if (!p || exitCode == nullptr) {
    SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  *exitCode = p->exitCode();
  return TRUE_;
}

BOOL TerminateProcess(HANDLE process, DWORD exitCode) {
  std::shared_ptr<ProcessObject> p = objectAs<ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE_;
  }
  return p->terminate(exitCode);
}

}  // namespace qul
