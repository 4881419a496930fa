// quillon: the CUPS backend of the network printers. Run without arguments it
// lists the adapters the print server knows (for lpinfo); run by cupsd with
// job-id user title copies options [file] it sends the job, already in the
// engine's command stream, to the adapter the DEVICE_URI names, through the
// client library's application functions.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tarnclient.h"
#include "common/settings/settings.h"
#include "cups/backend_core.h"
#include "cups/ppd_family.h"
#include "platform/hostroot/hostroot.h"

using namespace qul;
using namespace qul::cupsbackend;

namespace {

std::mutex gStderrLock;   // the event thread and the main thread both write messages

void message(const std::string& line) {
  std::lock_guard<std::mutex> lock(gStderrLock);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::atomic<bool> gCancelled{false};
void onTerm(int) { gCancelled = true; }

std::vector<ListedAdapter> gListed;
void collect(tarn::TarnDeviceInfo* d) {
  if (d == nullptr) return;
  gListed.push_back({static_cast<DWORD>(d->getPortHandle()), d->getPortName(), d->getIpAddress(), d->getMacAddress(),
                     d->getModelName(), d->getNickname()});
}

// The adapter's nickname as the server last saved its device record (the
// client library passes no nickname on); empty when none was saved.
std::string savedNickname(const std::string& mac) {
  if (mac.empty()) return "";
  std::string nickname;
  settings::recordValue(settings::readString("HBN1\\Store", mac, settings::SCOPE_SHARED), "nickname", &nickname);
  return nickname;
}

// The events of the watched port become printer-state reasons. The library
// calls back on threads of its own, possibly several at once.
std::atomic<DWORD> gWatchedPort{0};
std::mutex gReasonsLock;   // gReasons
StateReasons gReasons;
std::atomic<bool> gInkStale{true};   // an alert came: the poller reads the ink levels again
void onEvent(tarn::TarnEvent* event) {
  if (event == nullptr || event->portHandle != gWatchedPort) return;
  std::lock_guard<std::mutex> lock(gReasonsLock);
  const StateChange change = gReasons.onEvent(event->type, event->value, event->payload, event->length);
  if (event->type != tarn::kEventNotification) gInkStale = true;
  for (const std::string& words : change.messages) message("INFO: quillon: " + words);
  for (const std::string& line : change.lines) message("STATE: " + line);
}

// Binding may start the print server, which then keeps the standard output
// and error it inherits for as long as it runs: cupsd counts a job as running
// until the backend's standard error (its message pipe) closes, and
// cups-deviced reads a listing until the standard output closes. While the
// binding is made, both therefore point at /dev/null; they are put back after.
class StdioAside {
 public:
  StdioAside() {
    std::lock_guard<std::mutex> lock(gStderrLock);
    std::fflush(stdout);
    std::fflush(stderr);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < 2 && devNull >= 0; ++i) {
      saved_[i] = ::fcntl(kFds[i], F_DUPFD_CLOEXEC, 3);
      if (saved_[i] >= 0) ::dup2(devNull, kFds[i]);
    }
    if (devNull >= 0) ::close(devNull);
  }
  ~StdioAside() {
    std::lock_guard<std::mutex> lock(gStderrLock);
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      ::dup2(saved_[i], kFds[i]);
      ::close(saved_[i]);
    }
  }
  StdioAside(const StdioAside&) = delete;
  StdioAside& operator=(const StdioAside&) = delete;

 private:
  static constexpr int kFds[2] = {STDOUT_FILENO, STDERR_FILENO};
  int saved_[2] = {-1, -1};
};

// One Initialize for the life of the backend.
class Binding {
 public:
  bool bind() {
    StdioAside aside;
    return bound_ = ::Initialize();
  }
  ~Binding() {
    if (bound_) ::Uninitialize();
  }

 private:
  bool bound_ = false;
};

int noServer() {
  message("STATE: +offline-report");
  message("ERROR: quillon: the print server cannot be started or is not registered (error " +
          std::to_string(GetLastError()) + "); install the network printing system (qnmotarnreg /i)");
  return CUPS_BACKEND_STOP;
}

