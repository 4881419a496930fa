// The client side of local-server activation.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/com/internal.h"
#include "platform/com/lookup.h"
#include "platform/com/runtime.h"
#include "platform/hostroot/hostroot.h"

namespace qul {

namespace {

using Clock = std::chrono::steady_clock;

int tryConnect(REFCLSID clsid) {
  std::string path = com::socketPath(clsid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Held by the one client that starts a server for a class, so that clients
// arriving together start one server, not several.
class StartLock {
 public:
  StartLock(REFCLSID clsid, Clock::time_point deadline) {
    fd_ = ::open(com::lockPath(clsid, ".start").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || Clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when no process serves the class (its lifetime lock is free).
bool noServerRunning(REFCLSID clsid) {
  int fd = ::open(com::lockPath(clsid, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The program and arguments of a LocalServer32 command line: a quoted
// program, or the whole text when it names an existing file, or the text up
// to the first blank; then "-Embedding".
std::vector<std::string> serverArgv(const std::string& command) {
  std::vector<std::string> argv;
  std::string rest;
  if (!command.empty() && command[0] == '"') {
    auto close = command.find('"', 1);
    argv.push_back(command.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    if (close != std::string::npos) rest = command.substr(close + 1);
  } else if (::access(command.c_str(), F_OK) == 0) {
    argv.push_back(command);
  } else {
    auto blank = command.find(' ');
    argv.push_back(command.substr(0, blank));
    if (blank != std::string::npos) rest = command.substr(blank + 1);
  }
  std::size_t pos = 0;
  while (pos < rest.size()) {
    auto start = rest.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    auto end = rest.find(' ', start);
    argv.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? rest.size() : end;
  }
  if (argv[0].find('\\') != std::string::npos) argv[0] = hostroot::fromWindowsPath(argv[0]).string();
  argv.push_back("-Embedding");
  return argv;
}

// Where a started server's standard output and error go: "server-output.log"
// in the host root's run folder (its sanitizer or crash reports end up there),
// or /dev/null when that folder cannot be made. -1 when neither opens.
int openServerOutput() {
  std::filesystem::path dir;
  if (!hostroot::ensureRunDir("", &dir)) {
    const std::string file = (dir / "server-output.log").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Starts the server detached from this process (its own session, not our
// child), so that it outlives the client and is never left as our zombie.
// Its process id goes to *server; false when it cannot be started.
bool spawnServer(const std::string& command, pid_t* server) {
  std::vector<std::string> args = serverArgv(command);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  const int output = openServerOutput();
  // Worked out before the fork: between fork and exec only async-signal-safe
  // calls may be made.
  const long openMax = std::clamp(::sysconf(_SC_OPEN_MAX), 256L, 65536L);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (output >= 0) ::close(output);
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // Our id first, then (only when exec fails) its errno.
      pid_t self = ::getpid();
      ssize_t w = ::write(pipeFds[1], &self, sizeof self);
      (void)w;
      // None of the client's descriptors goes to the server. Kernels before
      // 5.11 lack the flag (and before 5.9 the call): then one by one.
      if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (long fd = 3; fd < openMax; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      }
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      // Not the client's output: a client whose output is a pipe (a shell's
      // $(...), cupsd reading a backend) would otherwise wait for the server.
      if (output >= 0) {
        ::dup2(output, 1);
        ::dup2(output, 2);
      }
      ::execv(argv[0], argv.data());
      int err = errno;
      w = ::write(pipeFds[1], &err, sizeof err);
      (void)w;
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(pipeFds[1]);
  if (output >= 0) ::close(output);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto readAll = [&](void* to, std::size_t size) {
    ssize_t n;
    do {
      n = ::read(pipeFds[0], to, size);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  *server = -1;
  if (readAll(server, sizeof *server) != static_cast<ssize_t>(sizeof *server)) *server = -1;
  int err = 0;
  ssize_t n = readAll(&err, sizeof err);
  ::close(pipeFds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    com::logLine("cannot start server %s", args[0].c_str());
    return false;
  }
  if (n > 0) {
    com::logLine("cannot start server %s: %s", args[0].c_str(), std::strerror(err));
    return false;
  }
  return true;
}

// Whether the process still runs (or has ended but is not yet reaped).
bool processRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Under the start lock: a connection to the class's server, starting one when
// none runs. -1 when none answers by the deadline. Clients that connect
// without the start lock may use the server we started and let it end before
// we reach it; then we start another.
int connectOrStart(REFCLSID clsid, const std::string& command, Clock::time_point deadline) {
  pid_t started = -1;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int fd = tryConnect(clsid);
    if (fd >= 0) return fd;
    if (Clock::now() >= deadline) return -1;
    if (!processRuns(started) && noServerRunning(clsid)) {
      if (!spawnServer(command, &started)) return -1;
      pause = std::chrono::milliseconds(1);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

HRESULT activateOver(int fd, REFCLSID clsid, REFIID iid, void** object) {
  uid_t uid = 0;
  pid_t pid = 0;
  if (!com::peerAllowed(fd, ::geteuid(), &uid, &pid)) {
    com::logLine("server pid %d of %s runs as uid %u: refused", static_cast<int>(pid),
                 guidToString(clsid).c_str(), static_cast<unsigned>(uid));
    ::close(fd);
    return E_ACCESSDENIED;
  }
  auto connection = std::make_shared<com::Connection>(fd, com::Connection::Side::kClient, pid);
  connection->start();
  std::uint32_t id = 0;
  HRESULT hr = connection->activate(clsid, iid, &id);
  if (SUCCEEDED(hr)) hr = connection->importProxy(iid, id, true, object);
  if (FAILED(hr)) {
    connection->close();
    connection->join();
    return hr;
  }
  com::Runtime::instance().noteRootProxy(static_cast<IUnknown*>(*object), connection);
  return S_OK;
}

}  // namespace

DWORD activationTimeoutMs() {
  if (const char* v = std::getenv("QUL_COM_ACTIVATION_MS")) return static_cast<DWORD>(std::strtoul(v, nullptr, 10));
  return 30000;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::string command;
  if (!com::lookupLocalServer(clsid, &command)) return REGDB_E_CLASSNOTREG;
  auto deadline = Clock::now() + std::chrono::milliseconds(activationTimeoutMs());
  for (;;) {
    int fd = tryConnect(clsid);
    if (fd < 0) {
      StartLock lock(clsid, deadline);
      if (lock.held()) fd = connectOrStart(clsid, command, deadline);
      if (fd < 0) {
        com::logLine("no server of %s answered in time", guidToString(clsid).c_str());
        return CO_E_SERVER_EXEC_FAILURE;
      }
    }
    HRESULT hr = activateOver(fd, clsid, iid, object);
    // A server that is ending refuses (or drops) new clients; the next one
    // starts once it has gone.
    bool stopping = hr == CO_E_SERVER_STOPPING || hr == HRESULT_RPC_SERVER_UNAVAILABLE;
    if (!stopping) return hr;
    if (Clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qul
