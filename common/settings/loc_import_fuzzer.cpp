// Feeds arbitrary bytes to the settings-file import as a file on a private
// host root: it must never read or write out of bounds, and it reports either
// success or a failed line that lies inside the file.
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DQUL_FUZZ=ON -DQUL_SANITIZE=ON -DQUL_TESTS=OFF
//   cmake --build build/fuzz --target loc_import_fuzzer
//   build/fuzz/bin/loc_import_fuzzer -max_total_time=60 -max_len=4096
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/settings/settings.h"

namespace {

// One host root for the whole run, in a fresh temporary folder.
const std::string& privateRoot() {
  static const std::string root = [] {
    char folder[] = "/tmp/loc-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("QUL_ROOT", folder, 1);
    return std::string(folder);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = privateRoot() + "/input.loc";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::size_t line = 0;
  const bool ok = qul::settings::importRegistryFile(file, false, &line);
  const std::size_t lines = static_cast<std::size_t>(std::count(data, data + size, '\n')) + 1;
  if (ok ? line != 0 : line > lines) std::abort();
  return 0;
}