int listAdapters() {
  Binding binding;
  if (!binding.bind()) {
    // lpinfo asks every backend; a missing server only means no adapters.
    message("DEBUG: quillon: the print server is not available; no adapters listed");
    return CUPS_BACKEND_OK;
  }
  gListed.clear();
  const DWORD rc = ::enumAll(&collect);
  if (rc != ERROR_SUCCESS) {
    message("DEBUG: quillon: the server could not list the adapters: " + describeCode(rc));
    return CUPS_BACKEND_OK;
  }
  for (ListedAdapter& a : gListed) {
    if (a.nickname.empty()) a.nickname = savedNickname(a.mac);
    std::printf("%s\n", discoveryLine(a, kPpdFamily).c_str());
  }
  std::fflush(stdout);
  return CUPS_BACKEND_OK;
}

int failWith(const std::string& what, DWORD code) {
  const Failure f = failureFor(code);
  if (!f.reason.empty()) message("STATE: " + f.reason);
  message("ERROR: quillon: " + what + ": " + describeCode(code));
  return f.exitCode;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Starts the document, trying again while the adapter is busy with another
// job. The attempts and their spacing have a bound (settings for the tests).
DWORD startDocument(DWORD handle, const std::string& title) {
  const int attempts = std::max(1, envInt("QUL_CUPS_BUSY_ATTEMPTS", 10));
  const int pauseMs = std::max(0, envInt("QUL_CUPS_BUSY_PAUSE_MS", 3000));
  DWORD rc = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= attempts && !gCancelled; ++attempt) {
    rc = ::tarnStartDoc(handle, title.c_str());
    if (rc != 170 && rc != 21) return rc;
    message("INFO: the printer is busy; trying again (" + std::to_string(attempt) + " of " +
            std::to_string(attempts) + ")");
    for (int waited = 0; waited < pauseMs && !gCancelled; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return rc;
}

// The helper process that ends a job (see JobRun::endDocument). It answers
// on a pipe: "bound" once it holds its binding to the server, then
// "ended <result code>"; "unbound" when it cannot bind.
class EndHelper {
 public:
  enum class State { kWaiting, kEnded, kFailed };
  ~EndHelper() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool start(DWORD handle);
  // Reads the helper's answers for up to `ms` milliseconds.
  State wait(int ms);
  DWORD result() const { return result_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string answers_;
  DWORD result_ = ERROR_SUCCESS;
};

bool EndHelper::start(DWORD handle) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  // Everything the child needs is made before fork: it only calls
  // async-signal-safe functions before exec.
  const std::string handleText = std::to_string(handle);
  std::string self = "/proc/self/exe";
  std::string name = "quillon", option = "--end-job", fdText = "3";
  char* const argv[] = {name.data(), option.data(), const_cast<char*>(handleText.c_str()), fdText.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // A session of its own: cupsd's signals for the job do not reach it, and
    // its output goes nowhere (the job's message pipe may be gone).
    ::setsid();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (::dup2(pipeFds[1], 3) < 0) ::_exit(127);
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    ::execv(self.c_str(), argv);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  fd_ = pipeFds[0];
  pid_ = pid;
  return true;
}

EndHelper::State EndHelper::wait(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) > 0) {
    char buffer[128];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) answers_.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 && answers_.find("ended ") == std::string::npos) {
      ::waitpid(pid_, nullptr, 0);   // it has closed the pipe: it is ending
      return State::kFailed;
    }
  }
  if (const auto at = answers_.find("ended "); at != std::string::npos && answers_.find('\n', at) != std::string::npos) {
    result_ = static_cast<DWORD>(std::strtoul(answers_.c_str() + at + 6, nullptr, 10));
    ::waitpid(pid_, nullptr, 0);
    return State::kEnded;
  }
  if (answers_.find("unbound") != std::string::npos) {
    ::waitpid(pid_, nullptr, 0);
    return State::kFailed;
  }
  return State::kWaiting;
}

