// Message boxes without a display: the box is written to standard error and
// appended to run/messagebox.log, and answered from QUL_MSGBOX_ANSWER.
// Each entry goes to the log in one write under an exclusive flock, so entries
// from many processes never interleave.
#include "platform/ui/messagebox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/hostroot/hostroot.h"

namespace qul {

namespace {

constexpr DWORD kButtonMask = 0xF;

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the entry to run/messagebox.log; errno on failure.
int appendToLog(const std::string& entry) {
  std::filesystem::path run;
  if (std::error_code ec = hostroot::ensureRunDir("", &run)) return ec.value();
  const std::string path = (run / "messagebox.log").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::flock(fd, LOCK_EX) != 0 || !writeAll(fd, entry)) err = errno;
  ::close(fd);   // releases the lock
  return err;
}

// The answer of a box with the given buttons.
int answerFor(DWORD buttons) {
  const char* env = std::getenv("QUL_MSGBOX_ANSWER");
  const std::string wanted = env ? env : "";
  const bool yesNo = buttons == MB_YESNO;
  const bool okCancel = buttons == MB_OKCANCEL;
  const int standard = yesNo ? IDYES : IDOK;
  if (wanted.empty()) return standard;
  if (wanted == "ok" && !yesNo) return IDOK;
  if (wanted == "cancel" && okCancel) return IDCANCEL;
  if (wanted == "yes" && yesNo) return IDYES;
  if (wanted == "no" && yesNo) return IDNO;
  std::fprintf(stderr, "QUL_MSGBOX_ANSWER=%s is not a button of this box; answering with the default\n",
               wanted.c_str());
  return standard;
}

}  // namespace

int MessageBox(const std::string& text, const std::string& caption, DWORD type) {
  const std::string entry = caption + ": " + text + "\n--\n";
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
  if (int err = appendToLog(entry)) {
    std::fprintf(stderr, "%s: %s\n", (hostroot::runDir() / "messagebox.log").c_str(), std::strerror(err));
  }
  return answerFor(type & kButtonMask);
}

}  // namespace qul
