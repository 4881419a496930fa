// Test support: a private host root for one test, and where the built programs are.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Makes a fresh host root in /tmp, points QUL_ROOT at it and lays out its
// folders; removes it again (unless QUL_KEEP_ROOT is set) and restores QUL_ROOT.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The folder holding the built programs and libraries (QUL_BIN_DIR, set by CTest).
std::filesystem::path binDir();
// The source tree (QUL_SOURCE_DIR, set by CTest), for test data files.
std::filesystem::path sourceDir();

}  // namespace testing_support