// quillon --end-job HANDLE FD: the helper's side.
int endJobHelper(const char* handleText, const char* fdText) {
  signal(SIGTERM, SIG_IGN);
  const int fd = std::atoi(fdText);
  const DWORD handle = static_cast<DWORD>(std::strtoul(handleText, nullptr, 10));
  Binding binding;
  if (!binding.bind()) {
    dprintf(fd, "unbound\n");
    return CUPS_BACKEND_FAILED;
  }
  dprintf(fd, "bound\n");
  const DWORD rc = ::tarnEndDoc(handle);
  dprintf(fd, "ended %u\n", static_cast<unsigned>(rc));
  return rc == ERROR_SUCCESS ? CUPS_BACKEND_OK : CUPS_BACKEND_FAILED;
}

// Runs `call` on a thread of its own and waits up to `ms` for it; false when
// it did not finish (it is then left running: the process must end with
// exitNow).
bool runBounded(std::function<void()> call, int ms) {
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done, call = std::move(call)] {
    call();
    std::lock_guard<std::mutex> g(done->lock);
    done->finished = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(done->lock);
  return done->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return done->finished; });
}

// An exclusive lock per adapter, a file in the host root's run folder. The helper
// that ends a job inherits it, so that the next job on the adapter starts
// only once the server has ended the previous one.
class PortLock {
 public:
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits (cancel-aware, QUL_CUPS_PREVIOUS_JOB_WAIT_MS) for the lock. It
  // lies in the run folder of the network system's host root, the one place
  // that every backend talking to the same print server shares, whether
  // cupsd started it (with cupsd's own TMPDIR) or a person did.
  bool acquire(const std::string& adapter, const std::string& portName) {
    std::string key;
    for (const char c : adapter) {
      if (std::isalnum(static_cast<unsigned char>(c))) key += c;
    }
    std::filesystem::path dir;
    if (const std::error_code ec = hostroot::ensureRunDir("quillon-jobs", &dir)) {
      message("DEBUG: quillon: no folder for the job lock in the host root: " + ec.message());
      return true;   // the lock only orders jobs; without it the job still prints
    }
    const std::string path = (dir / (key + ".lock")).string();
    // Not closed on exec: the helper keeps the lock while it ends the job.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      message(std::string("DEBUG: quillon: no job lock ") + path + ": " + std::strerror(errno));
      return true;
    }
    const int limitMs = std::max(0, envInt("QUL_CUPS_PREVIOUS_JOB_WAIT_MS", 200000));
    bool told = false;
    for (int waited = 0; !gCancelled; waited += 200) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (waited >= limitMs) return false;
      if (!told) {
        message("INFO: waiting for the previous job on " + portName + " to end");
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Settings of a job run (environment values for the tests; the defaults suit
// a real adapter).
struct RunSettings {
  int pollMs;          // pause between pings of the adapter
  int lostAfter;       // unanswered pings in a row after which the adapter counts as gone
  int endGraceMs;      // how long cancelling or giving up waits for the library before leaving
  DWORD chunkBytes;    // data per write call: bounds how long one call can keep a cancel waiting
};

RunSettings runSettings() {
  return {std::max(100, envInt("QUL_CUPS_POLL_MS", 2000)), std::max(1, envInt("QUL_CUPS_LOST_POLLS", 2)),
          std::max(100, envInt("QUL_CUPS_END_GRACE_MS", 2000)), 16 * 1024};
}

// One print job from the first write to the end of the document. Three
// threads: the sender (reads the job and writes it to the port), the status
// poller (pings the adapter and reads its ink levels) and the
// caller, which watches both and the cancel flag and decides how the job
// ends. A library call that does not return in time is left behind: the
// server finishes it, and the backend leaves with _exit (see JobRun::exitNow).
class JobRun {
 public:
  JobRun(DWORD handle, std::string name, int inputFd, RunSettings settings)
      : shared_(std::make_shared<Shared>()), handle_(handle), name_(std::move(name)), inputFd_(inputFd),
        settings_(settings) {}

  // Runs the job; the exit code for cupsd.
  int run();
  // True when a thread or call was left running and the process must end
  // without unbinding the library.
  bool mustExitNow() const;

 private:
  enum class Outcome { kRunning, kSent, kReadFailed, kWriteFailed, kCancelled, kAdapterLost };
  struct Shared {
    std::mutex lock;               // everything below
    std::condition_variable changed;
    bool stop = false;             // the sender and the poller end
    bool senderDone = false;
    bool pollerDone = false;
    Outcome senderOutcome = Outcome::kRunning;
    DWORD writeRc = ERROR_SUCCESS;
    std::string readError;
    unsigned long long sent = 0;
    int missedPolls = 0;
    unsigned long long sentAtFirstMiss = 0;   // data acknowledged when the pings began to fail
    DWORD lastPollRc = ERROR_SUCCESS;
  };

  static void send(std::shared_ptr<Shared> shared, DWORD handle, int fd, DWORD chunkBytes);
  static void poll(std::shared_ptr<Shared> shared, DWORD handle, int pollMs);
  Outcome watch();
  bool waitFor(const std::function<bool()>& done, int ms);
  void settleThreads();
  struct EndResult {
    bool finished;   // false: left to the server
    DWORD rc;
  };
  EndResult endDocument(bool bounded);
  EndResult endHere();

  std::shared_ptr<Shared> shared_;
  DWORD handle_;
  std::string name_;
  int inputFd_;
  RunSettings settings_;
  bool abandoned_ = false;
};

void JobRun::send(std::shared_ptr<Shared> shared, DWORD handle, int fd, DWORD chunkBytes) {
  std::vector<BYTE> chunk(chunkBytes);
  Outcome outcome = Outcome::kSent;
  DWORD rc = ERROR_SUCCESS;
  unsigned long long reported = 0;
  auto stopped = [&] {
    std::lock_guard<std::mutex> g(shared->lock);
    return shared->stop;
  };
  while (outcome == Outcome::kSent && !stopped()) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::lock_guard<std::mutex> g(shared->lock);
      shared->readError = std::strerror(errno);
      outcome = Outcome::kReadFailed;
      break;
    }
    if (n == 0) break;
    const BYTE* p = chunk.data();
    DWORD left = static_cast<DWORD>(n);
    while (left > 0 && !stopped()) {
      DWORD written = 0;
      rc = ::tarnWrite(handle, p, left, &written);
      if (rc == ERROR_SUCCESS && written == 0) rc = 1117;   // the adapter took nothing: do not spin
      if (rc != ERROR_SUCCESS) {
        outcome = Outcome::kWriteFailed;
        break;
      }
      p += written;
      left -= written;
      std::lock_guard<std::mutex> g(shared->lock);
      shared->sent += written;
      if (shared->sent - reported >= 1024 * 1024) {
        reported = shared->sent;
        message("DEBUG: quillon: " + std::to_string(reported) + " bytes sent");
      }
    }
  }
  std::lock_guard<std::mutex> g(shared->lock);
  if (outcome == Outcome::kSent && shared->stop) outcome = Outcome::kCancelled;
  shared->senderOutcome = outcome;
  shared->writeRc = rc;
  shared->senderDone = true;
  shared->changed.notify_all();
}

// Pings the adapter now and then every pollMs: pings that go unanswered
// tell that the adapter is gone long before the data link gives up. The
// status block with the ink record is read at the start, about every 10 s
// and after each alert (ink alerts come with new levels).
void JobRun::poll(std::shared_ptr<Shared> shared, DWORD handle, int pollMs) {
  std::vector<BYTE> status(1024);
  MarkerReport markers;
  const int inkEvery = std::max(1, 10000 / pollMs);
  for (int round = 0;; ++round) {
    const DWORD rc = ::pingAdapter(handle);
    const bool stale = gInkStale.exchange(false);
    if (rc == ERROR_SUCCESS && (stale || round % inkEvery == 0)) {
      DWORD needed = 0;
      if (::tarnQueryCache(handle, status.data(), static_cast<DWORD>(status.size()), &needed) == ERROR_SUCCESS) {
        if (const auto line = markers.update(status.data(), std::min<std::size_t>(needed, status.size()))) {
          message("ATTR: " + *line);
        }
      }
    } else if (stale) {
      gInkStale = true;   // read it once the adapter answers
    }
    std::unique_lock<std::mutex> g(shared->lock);
    shared->lastPollRc = rc;
    // Unanswered pings count only while no data gets through either: a busy
    // machine can delay a ping's answer, but a lost adapter takes no data.
    if (rc == ERROR_SUCCESS) {
      shared->missedPolls = 0;
    } else if (shared->missedPolls == 0 || shared->sent != shared->sentAtFirstMiss) {
      shared->missedPolls = 1;
      shared->sentAtFirstMiss = shared->sent;
    } else {
      ++shared->missedPolls;
    }
    shared->changed.notify_all();
    if (shared->changed.wait_for(g, std::chrono::milliseconds(pollMs), [&] { return shared->stop; })) break;
  }
  std::lock_guard<std::mutex> g(shared->lock);
  shared->pollerDone = true;
  shared->changed.notify_all();
}

// Waits until the sender ends, the adapter counts as gone or SIGTERM came.
JobRun::Outcome JobRun::watch() {
  std::unique_lock<std::mutex> g(shared_->lock);
  for (;;) {
    if (gCancelled) return Outcome::kCancelled;
    if (shared_->senderDone) return shared_->senderOutcome;
    if (shared_->missedPolls >= settings_.lostAfter) return Outcome::kAdapterLost;
    // The signal handler only sets the flag: look at it every 100 ms.
    shared_->changed.wait_for(g, std::chrono::milliseconds(100));
  }
}

bool JobRun::waitFor(const std::function<bool()>& done, int ms) {
  std::unique_lock<std::mutex> g(shared_->lock);
  return shared_->changed.wait_for(g, std::chrono::milliseconds(ms), done);
}

// Ends the job on the port in a helper process: this program run with
// --end-job, which binds to the server on its own and calls tarnEndDoc. The
// server ends the job once the write it may still be busy with returns, and
// the helper's binding keeps the server running until then, even after the
// backend has left. The backend waits for the helper's answer: when
// `bounded` or once SIGTERM came, at most endGraceMs.
JobRun::EndResult JobRun::endDocument(bool bounded) {
  EndHelper helper;
  if (!helper.start(handle_)) {
    message("DEBUG: quillon: the helper that ends the job cannot run; ending it here");
    return endHere();
  }
  using Clock = std::chrono::steady_clock;
  const auto grace = std::chrono::milliseconds(settings_.endGraceMs);
  std::optional<Clock::time_point> deadline;
  if (bounded) deadline = Clock::now() + grace;
  for (;;) {
    if (!deadline && gCancelled) deadline = Clock::now() + grace;
    const int waitMs = deadline ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       *deadline - Clock::now()).count())
                                : 100;
    const EndHelper::State state = helper.wait(std::clamp(waitMs, 0, 100));
    if (state == EndHelper::State::kEnded) return {true, helper.result()};
    if (state == EndHelper::State::kFailed) {
      message("DEBUG: quillon: the helper that ends the job could not bind to the server; ending it here");
      return endHere();
    }
    if (deadline && Clock::now() >= *deadline) {
      message("INFO: quillon: " + name_ + ": the print server is still busy with the adapter; it ends the job by itself");
      return {false, ERROR_SUCCESS};
    }
  }
}

