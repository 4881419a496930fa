// The default UI plug-in of drvupdater ("QNTRupd"): the dialogs and the
// progress on a terminal, or unattended answers when no terminal is attached.
//
// With a terminal (standard input and standard error both terminals) the
// questions are asked on standard error and answered on standard input, the
// progress is drawn as a bar with the estimated total time, typing "c" and
// Enter cancels, and the end screens wait for Enter.
//
// Without a terminal the answers come from the environment:
//   QNTRUPD_INTRO        "yes" (default) or "no": the answer to the intro dialogs
//   QNTRUPD_RETRIES      how often "retry?" is answered yes before no (default 1)
//   QNTRUPD_PROXY        "host:port" reported to the updater as the user's proxy
//   QNTRUPD_CANCEL_FILE  the update is cancelled once this file exists
// Progress goes to standard error one line per step or file, and the end
// screens close by themselves.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "updater/upd_plugin_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the pump ticks look at the terminal or the cancel file.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The longest wait for an answer on the terminal; no answer counts as "no".
constexpr int kAnswerTimeoutMs = 10 * 60 * 1000;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// The plug-in's state: the exports carry no context, so there is one per process.
struct ConsoleUi {
  UPDCALLBACK callback = nullptr;
  bool interactive = false;
  bool introAnswer = true;
  int retriesLeft = 1;
  std::string proxy;
  std::string cancelFile;
  bool proxyReported = false;
  bool cancelReported = false;
  bool endScreen = false;    // step 1 or 5 shown: waiting to be closed
  bool barOpen = false;
  int lastStep = 0;
  std::string lastText;
  Clock::time_point nextPoll{};
  unsigned ticks = 0;
};

ConsoleUi ui;

void report(int code, UPDPROXYINFO* info) {
  if (ui.callback) ui.callback(code, info);
}

// A line from the terminal, waiting at most `timeoutMs`; empty on time-out.
bool readLine(int timeoutMs, std::string* line) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[256];
  ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf - 1);
  if (n <= 0) return false;
  line->assign(buf, static_cast<size_t>(n));
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

bool ask(const char* question, bool defaultYes) {
  std::fprintf(stderr, "%s %s ", question, defaultYes ? "[Y/n]" : "[y/N]");
  std::fflush(stderr);
  std::string line;
  if (!readLine(kAnswerTimeoutMs, &line)) {
    std::fprintf(stderr, "\n");
    return false;
  }
  if (line.empty()) return defaultYes;
  return line[0] == 'y' || line[0] == 'Y';
}

void closeBar() {
  if (ui.barOpen) std::fprintf(stderr, "\n");
  ui.barOpen = false;
}

void drawBar(int percent, const char* text, int estimate) {
  int p = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  char bar[31];
  int filled = p * 30 / 100;
  for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : ' ';
  bar[30] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%%  %-24.24s", bar, p, text ? text : "");
  if (estimate > 0) std::fprintf(stderr, "  about %d s in all", estimate);
  std::fprintf(stderr, "\033[K");
  std::fflush(stderr);
  ui.barOpen = true;
}

const char* stepText(int step) {
  switch (step) {
    case UPD_STEP_NO_NEW_FILES: return "No new files are available for your printer software.";
    case UPD_STEP_DOWNLOADING: return "Downloading the new files";
    case UPD_STEP_VERSION_FILE: return "Downloading the version file";
    case UPD_STEP_INITIALISING: return "Connecting to the update server";
    case UPD_STEP_FAILURE: return "The update could not be completed.";
    default: return "Working";
  }
}

