// quillon: the CUPS backend of the network printers. Run without arguments it
// lists the adapters the print server knows (for lpinfo); run by cupsd with
// job-id user title copies options [file] it sends the job, already in the
// engine's command stream, to the adapter the DEVICE_URI names, through the
// client library's application functions.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tarnclient.h"
#include "cups/backend_core.h"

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
                     d->getModelName()});
}

std::atomic<DWORD> gWatchedPort{0};
void onEvent(tarn::TarnEvent* event) {
  if (event == nullptr || event->portHandle != gWatchedPort) return;
  const StateChange change = stateChangeFor(event->type, event->value);
  if (event->type != tarn::kEventNotification) {
    message("INFO: the printer sent an alert (type " + std::to_string(event->type) + ", " +
            std::to_string(event->length) + " bytes)");
  }
  for (const std::string& line : change.lines) message("STATE: " + line);
}

// One Initialize for the life of the backend.
class Binding {
 public:
  bool bind() { return bound_ = ::Initialize(); }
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
  for (const ListedAdapter& a : gListed) std::printf("%s\n", discoveryLine(a).c_str());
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
  DWORD handleArg = handle, notifications = tarn::kEventNotification, alerts = tarn::kEventAlert;
  ::registerForEvents(&handleArg, &onEvent, &notifications);
  ::registerForEvents(&handleArg, &onEvent, &alerts);
  auto unregister = [&] {
    ::unregisterForEvents(&handleArg, &notifications);
    ::unregisterForEvents(&handleArg, &alerts);
  };

  rc = startDocument(handle, title.empty() ? "CUPS job" : title);
  if (gCancelled) {
    if (rc == ERROR_SUCCESS) ::tarnEndDoc(handle);
    unregister();
    message("INFO: the job was cancelled before printing began");
    return CUPS_BACKEND_OK;
  }
  if (rc != ERROR_SUCCESS) {
    unregister();
    return failWith(name + ": cannot start the job", rc);
  }
  message("STATE: -offline-report");
  std::vector<BYTE> chunk(64 * 1024);
  unsigned long long sent = 0;
  int result = CUPS_BACKEND_OK;
  while (!gCancelled) {
    const ssize_t n = ::read(inputFd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      message(std::string("ERROR: quillon: cannot read the job: ") + std::strerror(errno));
      result = CUPS_BACKEND_FAILED;
      break;
    }
    if (n == 0) break;
    const BYTE* p = chunk.data();
    DWORD left = static_cast<DWORD>(n);
    while (left > 0 && !gCancelled) {
      DWORD written = 0;
      rc = ::tarnWrite(handle, p, left, &written);
      if (rc == ERROR_SUCCESS && written == 0) rc = 1117;   // the adapter took nothing: do not spin
      if (rc != ERROR_SUCCESS) break;
      sent += written;
      p += written;
      left -= written;
    }
    if (rc != ERROR_SUCCESS) {
      result = failWith(name + ": sending failed after " + std::to_string(sent) + " bytes", rc);
      break;
    }
    message("DEBUG: quillon: " + std::to_string(sent) + " bytes sent");
  }
  const DWORD endRc = ::tarnEndDoc(handle);
  unregister();
  if (gCancelled) {
    message("INFO: the job was cancelled; it was ended after " + std::to_string(sent) + " bytes");
    return CUPS_BACKEND_OK;
  }
  if (result != CUPS_BACKEND_OK) return result;
  if (endRc != ERROR_SUCCESS) return failWith(name + ": the job did not end cleanly", endRc);
  message("INFO: sent " + std::to_string(sent) + " bytes to " + name);
  return CUPS_BACKEND_OK;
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
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: quillon                                   list the adapters (discovery)\n"
        "       quillon JOB USER TITLE COPIES OPTIONS [FILE]  print (DEVICE_URI names the adapter)\n"
        "URI: quillon://<MAC or IPv4 address>[/<port name>]\n"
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
