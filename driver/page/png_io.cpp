/*
 * Reads PNG files into RgbImage and writes 8-bit RGB or 1-bit dot rows as PNG through libpng.
 * readPng checks that the path is a regular file with a PNG signature, then decode reads the
 * header, refuses oversized or implausible sizes, keeps a grey or RGB ICC profile, and expands
 * every pixel to RGBA at 8 or 16 bits. flatten then lays the pixels over white. libpng reports
 * faults by longjmp, so calls that can fault run inside small functions that each set their own
 * jump point and return false. PngRowWriter must be used as start, one writeRow per row, then
 * finish.
 */
#include "driver/page/png_io.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace qul::driver {

namespace {

// Deflate cannot expand data by much more than 1032 to 1; a file that claims
// more pixels than that is damaged or made to exhaust memory.
constexpr uint64_t kMaxInflation = 1100;

// libpng reports faults through this function and then jumps back to the
// setjmp of the call that was running.
void onPngError(png_structp png, png_const_charp message) {
  // The error pointer is ReadState::fault for reads and the writer's fault_ for writes, so the
  // message is kept before control jumps away.
  auto* fault = static_cast<std::string*>(png_get_error_ptr(png));
  if (fault != nullptr) *fault = message;
  // Does not return: control goes back to the setjmp of the running wrapper, which then returns
  // false.
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop a read or write.
void onPngWarning(png_structp, png_const_charp) {}

// Deleter that lets unique_ptr close the file on every return path of readPng and readPngSize.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The parts of a read that libpng may jump out of; kept outside the setjmp
// frame so that nothing with a destructor lives across the jump.
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string fault;
  std::string refusal;  // set when the declared size is refused
  std::vector<png_bytep> rows;
  std::vector<uint8_t> samples;  // RGBA, 8 or 16 bits (16-bit in host order)
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  // 16 only for a 16-bit source; png_set_expand brings lower depths up to 8.
  int bits = 8;
  // Filled only when the profile's colour space is GRAY or RGB.
  std::vector<uint8_t> icc;
  bool iccGrey = false;
};

// Decompressed size: each row's bits rounded up to bytes, plus one filter byte per row. For 100 x
// 10 RGB at 8 bits that is 300 * 10 + 10 = 3010 bytes. A palette counts as one channel of its
// index depth.
uint64_t sourceBytes(png_uint_32 w, png_uint_32 h, int depth, int colour) {
  const int channels = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE ? 1
                       : colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                       : colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                         : 4;
  return (uint64_t{w} * channels * depth + 7) / 8 * h + h;
}

void takeProfile(ReadState& s) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // At least 20 bytes are needed to read the four-byte colour space signature at offset 16 of the
  // ICC header.
  if (png_get_iCCP(s.png, s.info, &name, &compression, &profile, &length) == 0 || length < 20) return;
  const char* space = reinterpret_cast<const char*>(profile) + 16;
  s.iccGrey = std::memcmp(space, "GRAY", 4) == 0;
  if (s.iccGrey || std::memcmp(space, "RGB ", 4) == 0) s.icc.assign(profile, profile + length);
}

bool readInfo(std::FILE* file, ReadState& s, int& depth, int& colour) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, file);
  // readPng has already consumed the 8 signature bytes, so libpng must skip them and start at the
  // current file position.
  png_set_sig_bytes(s.png, 8);
  png_read_info(s.png, s.info);
  s.width = png_get_image_width(s.png, s.info);
  s.height = png_get_image_height(s.png, s.info);
  depth = png_get_bit_depth(s.png, s.info);
  colour = png_get_color_type(s.png, s.info);
  return true;
}

// Refuses a declared size beyond the limits or beyond what the file can hold.
bool acceptSize(ReadState& s, uint64_t fileSize, const PngLimits& limits, int depth, int colour) {
  // The product is taken in 64 bits so that two large 32-bit sizes cannot wrap.
  if (s.width > limits.maxWidth || s.height > limits.maxHeight ||
      uint64_t{s.width} * s.height > limits.maxPixels) {
    s.refusal = "is " + std::to_string(s.width) + " x " + std::to_string(s.height) + " pixels; at most " +
                std::to_string(limits.maxWidth) + " x " + std::to_string(limits.maxHeight) + " and " +
                std::to_string(limits.maxPixels) + " pixels are accepted";
    return false;
  }
  // A 1000-byte file allows (1000 + 1024) * 1100 = 2,226,400 source bytes. A declared 10000 x
  // 10000 RGB image needs 300,010,000 bytes, so it is refused.
  if (sourceBytes(s.width, s.height, depth, colour) > (fileSize + 1024) * kMaxInflation) {
    s.refusal = "declares " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                " pixels but is only " + std::to_string(fileSize) + " bytes long (damaged)";
    return false;
  }
  return true;
}

