// Test support: running the built programs as a person or another program
// would, each run bounded in time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace testing_support {

struct ProgramRun {
  // The exit code; 128 + the signal when a signal ended it; -1 when it could
  // not be started or had to be killed at the time limit.
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> input;     // standard input; /dev/null without
  std::filesystem::path directory;      // working directory; the test's own when empty
  std::chrono::seconds limit{120};
};

// Runs `program` with `args` (no shell involved) and captures its standard
// output and error.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Starts a Windows-style `commandLine` through the platform's CreateProcess
// (its program is `application` when that is not empty, in `directory` when
// that is given) and waits at most `timeoutMs` for it to end. Returns its exit
// code, or 0xFFFFFFFF when it could not be started or did not end in time (it
// is then terminated).
qul::DWORD runToEnd(const std::string& application, const std::string& commandLine, qul::DWORD timeoutMs = 120000,
                    const char* directory = nullptr);

}  // namespace testing_support
