// Golden digests of the halftoner's output. A generated page (gradients, flat
// tints, hard edges, grain, partial rows at odd offsets) goes through every
// variant, every table set and every direction; the planes of every row and the
// running error left at the end of the page are folded into one 64-bit digest
// per case. The digests were taken from the straightforward per-channel loops:
// any rework of the loops must reproduce them bit for bit.
//
// When a digest changes on purpose (new tuning data), the failure message
// prints the new table line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "render/diffuse.h"
#include "render/diffuse_tables.h"
#include "render/diffuse_variants.h"

using namespace qul::render;

namespace {

constexpr int kPixels = 520;
constexpr int kRows = 36;

// FNV-1a, 64 bits.
struct Fnv {
  uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ull;
    }
  }
  template <class T>
  void value(T v) {
    bytes(&v, sizeof v);
  }
};

uint32_t nextRandom(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// One page of C, M, Y, K pixels (black-only variants read the first byte of
// each of these pixels as a row of their own). Bands across the row: a
// gradient 0...255, flat tints around the joint cyan/magenta limit, hard edges
// between empty and full ink, grain, and a band where K exceeds C, M or Y.
std::vector<uint8_t> testPage() {
  std::vector<uint8_t> page(static_cast<std::size_t>(kRows) * kPixels * 4);
  uint32_t seed = 0x2545F491u;
  for (int r = 0; r < kRows; ++r) {
    for (int x = 0; x < kPixels; ++x) {
      uint8_t* px = &page[(static_cast<std::size_t>(r) * kPixels + x) * 4];
      const uint32_t n = nextRandom(seed);
      int c = 0, m = 0, y = 0, k = 0;
      switch ((x / 65 + r / 9) % 8) {
        case 0:  // horizontal and vertical gradients
          c = x * 255 / (kPixels - 1);
          m = 255 - c;
          y = r * 255 / (kRows - 1);
          k = std::min({c, m, y}) / 2;
          break;
        case 1:  // light tints decided jointly
          c = 20 + r % 28;
          m = 47 - r % 20;
          y = 10;
          break;
        case 2:  // flat tints at and above the joint limit
          c = 48 + (r & 1);
          m = 48;
          y = 128;
          k = 0;
          break;
        case 3:  // hard edges every few pixels
          c = m = y = (x / 3) % 2 ? 255 : 0;
          k = (x / 5) % 2 ? c : 0;
          break;
        case 4:  // grain
          c = n & 0xFF;
          m = (n >> 8) & 0xFF;
          y = (n >> 16) & 0xFF;
          k = std::min({c, m, y}) * ((n >> 24) & 3) / 3;
          break;
        case 5:  // K above the colours
          c = 30;
          m = 90;
          y = n & 0x7F;
          k = 60 + (x % 40);
          break;
        case 6:  // deep shadows
          c = m = y = 255;
          k = 200 + (n & 0x37);
          break;
        default:  // paper with a faint speck now and then
          c = (n & 0x3F) == 0 ? 12 : 0;
          m = y = k = 0;
          break;
      }
      px[0] = static_cast<uint8_t>(c);
      px[1] = static_cast<uint8_t>(m);
      px[2] = static_cast<uint8_t>(y);
      px[3] = static_cast<uint8_t>(k);
    }
  }
  return page;
}

std::vector<uint8_t> blackPage(const std::vector<uint8_t>& cmyk) {
  std::vector<uint8_t> out(cmyk.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = cmyk[i * 4];
  return out;
}

// How the rows are driven: through qnDiffuse (serpentine or double pass, as
// the variant has it), or one pass per row, all rightward or all leftward.
enum class Drive { AsSelected, Rightward, Leftward };

// The part of each row that is processed: most rows whole, some clipped at
// both ends and shifted in the output, so that positions meet the plane bytes
// at every alignment.
struct Span {
  int first, end, outOffset;
};
Span spanOf(int row) {
  switch (row % 4) {
    case 1: return {3, kPixels - 5, 1};
    case 3: return {1, kPixels - 2, 0};
    default: return {0, kPixels, 0};
  }
}

struct Case {
  int inkCount, tableSet, resolutionCode, bandRows;
};

uint64_t digestOf(const Case& c, Drive drive, Loops loops, const std::vector<uint8_t>& cmyk,
                  const std::vector<uint8_t>& black) {
  Variant v{};
  if (!selectVariant(c.inkCount, c.resolutionCode, c.bandRows, c.tableSet, v)) {
    ADD_FAILURE() << "no variant";
    return 0;
  }
  const VariantInfo& info = variantInfo(v);
  const int bpp = info.bytesPerPixel;
  const std::vector<uint8_t>& page = bpp == 4 ? cmyk : black;
  DiffusionContext* ctx = qnDiffuseStartDoc();
  if (ctx == nullptr) {
    ADD_FAILURE() << "no context";
    return 0;
  }
  Fnv fnv;
  if (qnDiffuseStartPage(ctx, c.inkCount, c.tableSet, c.resolutionCode, c.bandRows) != 1) {
    ADD_FAILURE() << "start page failed";
    qnDiffuseEndDoc(ctx);
    return 0;
  }
  // Room for the row shifted by one output offset (eight pixels).
  const int width = (kPixels + 16) * info.subPositions;
  const std::size_t stride = static_cast<std::size_t>(width / 16) * 2 * c.bandRows;
  std::vector<uint8_t> scratch(kOutputBytes);
  for (int r = 0; r < kRows; ++r) {
    const uint8_t* data = &page[static_cast<std::size_t>(r) * kPixels * bpp];
    const Span span = spanOf(r);
    const uint8_t* out = nullptr;
    if (drive == Drive::AsSelected && loops == Loops::Fastest) {
      out = qnDiffuse(r, span.first * bpp, span.end * bpp, data, span.outOffset, width, ctx);
    } else {
      std::fill(scratch.begin(), scratch.end(), 0);
      RowJob job{r, data, span.first, span.end, {}};
      const std::size_t offset = static_cast<std::size_t>(span.outOffset) * info.subPositions;
      for (int p = 0; p < info.planes; ++p) job.planes[p] = scratch.data() + p * stride + offset;
      uint32_t idx = static_cast<uint32_t>(noiseTable()[r]) % kNoiseEntries;
      if (drive == Drive::AsSelected) {
        diffuseRow(v, *ctx, job, idx, loops);
      } else {
        diffusePass(v, *ctx, job, drive == Drive::Rightward, idx, loops);
      }
      out = scratch.data();
    }
    if (out == nullptr) {
      ADD_FAILURE() << "row " << r << " refused";
      break;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(span.outOffset) * info.subPositions +
                                 (static_cast<std::size_t>(span.end) * info.subPositions + 7) / 8;
    for (int p = 0; p < info.planes; ++p) fnv.bytes(out + p * stride, rowBytes);
  }
  fnv.bytes(ctx->accumulators, sizeof ctx->accumulators);
  for (const int16_t* e : ctx->errorRows) {
    fnv.bytes(e, static_cast<std::size_t>(kPixels * info.subPositions + 2) * sizeof(int16_t));
  }
  qnDiffuseEndDoc(ctx);
  return fnv.h;
}

struct Golden {
  const char* name;
  Case c;
  Drive drive;
  uint64_t digest;
};

// One line per variant, table set and direction; table sets 0...5 and 7 (which
// falls back to the first curve block).
const Golden kGolden[] = {
#include "render/diffuse_digest_golden.inc"
};

const char* driveName(Drive d) {
  switch (d) {
    case Drive::AsSelected: return "Drive::AsSelected";
    case Drive::Rightward: return "Drive::Rightward";
    default: return "Drive::Leftward";
  }
}

}  // namespace

// The fastest loops, the SSE2 lanes and the per-channel loops every variant has.
TEST(DiffuseDigest, EveryVariantTableSetAndDirectionKeepsItsOutput) {
  const std::vector<uint8_t> cmyk = testPage();
  const std::vector<uint8_t> black = blackPage(cmyk);
  std::string table;
  for (const Golden& g : kGolden) {
    Variant v{};
    ASSERT_TRUE(selectVariant(g.c.inkCount, g.c.resolutionCode, g.c.bandRows, g.c.tableSet, v));
    for (Loops other : {Loops::Lanes128, Loops::PerChannel}) {
      if (other == Loops::PerChannel ? hasOwnLoops(v, Loops::Fastest) : hasOwnLoops(v, other)) {
        EXPECT_EQ(digestOf(g.c, g.drive, other, cmyk, black), g.digest)
            << g.name << (other == Loops::PerChannel ? " per channel" : " SSE2 lanes")
            << ", table set " << g.c.tableSet << " " << driveName(g.drive);
      }
    }
    const uint64_t d = digestOf(g.c, g.drive, Loops::Fastest, cmyk, black);
    char line[200];
    std::snprintf(line, sizeof line, "    {\"%s\", {%d, %d, %d, %d}, %s, 0x%016" PRIx64 "ull},\n",
                  g.name, g.c.inkCount, g.c.tableSet, g.c.resolutionCode, g.c.bandRows,
                  driveName(g.drive), d);
    table += line;
    EXPECT_EQ(d, g.digest) << line;
  }
  if (HasFailure()) std::printf("Digests now:\n%s", table.c_str());
}
