// What the server knows about itself: its own path, the installation prefix
// taken from its file name, and this installation's printer model id.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/win32.h"

namespace qul::app {

class RuntimeContext {
 public:
  // Null when the module path cannot be read or its base name is shorter
  // than four characters.
  static std::unique_ptr<RuntimeContext> create(const std::string& modulePath);

  const std::string& installationPrefix() const { return prefix_; }
  const std::string& modulePath() const { return modulePath_; }
  // "SOFTWARE\\QUILLON\\Ods\\Local\\<prefix>\\Runtime"
  std::string runtimeKeyPath() const;
  // "DefaultModelId" of the Runtime key, read on first use and cached;
  // 0 (with the registry error in *error when given) when it cannot be read.
  DWORD defaultModelId(LONG* error = nullptr);

 private:
  RuntimeContext(std::string modulePath, std::string prefix)
      : modulePath_(std::move(modulePath)), prefix_(std::move(prefix)) {}

  const std::string modulePath_;
  const std::string prefix_;
  std::mutex modelLock_;   // guards defaultModelId_
  DWORD defaultModelId_ = 0;
};

}  // namespace qul::app
