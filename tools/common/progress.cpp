/*
 * Draws a 40-column bar with the percentage and the row count on one line, rewriting it in place
 * with a carriage return and only when the whole percentage changes. finish ends that line only if
 * a bar was drawn.
 */
#include "tools/common/progress.h"

namespace qul::tools {

namespace {
constexpr int kBarWidth = 40;
}

Progress::Progress(long total, bool enabled, std::FILE* out)
    : total_(total > 0 ? total : 1), enabled_(enabled), out_(out) {}

void Progress::update(long done) {
  if (!enabled_) return;
  const int percent = static_cast<int>(100 * done / total_);
  if (percent == shown_) return;
  shown_ = percent;
  char bar[kBarWidth + 1];
  const int filled = kBarWidth * percent / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::fprintf(out_, "\r[%s] %3d%%  row %ld of %ld", bar, percent, done, total_);
  std::fflush(out_);
}

void Progress::finish() {
  if (!enabled_ || shown_ < 0) return;
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace qul::tools
