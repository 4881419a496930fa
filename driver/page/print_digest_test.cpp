// Golden digests of the command stream: the sample page printed in every
// print mode the tools accept (resolution x cartridges x quality) and through
// the ordered dither, each stream reduced to its SHA-256. A change of any
// byte of any mode's stream shows here, with the table of digests now.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/page/page_printer.h"
#include "driver/page/raster.h"

namespace {

using namespace qul;

// Small enough for the sanitizer build, large enough that text lines meet
// the colour wheel and the ramps in one band.
constexpr int kPageWidth = 240, kPageHeight = 180;

struct Golden {
  int resolution, cartridges, quality;
  bool threshold;
  const char* sha256;
};

const Golden kGolden[] = {
#include "driver/page/print_digest_golden.inc"
};

std::string hex(const unsigned char* d, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

std::string streamDigest(const driver::RgbImage& page, const Golden& g, std::string& error) {
  driver::PrintSettings s;
  s.resolution = g.resolution;
  s.cartridges = g.cartridges;
  s.quality = g.quality;
  s.threshold = g.threshold;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const auto sink = [ctx](const uint8_t* b, std::size_t n) { return EVP_DigestUpdate(ctx, b, n) == 1; };
  driver::PrintReport report;
  const int status = driver::printImage(page, s, sink, report, error);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return status == 0 ? hex(md, n) : "failed: " + error;
}

TEST(PrintDigest, EveryPrintModeKeepsItsStream) {
  const driver::RgbImage page = driver::samplePage(kPageWidth, kPageHeight);
  std::string table;
  for (const Golden& g : kGolden) {
    std::string error;
    const std::string d = streamDigest(page, g, error);
    char line[160];
    std::snprintf(line, sizeof line, "    {%d, %d, %d, %s, \"%s\"},\n", g.resolution, g.cartridges, g.quality,
                  g.threshold ? "true" : "false", d.c_str());
    table += line;
    EXPECT_EQ(d, g.sha256) << "resolution " << g.resolution << ", cartridges " << g.cartridges << ", quality "
                           << g.quality << (g.threshold ? ", ordered dither" : "");
  }
  if (HasFailure()) std::printf("Digests now:\n%s", table.c_str());
}

}  // namespace