// The fallback: tarnEndDoc from this process, waiting at most endGraceMs.
JobRun::EndResult JobRun::endHere() {
  auto rc = std::make_shared<std::atomic<DWORD>>(ERROR_SUCCESS);
  if (runBounded([rc, handle = handle_] { *rc = ::tarnEndDoc(handle); }, settings_.endGraceMs)) return {true, *rc};
  abandoned_ = true;
  return {false, ERROR_SUCCESS};
}

// Waits up to endGraceMs for the sender to end. The poller is not waited
// for: a ping of a lost adapter takes its full time, and it writes nothing.
void JobRun::settleThreads() {
  if (!waitFor([&] { return shared_->senderDone; }, settings_.endGraceMs)) abandoned_ = true;
}

bool JobRun::mustExitNow() const {
  std::lock_guard<std::mutex> g(shared_->lock);
  return abandoned_ || !shared_->pollerDone;
}

int JobRun::run() {
  std::thread(&JobRun::send, shared_, handle_, inputFd_, settings_.chunkBytes).detach();
  std::thread(&JobRun::poll, shared_, handle_, settings_.pollMs).detach();
  const Outcome outcome = watch();
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->stop = true;
    shared_->changed.notify_all();
  }
  // What the printer acknowledged of the job; the bytes the library took
  // when the server cannot tell.
  auto sentText = [&] {
    DWORD acknowledged = 0;
    if (::tarnAcknowledgedBytes(handle_, &acknowledged) == ERROR_SUCCESS) {
      return " after " + std::to_string(acknowledged) + " bytes";
    }
    std::lock_guard<std::mutex> g(shared_->lock);
    return " after " + std::to_string(shared_->sent) + " bytes";
  };
  if (outcome == Outcome::kSent) {
    // Everything was sent: ending the document may wait for the printer to
    // eject the last page, within the library's own call limit.
    const EndResult end = endDocument(false);
    settleThreads();
    if (gCancelled) {
      message("INFO: quillon: the job was cancelled while it ended");
      return CUPS_BACKEND_OK;
    }
    if (end.rc != ERROR_SUCCESS) return failWith(name_ + ": the job did not end cleanly", end.rc);
    // A printed job shows that nothing keeps the printer from printing.
    message("STATE: -media-empty-error -media-jam-error -cover-open-error");
    std::lock_guard<std::mutex> g(shared_->lock);
    message("INFO: sent " + std::to_string(shared_->sent) + " bytes to " + name_);
    return CUPS_BACKEND_OK;
  }
  // The threads end after their current call; a call the adapter keeps
  // waiting is not waited for beyond the grace time.
  settleThreads();
  endDocument(true);
  switch (outcome) {
    case Outcome::kCancelled:
      message("INFO: quillon: the job was cancelled" + sentText());
      return CUPS_BACKEND_OK;
    case Outcome::kAdapterLost: {
      std::unique_lock<std::mutex> g(shared_->lock);
      const DWORD rc = shared_->lastPollRc;
      const int missed = shared_->missedPolls;
      g.unlock();
      message("STATE: +offline-report");
      message("ERROR: quillon: " + name_ + ": the adapter stopped answering (" + std::to_string(missed) +
              " status requests in a row went unanswered, the last with: " + describeCode(rc) + "); the job stopped" +
              sentText() + " and will be retried");
      return CUPS_BACKEND_RETRY;
    }
    case Outcome::kReadFailed: {
      std::unique_lock<std::mutex> g(shared_->lock);
      const std::string error = shared_->readError;
      g.unlock();
      message("ERROR: quillon: cannot read the job: " + error);
      return CUPS_BACKEND_FAILED;
    }
    default: {
      std::unique_lock<std::mutex> g(shared_->lock);
      const DWORD rc = shared_->writeRc;
      g.unlock();
      return failWith(name_ + ": sending failed" + sentText(), rc);
    }
  }
}

