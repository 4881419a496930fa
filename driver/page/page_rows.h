// The 300 dpi rows of a page as they arrive, kept only as long as the page
// printer needs them (a band, or one row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qul::driver {

class PageRows {
 public:
  // A page of width x height pixels; wide: the rows carry 16-bit samples too.
  void start(int width, int height, bool wide) {
    width_ = width;
    height_ = height;
    wide_ = wide;
    first_ = 0;
    rows8_.clear();
    rows16_.clear();
  }
  int width() const { return width_; }
  int height() const { return height_; }
  bool wide() const { return wide_; }
  // Rows received so far (the next row to come).
  int received() const { return first_ + static_cast<int>(rows8_.size()); }
  bool has(int y) const { return y >= first_ && y < received(); }

  // Room for the next row: 3 bytes per pixel (and 3 samples when wide).
  uint8_t* append() {
    rows8_.emplace_back(static_cast<std::size_t>(width_) * 3);
    if (wide_) rows16_.emplace_back(static_cast<std::size_t>(width_) * 3);
    return rows8_.back().data();
  }
  uint16_t* append16() { return wide_ ? rows16_.back().data() : nullptr; }

  const uint8_t* rgb(int y) const { return rows8_[static_cast<std::size_t>(y - first_)].data(); }
  const uint16_t* rgb16(int y) const { return wide_ ? rows16_[static_cast<std::size_t>(y - first_)].data() : nullptr; }

  // Rows before y are no longer needed.
  void keepFrom(int y) {
    while (first_ < y && !rows8_.empty()) {
      rows8_.pop_front();
      if (wide_) rows16_.pop_front();
      ++first_;
    }
  }

 private:
  int width_ = 0, height_ = 0;
  bool wide_ = false;
  int first_ = 0;
  std::deque<std::vector<uint8_t>> rows8_;
  std::deque<std::vector<uint16_t>> rows16_;
};

}  // namespace qul::driver
