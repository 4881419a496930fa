// Builds a resource module's directory when the module is loaded: numbered
// strings ("STRING") and bitmaps ("BITMAP"), kept for the module's lifetime.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/resource/resource.h"
#include "ui/resmod/picture.h"

namespace qul::resmod {

class Table {
 public:
  void text(int id, const std::string& value) { add("STRING", id, value + '\0'); }
  void bitmap(int id, const Picture& picture) { add("BITMAP", id, picture.bmp()); }
  void raw(const char* type, int id, std::string bytes) { add(type, id, std::move(bytes)); }
  ResourceDirectory directory() const {
    return {static_cast<DWORD>(entries_.size()), entries_.data()};
  }

 private:
  void add(const char* type, int id, std::string bytes) {
    names_.push_back(std::to_string(id));
    data_.push_back(std::move(bytes));
    entries_.push_back({type, names_.back().c_str(), data_.back().data(), static_cast<DWORD>(data_.back().size())});
  }
  std::deque<std::string> names_;
  std::deque<std::string> data_;
  std::vector<ResourceEntry> entries_;
};

}  // namespace qul::resmod

// Declares the module's directory, filled by `build` (a function returning a
// Table&) when the module is loaded.
#define QUL_RESOURCE_TABLE(build)                                                  \
  extern "C" __attribute__((visibility("default"), used))                         \
  const qul::ResourceDirectory qulResourceDirectory = (build)().directory()
