/*
 * Encodes an RGBA image as JPEG or PNG bytes held in memory. jpeg() and png() check the sides,
 * then run a one-shot wrapper around libjpeg or libpng. Both libraries report fatal errors through
 * a callback that must not return, so the callback stores the message and jumps back into run(),
 * which returns false. The wrapper's destructor then releases the library state on success and
 * failure alike.
 */
#include "core/editor/encode.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>

namespace vornelic::editor::encode {
namespace {

struct JpegErrorJump {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and on_jpeg_error casts it to
  // the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The message is formatted before
// the jump, while the error details are still in cinfo.
[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Owns one libjpeg compressor writing into a malloc'ed buffer. The jump target
// is armed inside run(), whose locals are all trivially destructible.
class Compressor {
 public:
  Compressor() {
    jpeg_std_error(&err_.mgr);
    err_.mgr.error_exit = on_jpeg_error;
    err_.message[0] = '\0';
    cinfo_.err = &err_.mgr;
  }
  ~Compressor() {
    // Destroying is skipped if creation never completed. The output buffer belongs to this class
    // and not to libjpeg, so it is freed separately; free accepts the null of a run that wrote
    // nothing.
    if (created_) jpeg_destroy_compress(&cinfo_);
    std::free(out_);
  }
  // cinfo_ holds a pointer to err_ inside the same object, which a copy would leave aimed at the
  // original.
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool run(const util::RgbaImage& image, int quality) {
    // Armed before the first library call that can fail. It returns 0 now and 1 when on_jpeg_error
    // jumps here.
    if (setjmp(err_.jump)) return false;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    jpeg_mem_dest(&cinfo_, &out_, &size_);
    cinfo_.image_width = image.width;
    cinfo_.image_height = image.height;
    cinfo_.input_components = 4;
    cinfo_.in_color_space = JCS_EXT_RGBA;  // alpha is skipped by the colour conversion
    jpeg_set_defaults(&cinfo_);
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    // Sampling factors of 1 for all three components keep colour at full resolution; the defaults
    // would halve it in both directions.
    for (int i = 0; i < 3; ++i) {
      cinfo_.comp_info[i].h_samp_factor = 1;
      cinfo_.comp_info[i].v_samp_factor = 1;
    }
    jpeg_set_quality(&cinfo_, quality, TRUE);  // Annex K tables, the usual scaling, baseline limits
    cinfo_.write_JFIF_header = TRUE;
    cinfo_.density_unit = 0;
    cinfo_.X_density = 1;
    cinfo_.Y_density = 1;
    jpeg_start_compress(&cinfo_, TRUE);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    // jpeg_write_scanlines advances next_scanline itself, so the loop has no counter of its own.
    while (cinfo_.next_scanline < cinfo_.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo_.next_scanline * stride);
      jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  // Meaningful only after run() has returned true, because finishing the compression is what sets
  // the final buffer and size.
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(out_), size_); }
  const char* message() const { return err_.message; }

 private:
  jpeg_compress_struct cinfo_{};
  JpegErrorJump err_{};
  bool created_ = false;
  unsigned char* out_ = nullptr;
  unsigned long size_ = 0;
};

struct PngSink {
  std::string bytes;
  char message[256] = {};
};

// libpng delivers its output in many pieces, so each call appends.
void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}
void on_png_flush(png_structp) {}
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

// Owns one libpng writer; as with libjpeg the jump lands in run().
class PngWriter {
 public:
  PngWriter() {
    // libpng keeps the address of sink_ for its error callback, which is one reason the writer
    // cannot be copied.
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_, on_png_error, on_png_warning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngWriter() {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  bool run(const util::RgbaImage& image) {
    if (!png_ || !info_) {
      std::snprintf(sink_.message, sizeof sink_.message, "out of memory");
      return false;
    }
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, &sink_, on_png_write, on_png_flush);
    png_set_IHDR(png_, info_, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png_, Z_BEST_SPEED);
    // With all filters allowed, libpng chooses one for each row, which helps make up for the
    // fastest compression level. Alpha is stored, unlike in the JPEG.
    png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png_, info_);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y)
      png_write_row(png_, const_cast<png_bytep>(image.pixels.data() + y * stride));
    png_write_end(png_, nullptr);
    return true;
  }

  // Moves the bytes out, so it is called once, after a successful run().
  std::string take() { return std::move(sink_.bytes); }
  const char* message() const { return sink_.message; }

 private:
  PngSink sink_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

Result<std::string, std::string> jpeg(const util::RgbaImage& image, int quality) {
  // JPEG stores each side in 16 bits, hence 65535; zero is refused as well.
  if (image.width < 1 || image.width > 65535 || image.height < 1 || image.height > 65535)
    return fail("JPEG sides must lie in 1 to 65535 pixels; the image is " + std::to_string(image.width) + " x " +
                std::to_string(image.height));
  Compressor c;
  if (!c.run(image, quality)) return fail(std::string(c.message()));
  return c.bytes();
}

Result<std::string, std::string> png(const util::RgbaImage& image) {
  // PNG limits a side to 2^31 - 1.
  if (image.width < 1 || image.height < 1 || image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF)
    return fail("PNG sides must lie in 1 to 2147483647 pixels; the image is " + std::to_string(image.width) + " x " +
                std::to_string(image.height));
  PngWriter w;
  if (!w.run(image)) return fail(std::string(w.message()));
  return w.take();
}

}  // namespace vornelic::editor::encode