bool readPixels(ReadState& s, int colour) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  // Every transformation has to be set before png_read_update_info, which fixes the output layout.
  png_set_expand(s.png);  // palette, low-depth grey and tRNS to RGB(A)/grey(A)
  if (s.bits == 16) png_set_swap(s.png);  // host order (little-endian machines)
  // Grey becomes RGB so that every output pixel carries three colour samples.
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
  // Adds opaque alpha where the file has none, so each pixel is always 4 samples.
  png_set_add_alpha(s.png, s.bits == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  // Lets png_read_image return whole rows for interlaced files.
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const std::size_t rowBytes = static_cast<std::size_t>(s.width) * 4 * (s.bits / 8);
  // The buffers are laid out as width * 4 samples; any other layout jumps back with this message.
  if (png_get_rowbytes(s.png, s.info) != rowBytes) png_error(s.png, "unexpected row layout");
  png_read_image(s.png, s.rows.data());
  png_read_end(s.png, nullptr);
  return true;
}

bool decode(std::FILE* file, uint64_t fileSize, const PngLimits& limits, ReadState& s) {
  int depth = 8, colour = 0;
  // The size is accepted before any buffer is allocated, so a refused file costs no memory.
  if (!readInfo(file, s, depth, colour) || !acceptSize(s, fileSize, limits, depth, colour)) return false;
  takeProfile(s);
  s.bits = depth == 16 ? 16 : 8;
  const std::size_t rowBytes = static_cast<std::size_t>(s.width) * 4 * (s.bits / 8);
  // A 3 x 2 image at 16 bits takes 24 bytes per row and 48 bytes in all.
  s.samples.resize(rowBytes * s.height);
  s.rows.resize(s.height);
  // The row pointers index into samples, which must not be resized after this.
  for (png_uint_32 y = 0; y < s.height; ++y) s.rows[y] = s.samples.data() + std::size_t{y} * rowBytes;
  return readPixels(s, colour);
}

// Lays the pixels over white paper.
void flatten(const ReadState& s, RgbImage& out) {
  const std::size_t n = std::size_t{s.width} * s.height;
  out.rgb.resize(n * 3);
  if (s.bits == 8) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t* p = &s.samples[i * 4];
      const int a = p[3];
      // Alpha blend over white with rounding. A sample of 0 at alpha 128 gives (0 + 32385 + 127) /
      // 255 = 127.
      for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
    return;
  }
  out.rgb16.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    uint16_t p[4];
    // Copied out because the byte buffer may not be aligned for uint16_t reads.
    std::memcpy(p, &s.samples[i * 8], 8);
    // 64 bits because 65535 * 65535 overflows int.
    const uint64_t a = p[3];
    for (int c = 0; c < 3; ++c) {
      const auto v = static_cast<uint16_t>((p[c] * a + 65535 * (65535 - a) + 32767) / 65535);
      out.rgb16[i * 3 + c] = v;
      // The 8-bit copy is rounded from the blended 16-bit value; 65535 maps to 255.
      out.rgb[i * 3 + c] = static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
    }
  }
}

}  // namespace

bool readPng(const std::string& path, RgbImage& out, std::string& error, const PngLimits& limits) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Refuses directories, pipes and other non-regular files, and supplies st_size for the inflation
  // check in acceptSize.
  if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "'" + path + "' is not a PNG file";
    return false;
  }
  png_byte signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    error = "'" + path + "' is not a PNG file";
    return false;
  }
  ReadState s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.fault, onPngError, onPngWarning);
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  if (s.info == nullptr) {
    png_destroy_read_struct(&s.png, nullptr, nullptr);
    error = "out of memory reading '" + path + "'";
    return false;
  }
  // Lifts libpng's own width and height caps so that only PngLimits in acceptSize decides.
  png_set_user_limits(s.png, 0x7FFFFFFF, 0x7FFFFFFF);  // the limits are checked above
  const bool ok = decode(file.get(), static_cast<uint64_t>(st.st_size), limits, s);
  // The structs are destroyed on both outcomes, before the result is looked at.
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  if (!ok) {
    // A size refusal takes precedence over libpng's fault text.
    error = s.refusal.empty() ? "'" + path + "' is damaged or truncated (" + s.fault + ")"
                              : "'" + path + "' " + s.refusal;
    return false;
  }
  // The reset clears anything a previous image left in out; rgb16 is filled only by the 16-bit
  // path.
  out = RgbImage{};
  out.width = static_cast<int>(s.width);
  out.height = static_cast<int>(s.height);
  flatten(s, out);
  out.iccProfile = std::move(s.icc);
  out.greyProfile = s.iccGrey;
  return true;
}

