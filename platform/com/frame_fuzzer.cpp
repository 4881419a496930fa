// Feeds arbitrary bytes to the frame header decoder and to a stub-style
// reading of every wire encoding: nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/frame.h"
#include "platform/com/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qul;
  if (size >= com::kFrameHeaderBytes) {
    com::Frame frame;
    std::uint32_t payload = 0;
    com::decodeHeader(data, &frame, &payload);
  }
  WireReader r(data, size);
  for (int step = 0; step < 64 && !r.atEnd(); ++step) {
    std::uint32_t v;
    GUID g;
    std::string s;
    bool isNull;
    std::vector<BYTE> b;
    bool present;
    char* t = nullptr;
    switch (data[0] % 6) {
      case 0: r.u32(&v); break;
      case 1: r.guid(&g); break;
      case 2: r.text(&s, &isNull); break;
      case 3: r.bytes(&b); break;
      case 4: r.outBuffer(&present, &v); break;
      case 5:
        r.taskText(&t);
        CoTaskMemFree(t);
        break;
    }
    if (!r.u32(&v)) break;
  }
  return 0;
}
