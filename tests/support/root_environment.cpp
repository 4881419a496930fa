// Every network test process runs in a private host root, so whatever the
// code logs or stores lands there and not in the user's own root.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/temp_root.h"

namespace {

class HostRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<testing_support::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<testing_support::TempRoot> root_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HostRootEnvironment);

}  // namespace
