// Test support: starting a program and waiting for it to end.
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace testing_support {

// Starts `commandLine` (its program is `application` when that is not empty)
// and waits at most `timeoutMs` for it to end. Returns its exit code, or
// 0xFFFFFFFF when it could not be started or did not end in time.
qul::DWORD runToEnd(const std::string& application, const std::string& commandLine, qul::DWORD timeoutMs = 120000);

}  // namespace testing_support