// One pump tick: the proxy report, the cancel file, the terminal.
void tick() {
  if (!ui.proxyReported && !ui.proxy.empty()) {
    ui.proxyReported = true;
    std::string host = ui.proxy;
    int port = 80;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      port = std::atoi(host.c_str() + colon + 1);
      host.resize(colon);
    }
    UPDPROXYINFO info{host.c_str(), port};
    report(UPD_CALLBACK_PROXY, &info);
  }
  if (ui.cancelReported) return;
  // The updater pumps 50 messages per piece it downloads: look at the clock
  // only every 64th of them.
  if ((++ui.ticks & 63u) != 0) return;
  auto now = Clock::now();
  if (now < ui.nextPoll) return;
  ui.nextPoll = now + kPollInterval;
  bool cancel = false;
  if (ui.endScreen && !ui.interactive) cancel = true;   // unattended: the end screen closes itself
  std::error_code ec;
  if (!ui.cancelFile.empty() && std::filesystem::exists(ui.cancelFile, ec)) cancel = true;
  std::string line;
  if (ui.interactive && readLine(0, &line)) {
    if (ui.endScreen || line == "c" || line == "C" || line == "q" || line == "Q") cancel = true;
  }
  if (cancel) {
    ui.cancelReported = true;
    report(UPD_CALLBACK_CANCEL, nullptr);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int UpdInit(UPDCALLBACK callback) {
  ui = ConsoleUi{};
  ui.callback = callback;
  ui.interactive = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  ui.introAnswer = env("QNTRUPD_INTRO", "yes") != "no";
  ui.retriesLeft = std::atoi(env("QNTRUPD_RETRIES", "1").c_str());
  ui.proxy = env("QNTRUPD_PROXY", "");
  ui.cancelFile = env("QNTRUPD_CANCEL_FILE", "");
  return 1;
}

__attribute__((visibility("default"))) int UpdDisplayDialog(int dialog) {
  closeBar();
  switch (dialog) {
    case UPD_DIALOG_INTRO:
      if (ui.interactive) return ask("Update the printer software from the update server?", true) ? 1 : 0;
      std::fprintf(stderr, "Printer software update: %s\n", ui.introAnswer ? "starting" : "declined");
      return ui.introAnswer ? 1 : 0;
    case UPD_DIALOG_INTRO2:
      std::fprintf(stderr, "The changed files are downloaded and their installer is started.%s\n",
                   ui.interactive ? " Type c and Enter to cancel." : "");
      return ui.introAnswer ? 1 : 0;
    case UPD_DIALOG_RETRY:
      if (ui.interactive) return ask("The connection or the download failed. Try again?", false) ? 1 : 0;
      if (ui.retriesLeft > 0) {
        --ui.retriesLeft;
        std::fprintf(stderr, "The connection or the download failed; trying again.\n");
        return 1;
      }
      std::fprintf(stderr, "The connection or the download failed; giving up.\n");
      return 0;
    default:
      return 0;
  }
}

__attribute__((visibility("default"))) int UpdUpdateProgress(int percent, const char* text, int step, int estimate) {
  bool end = step == UPD_STEP_NO_NEW_FILES || step == UPD_STEP_FAILURE;
  if (ui.interactive && step == UPD_STEP_DOWNLOADING) {
    drawBar(percent, text, estimate);
  } else if (step != ui.lastStep || (text && ui.lastText != text)) {
    closeBar();
    if (step == UPD_STEP_DOWNLOADING) {
      std::fprintf(stderr, "%s: %3d%% %s", stepText(step), percent, text ? text : "");
      if (estimate > 0) std::fprintf(stderr, " (about %d s in all)", estimate);
      std::fprintf(stderr, "\n");
    } else {
      std::fprintf(stderr, "%s\n", stepText(step));
      // The end screens carry the reason, when the updater gives one.
      if (end && text && *text) std::fprintf(stderr, "%s\n", text);
    }
    if (end && ui.interactive) std::fprintf(stderr, "Press Enter to close.\n");
  }
  std::fflush(stderr);
  ui.lastStep = step;
  ui.lastText = text ? text : "";
  ui.endScreen = end;
  return 1;
}

__attribute__((visibility("default"))) int UpdTerminateProgress(void) {
  closeBar();
  ui.endScreen = false;
  return 1;
}

__attribute__((visibility("default"))) int UpdFilterDllMsg(UPDMSG* msg) {
  if (msg && msg->message == UPD_WM_NULL) tick();
  return 0;
}

__attribute__((visibility("default"))) int UpdTerminate(void) {
  closeBar();
  ui.callback = nullptr;
  return 1;
}

__attribute__((visibility("default"))) int UpdGetStringSize(int) { return 0; }

__attribute__((visibility("default"))) int UpdLoadString(int, char* buffer, int size) {
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}

}  // extern "C"