// Leaves the process at once: calls left behind still run in the library, so
// it is neither unbound nor are its objects destroyed.
[[noreturn]] void exitNow(int code) {
  std::lock_guard<std::mutex> lock(gStderrLock);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(code);
}

int printJob(const std::string& uriText, const std::string& title, int inputFd) {
  std::string error;
  const auto uri = parseQuillonUri(uriText, error);
  if (!uri) {
    message("ERROR: quillon: " + error);
    return CUPS_BACKEND_STOP;
  }
  Binding binding;
  if (!binding.bind()) return noServer();
  gListed.clear();
  DWORD rc = ::enumAll(&collect);
  if (rc != ERROR_SUCCESS) return failWith("cannot list the adapters", rc);
  const ListedAdapter* target = nullptr;
  for (const ListedAdapter& a : gListed) {
    if (matches(*uri, a)) {
      target = &a;
      break;
    }
  }
  if (target == nullptr) {
    message("STATE: +offline-report");
    message("ERROR: quillon: no adapter " + uriText + " is known to the print server (" +
            std::to_string(gListed.size()) + " listed); is it switched on and connected?");
    return CUPS_BACKEND_RETRY;
  }
  const DWORD handle = target->handle;
  const std::string name = target->port;
  message("INFO: printing to " + name + " at " + target->ip);
  gWatchedPort = handle;
  // One job per adapter through this backend at a time: a job whose end is
  // still with the server (its helper holds the lock) would otherwise be
  // joined by this one.
  PortLock lock;
  if (!lock.acquire(target->mac.empty() ? target->ip : target->mac, name)) {
    if (gCancelled) {
      message("INFO: the job was cancelled before printing began");
      return CUPS_BACKEND_OK;
    }
    message("ERROR: quillon: " + name + ": the previous job on this printer has not ended; trying again later");
    return CUPS_BACKEND_RETRY;
  }
  DWORD handleArg = handle, notifications = tarn::kEventNotification, alerts = tarn::kEventAlert;
  ::registerForEvents(&handleArg, &onEvent, &notifications);
  ::registerForEvents(&handleArg, &onEvent, &alerts);
  // Unregistering is a short call; bounded all the same, as it may follow a
  // call the server is still busy with.
  const int graceMs = runSettings().endGraceMs;
  auto unregister = [&] {
    if (!runBounded([handleArg, notifications, alerts]() mutable {
          ::unregisterForEvents(&handleArg, &notifications);
          ::unregisterForEvents(&handleArg, &alerts);
        }, graceMs)) {
      message("DEBUG: quillon: the print server did not confirm the end of the event registration in time");
      return false;
    }
    return true;
  };

  rc = startDocument(handle, title.empty() ? "CUPS job" : title);
  if (gCancelled) {
    if (rc == ERROR_SUCCESS) runBounded([handle] { ::tarnEndDoc(handle); }, graceMs);
    unregister();
    message("INFO: the job was cancelled before printing began");
    exitNow(CUPS_BACKEND_OK);
  }
  if (rc != ERROR_SUCCESS) {
    unregister();
    return failWith(name + ": cannot start the job", rc);
  }
  message("STATE: -offline-report");
  JobRun job(handle, name, inputFd, runSettings());
  const int result = job.run();
  // Left behind calls or threads: leave without unbinding (exitNow).
  if (!unregister() || job.mustExitNow()) exitNow(result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (argc == 1) return listAdapters();
  if (argc == 4 && std::strcmp(argv[1], "--end-job") == 0) return endJobHelper(argv[2], argv[3]);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: quillon                                   list the adapters (discovery)\n"
        "       quillon JOB USER TITLE COPIES OPTIONS [FILE]  print (DEVICE_URI names the adapter)\n"
        "       quillon --end-job HANDLE FD                ends a job for the backend (internal)\n"
        "URI: quillon://<MAC or IPv4 address>[/<port name>]\n"
        "Settings (environment): QUL_CUPS_POLL_MS (adapter ping interval, default 2000),\n"
        "QUL_CUPS_LOST_POLLS (unanswered pings before the adapter counts as gone, default 2),\n"
        "QUL_CUPS_END_GRACE_MS (wait for the server after a cancel, default 2000),\n"
        "QUL_CUPS_BUSY_ATTEMPTS and QUL_CUPS_BUSY_PAUSE_MS (starting while the adapter is busy),\n"
        "QUL_CUPS_PREVIOUS_JOB_WAIT_MS (wait for the end of the previous job, default 200000).\n"
        "Exit codes: 0 ok, 1 failed, 4 stop the queue (bad URI, no server), 6 retry later.\n");
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  const char* deviceUri = std::getenv("DEVICE_URI");
  const std::string uri = deviceUri ? deviceUri : "";
  if (uri.empty()) {
    message("ERROR: quillon: DEVICE_URI is not set");
    return CUPS_BACKEND_STOP;
  }
  int fd = STDIN_FILENO;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      message(std::string("ERROR: quillon: cannot open ") + argv[6] + ": " + std::strerror(errno));
      return CUPS_BACKEND_FAILED;
    }
  }
  // The raw stream is sent once; copies are made by the filter chain.
  const int rc = printJob(uri, argv[3], fd);
  if (fd != STDIN_FILENO) ::close(fd);
  return rc;
}
