/*
 * Creates a uniquely named host root under the temporary folder and points QUL_ROOT at it for the
 * object's lifetime. On destruction it puts back the earlier value, or unsets the variable. binDir
 * and sourceDir take their folders from the environment, falling back to compile-time defaults.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/hostroot/hostroot.h"

namespace testing_support {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "qulroot-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Remembers whether QUL_ROOT was set at all, so the destructor can tell an empty earlier value
  // from none.
  if (const char* prev = std::getenv("QUL_ROOT")) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  ::setenv("QUL_ROOT", path_.c_str(), 1);
  if (auto ec = qul::hostroot::ensureLayout()) throw std::runtime_error("layout: " + ec.message());
}

TempRoot::~TempRoot() {
  if (hadPrevious_) {
    ::setenv("QUL_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("QUL_ROOT");
  }
  if (std::getenv("QUL_KEEP_ROOT") == nullptr) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

fs::path binDir() {
  const char* d = std::getenv("QUL_BIN_DIR");
  return d ? fs::path(d) : fs::path(QUL_DEFAULT_BIN_DIR);
}

fs::path sourceDir() {
  const char* d = std::getenv("QUL_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(QUL_DEFAULT_SOURCE_DIR);
}

}  // namespace testing_support
