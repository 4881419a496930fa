// Import texts come from files a person hands to qreg: the parser must refuse
// anything malformed cleanly, and what it accepts must export back to text
// that parses to the same keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/qreg/regtext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<qul::regtext::Key> keys;
  std::string error;
  if (!qul::regtext::parse(text, &keys, &error)) return 0;
  std::string again;
  for (const auto& key : keys) {
    again += qul::regtext::keyLine(key.path) + "\n";
    for (const auto& value : key.values) again += qul::regtext::valueLine(value) + "\n";
  }
  std::vector<qul::regtext::Key> reparsed;
  if (!qul::regtext::parse(again, &reparsed, &error) || reparsed.size() != keys.size()) std::abort();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (reparsed[i].path != keys[i].path || reparsed[i].values.size() != keys[i].values.size()) std::abort();
    for (std::size_t j = 0; j < keys[i].values.size(); ++j) {
      const auto& a = keys[i].values[j];
      const auto& b = reparsed[i].values[j];
      if (a.name != b.name || a.type != b.type || a.data != b.data) std::abort();
    }
  }
  return 0;
}
