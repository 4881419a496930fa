// Feeds arbitrary bytes to the expander, whole and in two pieces: it must
// never read or write out of bounds, and both ways must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/lzexpand/szdd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qul::szdd;
  std::vector<std::uint8_t> whole;
  const bool ok = expand(std::span(data, size), &whole);
  Header header;
  if (readHeader(std::span(data, size), &header) != HeaderCheck::Valid) return 0;
  if (header.expandedLength > (1u << 24)) return 0;
  const std::size_t split = size > kHeaderSize ? kHeaderSize + (size - kHeaderSize) / 2 : kHeaderSize;
  Decoder decoder(header.expandedLength);
  std::vector<std::uint8_t> pieces;
  bool fine = decoder.feed(std::span(data + kHeaderSize, split - kHeaderSize), &pieces) == Decoder::Status::Ok;
  fine = fine && decoder.feed(std::span(data + split, size - split), &pieces) == Decoder::Status::Ok;
  fine = fine && decoder.complete();
  if (fine != ok || (ok && pieces != whole)) std::abort();
  return 0;
}
