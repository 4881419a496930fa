// qtarn runs that never reach the server leave the host root alone: help and
// usage errors neither create it nor change it.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Points QUL_ROOT at `root` for the life of the object.
class RootVariable {
 public:
  // Copies any existing QUL_ROOT before setenv replaces it, so the destructor can restore the
  // environment that later tests expect.
  explicit RootVariable(const fs::path& root) {
    if (const char* v = std::getenv("QUL_ROOT")) previous_ = v;
    ::setenv("QUL_ROOT", root.c_str(), 1);
  }
  ~RootVariable() {
    // A variable that was unset before is removed again rather than left set to an empty string.
    if (previous_) {
      ::setenv("QUL_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("QUL_ROOT");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(QtarnMain, HelpAndUsageErrorsTouchNothing) {
  const testing_support::TempRoot scratch;
  const fs::path missing = scratch.path() / "not-yet";
  const fs::path present = scratch.path() / "present";
  fs::create_directory(present);
  // Owner rwx and group r-x with nothing for others, so any chmod by the program shows up in the
  // final mode check.
  fs::permissions(present, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::vector<std::vector<std::string>> runs = {{"--help"}, {"-h"}, {"list", "--help"}, {}, {"bogus"},
                                                      {"print", "IP_1"}, {"list", "--verbose"}};
  // Each run happens once with the root absent and once with it present and empty.
  for (const fs::path& root : {missing, present}) {
    RootVariable variable(root);
    for (const auto& args : runs) {
      const auto run = testing_support::runProgram(testing_support::binDir() / "qtarn", args);
      // Only kExitOk (0) or kExitUsage (2) pass; on failure the status and the program's stderr
      // are printed.
      EXPECT_TRUE(run.status == 0 || run.status == 2) << run.status << " " << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(missing)) << "a missing host root was created";
  EXPECT_TRUE(fs::is_empty(present)) << "something was written into the host root";
  EXPECT_EQ(fs::status(present).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "the host root's mode was changed";
}

}  // namespace
