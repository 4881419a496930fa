// A progress bar on standard error for long pages.
#pragma once

#include <cstdio>

namespace qul::tools {

class Progress {
 public:
  // Draws only when enabled; redraws when the shown percentage changes.
  Progress(long total, bool enabled, std::FILE* out = stderr);
  void update(long done);
  void finish();  // ends the line

 private:
  long total_;
  bool enabled_;
  std::FILE* out_;
  int shown_ = -1;
};

}  // namespace qul::tools
