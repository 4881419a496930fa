/*
 * Reads PNG files into 8-bit RGB images and writes PNGs row by row through libpng. Each libpng
 * call that can fail runs inside a small function with its own setjmp point. onPngError stores
 * libpng's message in the string registered as the error pointer, then jumps back, so a fault
 * becomes a false return. readPng checks the signature, decodes into an RGBA buffer held by
 * ReadState, then lays alpha over white. PngRowWriter owns the file and the libpng structs from
 * start until finish or destruction; writeRgbPng calls start, then writeRow once per row, then
 * finish.
 */
#include "tools/imgplanes/png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace imgplanes {

namespace {

// libpng reports faults through this function and then jumps back to the
// setjmp of the call that was running.
void onPngError(png_structp png, png_const_charp message) {
  // The error pointer is the fault string given when the read or write struct was created; it is
  // copied before the jump, because control does not come back here.
  auto* fault = static_cast<std::string*>(png_get_error_ptr(png));
  if (fault != nullptr) *fault = message;
  // Returns to the setjmp of whichever of decode, startPng, pngRow or pngEnd is running, which
  // then returns false.
  png_longjmp(png, 1);
}

// Warnings are dropped, so only hard errors reach the caller's message.
void onPngWarning(png_structp, png_const_charp) {}

// Deleter for std::unique_ptr, so readPng closes its file on every return path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The parts of a read that libpng may jump out of; kept outside the setjmp
// frame so that nothing with a destructor lives across the jump.
struct ReadState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Filled by onPngError and read by readPng after a failed decode, to build its message.
  std::string fault;
  std::vector<png_bytep> rows;
  // Decoded pixels, 4 bytes each (RGB plus alpha), rows top to bottom; rows points into it.
  std::vector<uint8_t> rgba;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
};

// Returns true with width, height and rgba filled; false after any libpng error, with s.fault set.
// The caller still has to destroy s.png and s.info either way.
bool decode(std::FILE* file, ReadState& s) {
  // The setjmp sits in this frame so a longjmp from any call below lands here; s lives in the
  // caller, so nothing with a destructor is skipped by the jump.
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_init_io(s.png, file);
  // readPng has already read the 8 signature bytes from the file, so libpng must not expect them
  // again.
  png_set_sig_bytes(s.png, 8);
  png_read_info(s.png, s.info);
  s.width = png_get_image_width(s.png, s.info);
  s.height = png_get_image_height(s.png, s.info);
  const png_byte colour = png_get_color_type(s.png, s.info);
  png_set_expand(s.png);  // palette, low-depth grey and tRNS to 8-bit RGB(A)/grey(A)
  png_set_strip_16(s.png);
  // Grey is widened to three equal channels, so every image ends up with the same RGB layout.
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
  // Images without alpha get an opaque 0xFF fourth byte, so every pixel is 4 bytes.
  png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
  // Lets png_read_image merge the passes of an interlaced image into full rows.
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  // After the transforms, each row must be exactly 4 bytes per pixel (for example 400 for a width
  // of 100), or the row pointers below would not fit.
  if (png_get_rowbytes(s.png, s.info) != static_cast<std::size_t>(s.width) * 4) {
    png_error(s.png, "unexpected row layout");
  }
  // Allocated after the size limit set by readPng has been applied in png_read_info, so at most
  // 65536 x 65536 pixels are ever allocated.
  s.rgba.resize(static_cast<std::size_t>(s.width) * 4 * s.height);
  s.rows.resize(s.height);
  // Each row pointer is the start of its own 4*width-byte slice of rgba.
  for (png_uint_32 y = 0; y < s.height; ++y) s.rows[y] = s.rgba.data() + std::size_t{y} * s.width * 4;
  png_read_image(s.png, s.rows.data());
  png_read_end(s.png, nullptr);
  return true;
}

}  // namespace

