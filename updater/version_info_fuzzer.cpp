// Feeds arbitrary bytes to the version-file reader, as the installed file and
// as the server's file, and builds the download list between them: nothing
// may crash or read out of bounds, every entry kept must stay inside the
// download folder, and the list can only hold entries of the new file.
//
// Build and run (clang, a build folder of its own):
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
//       -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQUL_SANITIZE=ON -DQUL_FUZZ=ON
//   cmake --build build/fuzz -j2 --target version_info_fuzzer
//   mkdir -p build/fuzz/corpus-version && build/fuzz/bin/version_info_fuzzer \
//       -max_total_time=60 -max_len=65536 build/fuzz/corpus-version
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qul::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks where the input splits into the installed and the new file.
  std::size_t split = size == 0 ? 0 : (data[0] * size) / 256;
  UpdateLog log;   // not open: lines are dropped
  CVersionInfo installed(log);
  CVersionInfo fresh(log);
  installed.InitFromText(text.substr(0, split), qul::ERROR_SUCCESS);
  if (!fresh.InitFromText(text.substr(split), qul::ERROR_SUCCESS)) return 0;
  for (const auto& e : fresh.files()) {
    if (!isSafeEntryPath(e.directory, e.name)) std::abort();
    if (fresh.isNoCheck(e.name) && !e.checksum.empty()) std::abort();
    fresh.isForced(e);
    installed.find(e.directory, e.name);
  }
  int polls = 0;
  FileSelection s = selectFiles(installed, fresh, "QNTRver.web", "FRA", log, [&] { return ++polls > 1000000; });
  if (s.files.size() > fresh.files().size()) std::abort();
  return 0;
}
