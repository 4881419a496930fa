// Writes many log lines as fast as it can, so that several of these running at
// once show whether lines of different processes stay whole.
//   qnmolog_writer <writer number> <line count>
//   qnmolog_writer --abandon     takes the log mutex and ends while holding it
// The program's name gives it the installation prefix "qnmo".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/sync/sync.h"

namespace {

// Ends the process as the owner of the log mutex, as a writer that crashed mid-line would.
int abandonLogMutex() {
  const std::string name = qul::settings::installationPrefix() + " Logging Mutex";
  qul::HANDLE mutex = qul::CreateMutex(false, name.c_str());
  if (mutex == nullptr) return 1;
  const qul::DWORD wait = qul::WaitForSingleObject(mutex, 60000);
  if (wait != qul::WAIT_OBJECT_0) return 1;
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--abandon") return abandonLogMutex();
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <writer number> <line count>\n", argv[0]);
    return 2;
  }
  const int writer = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  // Long enough that a line needs more than one small write.
  const std::string padding(300, static_cast<char>('a' + writer % 26));
  for (int seq = 0; seq < count; ++seq) {
    const qul::DWORD rc =
        qul::Logger::log("LogWriter", qul::LOG_INFO, "writer=%d seq=%d %s end", writer, seq, padding.c_str());
    if (rc != qul::ERROR_SUCCESS) {
      std::fprintf(stderr, "writer %d: line %d failed with %u\n", writer, seq, rc);
      return 1;
    }
  }
  return 0;
}