bool readPng(const std::string& path, RgbImage& out, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  // Read and checked by hand first, so that a non-PNG file gets its own message instead of a
  // libpng fault.
  png_byte signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    error = "'" + path + "' is not a PNG file";
    return false;
  }
  ReadState s;
  // &s.fault becomes the error pointer that onPngError writes to.
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.fault, onPngError, onPngWarning);
  // Info is only created when the read struct exists; a null from either leads to the
  // out-of-memory branch.
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  if (s.info == nullptr) {
    // Takes the address of the possibly null read struct and clears it; info is null here, so
    // nothing else is freed.
    png_destroy_read_struct(&s.png, nullptr, nullptr);
    error = "out of memory reading '" + path + "'";
    return false;
  }
  // Refuse absurd sizes before allocating for them.
  png_set_user_limits(s.png, 1u << 16, 1u << 16);
  const bool ok = decode(file.get(), s);
  // Runs whether decode succeeded or jumped out, so the libpng structs are freed on both paths.
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  if (!ok) {
    // s.fault still holds libpng's message, because the ReadState outlives the destroyed structs.
    error = "'" + path + "' is damaged or truncated (" + s.fault + ")";
    return false;
  }
  out.width = static_cast<int>(s.width);
  out.height = static_cast<int>(s.height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // Lays each pixel over white: out = (c*a + 255*(255-a) + 127) / 255, rounded to nearest.
  for (std::size_t i = 0, n = std::size_t{s.width} * s.height; i < n; ++i) {
    const uint8_t* p = &s.rgba[i * 4];
    const int a = p[3];
    for (int c = 0; c < 3; ++c) {
      // For c = 0 and a = 128: (0 + 32385 + 127) / 255 = 127. When a = 255 the result is c; when a
      // = 0 it is 255.
      out.rgb[i * 3 + c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return true;
}

// ---- writing -----------------------------------------------------------------

PngRowWriter::~PngRowWriter() { release(); }

// Frees the libpng structs, then closes the file, nulling each member so that a second call
// (finish followed by the destructor) does nothing.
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

// Writes the PNG header: a 1-bit grey image for dots, otherwise 8-bit RGB, not interlaced. Returns
// false after a libpng error.
static bool startPng(png_structp png, png_infop info, std::FILE* file, int width, int height,
                     bool dots) {
  // Like pngRow and pngEnd, this has its own setjmp frame, so a longjmp only unwinds this small
  // function.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               dots ? 1 : 8, dots ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  return true;
}

// Hands one row to libpng; a libpng error makes it return false.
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

// The writer takes the file before anything can fail, so a failed start still closes it in release
// or in the destructor.
bool PngRowWriter::start(std::FILE* file, int width, int height, Kind kind, std::string& error) {
  // A writer that is started again first drops any file and structs from its earlier use.
  release();
  file_ = file;
  kind_ = kind;
  width_ = width;
  // &fault_ receives libpng's message for any later failed call made through this writer.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fault_, onPngError, onPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  png_ = png;
  info_ = info;
  // png_ and info_ are already stored, so release frees a read struct that was created even if its
  // info struct was not.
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
  // Dot rows hold (width+7)/8 bytes, with the first pixel in the high bit.
  if (kind_ == Kind::Dots) {
    // A set bit is a dot, printed black: grey 0.
    const std::size_t n = (static_cast<std::size_t>(width_) + 7) / 8;
    scratch_.resize(n);
    // Inverted into scratch_, because in 1-bit grey a 0 bit prints black; the caller's row is left
    // as it is.
    for (std::size_t i = 0; i < n; ++i) scratch_[i] = static_cast<uint8_t>(~row[i]);
    data = scratch_.data();
  }
  if (!pngRow(png, data)) {
    error = fault_;
    return false;
  }
  return true;
}

// Ends the image, checks that the buffered bytes reached the file, then always releases. The
// writer can then be started again.
bool PngRowWriter::finish(std::string& error) {
  auto png = static_cast<png_structp>(png_);
  // A writer that was never started skips pngEnd and reports that.
  bool ok = png != nullptr && pngEnd(png, static_cast<png_infop>(info_));
  if (!ok) error = png == nullptr ? "writer not started" : fault_;
  // A flush or stream error replaces any libpng message, with errno's text.
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_))) {
    error = std::strerror(errno);
    ok = false;
  }
  release();
  return ok;
}

// Creates or truncates path; on any failure after opening, the writer's destructor closes the
// file.
bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  PngRowWriter writer;
  // start now owns the file, so the early returns below do not leak it.
  if (!writer.start(file, image.width, image.height, PngRowWriter::Kind::Rgb, error)) return false;
  for (int y = 0; y < image.height; ++y) {
    if (!writer.writeRow(image.row(y), error)) return false;
  }
  return writer.finish(error);
}

}  // namespace imgplanes
