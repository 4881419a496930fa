// The registration tool's full wait for a server that never reports back.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "regtool/wininit.h"
#include "tests/regtool/tarnreg_fixture.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using namespace qul;
using namespace tarnreg_testing;

// Waits the whole time-out: labelled slow.
TEST_F(TarnReg, RegisterGivesUpAfterThirtyTwoSeconds) {
  installFakeServer();
  ::setenv("QUL_FAKESRV", "hold", 1);
  HANDLE release = CreateEvent(true, false, "fakesrv release");
  const DWORD start = GetTickCount();
  EXPECT_EQ(runTool("/r"), 1);
  const DWORD elapsed = GetTickCount() - start;
  // That it gives up at all is shown by runTool returning; the test's own
  // time-out bounds a tool that never would.
  EXPECT_GE(elapsed, 31900u);
  SetEvent(release);
  EXPECT_TRUE(serverDone());
  CloseHandle(release);
}
