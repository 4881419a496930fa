// Writes many log lines as fast as it can, so that several of these running at
// once show whether lines of different processes stay whole.
//   qnmolog_writer <writer number> <line count>
// The program's name gives it the installation prefix "qnmo".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/logger.h"

int main(int argc, char** argv) {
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
