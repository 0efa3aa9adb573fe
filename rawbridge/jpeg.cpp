/*
 * Decodes JPEG data to packed RGB and encodes packed RGB back to JPEG through libjpeg. Two small
 * classes own the libjpeg state and turn its fatal errors into a false return plus a stored
 * message, which the two public functions pass on as the error. Decoding runs in fixed steps,
 * header, start, rows, so that the size can be checked before the pixel memory is taken. Encoding
 * is a single step, followed by a copy into an ExactBuffer.
 */
#include "rawbridge/jpeg.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace vornelic::rawbridge {
namespace {

// libjpeg reports fatal errors through a callback that must not return; it
// jumps back into the step that called libjpeg. Each step below arms the jump
// itself and keeps only trivially destructible locals, so the jump skips no
// destructor; C++ objects (the output vector) are touched between steps only.
struct ErrorJump {
  // Must stay the first member: on_error gets only a pointer to mgr and casts it back to the whole
  // ErrorJump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // Lands in the setjmp of the step now running, which then returns false. That step's frame must
  // still be active, so no libjpeg call that can fail belongs outside an armed step.
  std::longjmp(err->jump, 1);
}

void stay_quiet(j_common_ptr) {}  // warnings are not printed by a library

void init_errors(ErrorJump& err) {
  // Fills in all the default handlers, so the two replacements have to come after it.
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = stay_quiet;
  err.message[0] = '\0';
}

// Call read_header, start and read_rows in that order, and stop at the first false. Copying is
// disabled because cinfo_ holds a pointer to this object's own err_.
class Decompressor {
 public:
  Decompressor() {
    init_errors(err_);
    // Set before the create call, which keeps this pointer and already reports its own errors
    // through it.
    cinfo_.err = &err_.mgr;
  }
  ~Decompressor() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool read_header(const uint8_t* data, size_t len) {
    if (setjmp(err_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    jpeg_mem_src(&cinfo_, data, static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo_, TRUE);
    // Has to sit between reading the header, which picks a default, and starting. Grey and YCbCr
    // files then both give three components; a conversion libjpeg lacks, such as from CMYK, makes
    // start() fail.
    cinfo_.out_color_space = JCS_RGB;
    return true;
  }

  bool start() {
    if (setjmp(err_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    return true;
  }

  bool read_rows(uint8_t* pixels) {
    if (setjmp(err_.jump)) return false;
    const size_t stride = size_t{cinfo_.output_width} * 3;
    // libjpeg advances output_scanline itself. For a width of 100 the stride is 300, so row 2 is
    // written at byte 600.
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = pixels + size_t{cinfo_.output_scanline} * stride;
      jpeg_read_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_decompress(&cinfo_);
    return true;
  }

  const jpeg_decompress_struct& info() const { return cinfo_; }
  std::string error() const { return err_.message; }

 private:
  ErrorJump err_;
  jpeg_decompress_struct cinfo_{};
  bool created_ = false;
};

class Compressor {
 public:
  Compressor() {
    init_errors(err_);
    cinfo_.err = &err_.mgr;
  }
  ~Compressor() {
    if (created_) jpeg_destroy_compress(&cinfo_);
    // libjpeg allocates this buffer with malloc, hence free and not delete; it is null if compress
    // never ran.
    std::free(out_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool compress(const Rgb8Image& image, int quality) {
    if (setjmp(err_.jump)) return false;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    // A null out_ with length 0 tells libjpeg to allocate the buffer. The final pointer and size
    // are stored on finishing, so data() and size() count only after compress returns true.
    jpeg_mem_dest(&cinfo_, &out_, &out_len_);
    cinfo_.image_width = image.width;
    cinfo_.image_height = image.height;
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
    // that is set afterwards.
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality, TRUE);
    jpeg_start_compress(&cinfo_, TRUE);
    const size_t stride = size_t{image.width} * 3;
    while (cinfo_.next_scanline < cinfo_.image_height) {
      // libjpeg's row type is not const; it only reads the rows.
      JSAMPROW row = const_cast<uint8_t*>(image.pixels.data()) + cinfo_.next_scanline * stride;
      jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  const uint8_t* data() const { return out_; }
  size_t size() const { return out_len_; }
  std::string error() const { return err_.message; }

 private:
  ErrorJump err_;
  jpeg_compress_struct cinfo_{};
  bool created_ = false;
  unsigned char* out_ = nullptr;
  unsigned long out_len_ = 0;
};

}  // namespace

std::expected<Rgb8Image, std::string> decode_jpeg_rgb(const uint8_t* data, size_t len,
                                                      uint64_t max_pixels) {
  // Matters only where unsigned long is narrower than size_t; it keeps the cast in read_header
  // from cutting the length.
  if (len > ULONG_MAX) return std::unexpected(std::string("JPEG too large"));
  Decompressor jpeg;
  if (!jpeg.read_header(data, len)) return std::unexpected(jpeg.error());
  const uint64_t width = jpeg.info().image_width;
  const uint64_t height = jpeg.info().image_height;
  // Checked on the header alone, before start() and the resize take memory. With a limit of 2^28,
  // 16384x16384 just passes and 20000x20000 is refused.
  if (width == 0 || height == 0 || width * height > max_pixels) {
    return std::unexpected("JPEG of " + std::to_string(width) + "x" + std::to_string(height) +
                           " is too large");
  }
  if (!jpeg.start()) return std::unexpected(jpeg.error());
  // read_rows assumes three bytes per pixel when it spaces the rows.
  if (jpeg.info().output_components != 3) {
    return std::unexpected(std::string("JPEG does not decode to RGB"));
  }
  Rgb8Image image{jpeg.info().output_width, jpeg.info().output_height, {}};
  image.pixels.resize(size_t{image.width} * image.height * 3);
  if (!jpeg.read_rows(image.pixels.data())) return std::unexpected(jpeg.error());
  return image;
}

std::expected<ExactBuffer, std::string> encode_jpeg_rgb(const Rgb8Image& image, int quality) {
  // compress trusts the dimensions when it steps through pixels, so a vector of another size is
  // refused: 100x50 needs exactly 15000 bytes.
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION ||
      image.height > JPEG_MAX_DIMENSION ||
      image.pixels.size() != size_t{image.width} * image.height * 3) {
    return std::unexpected("cannot encode an image of " + std::to_string(image.width) + "x" +
                           std::to_string(image.height));
  }
  Compressor jpeg;
  if (!jpeg.compress(image, quality)) return std::unexpected(jpeg.error());
  // Copied because the caller frees with delete[], which must not be given libjpeg's malloc
  // buffer.
  ExactBuffer out = ExactBuffer::allocate(jpeg.size());
  std::memcpy(out.data.get(), jpeg.data(), jpeg.size());
  return out;
}

}  // namespace vornelic::rawbridge
