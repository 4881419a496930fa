// libFuzzer target for the stream viewer: any input is either decoded or
// reported with an offset, never read out of bounds.
//
// Build and run for one minute:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
//       -DQUL_FUZZ=ON -DQUL_SANITIZE=ON -DQUL_TESTS=OFF
//   cmake --build build/fuzz -j2 --target streamview_fuzzer
//   build/fuzz/bin/streamview_fuzzer -max_total_time=60 -rss_limit_mb=2048
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tools/streamview/stream_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qul::streamview::StreamDoc doc;
  qul::streamview::ParseError err;
  qul::streamview::ViewOptions options;
  if (!qul::streamview::parseStream(data, size, options, doc, err)) {
    if (err.offset > size || err.expected.empty()) std::abort();
  }
  return 0;
}
