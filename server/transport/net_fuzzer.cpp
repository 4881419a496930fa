// Fuzz target: arbitrary datagrams into TarnProtocol::acceptData and
// NpaTransportChannel::acceptData (the first byte picks the entry).
//
// Build and run (one minute, address sanitizer):
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
//       -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQUL_FUZZ=ON -DQUL_SANITIZE=ON -DQUL_TESTS=OFF
//   cmake --build build/fuzz -j2 --target net_fuzzer
//   mkdir -p /tmp/net_corpus && cp server/transport/fuzz_corpus/* /tmp/net_corpus/
//   build/fuzz/bin/net_fuzzer -max_total_time=60 -max_len=4097 /tmp/net_corpus server/transport/fuzz_corpus
#include <cstddef>
#include <cstdint>

#include "tests/doubles/datagram_feeder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* feeder = [] {   // kept across inputs, as a stack is
    auto* f = new qul::doubles::DatagramFeeder();
    f->top().keepPackets = false;
    f->wire().recordSent = false;
    return f;
  }();
  feeder->feed(data, size);
  return 0;
}