bool readPngSize(const std::string& path, int& width, int& height, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  // 8 signature bytes, a 4-byte chunk length and the 4-byte chunk type, then width and height as
  // big-endian values at offsets 16 and 20.
  uint8_t head[24] = {};
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head || png_sig_cmp(head, 0, 8) != 0 ||
      std::memcmp(head + 12, "IHDR", 4) != 0) {
    error = "'" + path + "' is not a PNG file";
    return false;
  }
  const auto be32 = [](const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  const uint32_t w = be32(head + 16), h = be32(head + 20);
  // PNG sizes lie between 1 and 2^31 - 1; this range also makes the casts to int exact.
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
    error = "'" + path + "' is damaged or truncated (bad size)";
    return false;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// ---- writing -----------------------------------------------------------------

PngRowWriter::~PngRowWriter() { release(); }

// Both pointers are nulled, so a second call does nothing.
void PngRowWriter::release() {
  if (png_ != nullptr) {
    auto png = static_cast<png_structp>(png_);
    auto info = static_cast<png_infop>(info_);
    png_destroy_write_struct(&png, &info);
    png_ = nullptr;
    info_ = nullptr;
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

// Dots writes 1-bit grey, Rgb writes 8-bit RGB; neither is interlaced.
static bool startPng(png_structp png, png_infop info, std::FILE* file, int width, int height, bool dots) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), dots ? 1 : 8,
               dots ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  return true;
}

static bool pngRow(png_structp png, const uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

static bool pngEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// Calling release first lets a writer be reused. From here on the writer owns file, and it closes
// it in finish or release even when start fails.
bool PngRowWriter::start(std::FILE* file, int width, int height, Kind kind, std::string& error) {
  release();
  file_ = file;
  kind_ = kind;
  width_ = width;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fault_, onPngError, onPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  png_ = png;
  info_ = info;
  if (info == nullptr) {
    error = "out of memory";
    return false;
  }
  const bool ok = startPng(png, info, file, width, height, kind == Kind::Dots);
  if (!ok) error = fault_;
  return ok;
}

bool PngRowWriter::writeRow(const uint8_t* row, std::string& error) {
  auto png = static_cast<png_structp>(png_);
  if (png == nullptr) {
    error = "writer not started";
    return false;
  }
  const uint8_t* data = row;
  if (kind_ == Kind::Dots) {
    // A set bit is a dot, printed black: grey 0.
    const std::size_t n = (static_cast<std::size_t>(width_) + 7) / 8;
    scratch_.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch_[i] = static_cast<uint8_t>(~row[i]);
    data = scratch_.data();
  }
  if (!pngRow(png, data)) {
    error = fault_;
    return false;
  }
  return true;
}

bool PngRowWriter::finish(std::string& error) {
  auto png = static_cast<png_structp>(png_);
  // The steps run in order: end the PNG, flush and check the stream, then close it. A flush error
  // replaces an earlier message; a close error is reported only when nothing failed before.
  bool ok = png != nullptr && pngEnd(png, static_cast<png_infop>(info_));
  if (!ok) error = png == nullptr ? "writer not started" : fault_;
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_))) {
    error = std::strerror(errno);
    ok = false;
  }
  if (file_ != nullptr) {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && ok) {
      error = std::strerror(errno);
      ok = false;
    }
  }
  // file_ is already null here, so only the libpng structs are destroyed.
  release();
  return ok;
}

bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  PngRowWriter writer;
  // If start fails, the writer's destructor still closes file.
  bool ok = writer.start(file, image.width, image.height, PngRowWriter::Kind::Rgb, error);
  for (int y = 0; ok && y < image.height; ++y) ok = writer.writeRow(image.row(y), error);
  ok = ok && writer.finish(error);
  // The path prefix is added once, whichever step failed.
  if (!ok) error = "cannot write '" + path + "': " + error;
  return ok;
}

}  // namespace qul::driver
