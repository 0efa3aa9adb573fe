/*
 * Decodes a PNG held in memory to RGBA through libpng's simplified API: the header is read first,
 * its size checked against the decode limit, and only then are the pixels allocated and read.
 */
#include "core/thumb_cache/png_codec.h"

#include <png.h>

#include <cstring>
#include <string>

namespace vornelic::thumb_cache {
namespace {

// Owns a png_image's read state.
class PngImage {
 public:
  PngImage() {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }
  // Releases what a begun read still holds, so the early return for an oversized image leaks
  // nothing.
  ~PngImage() { png_image_free(&image_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  png_image* get() { return &image_; }
  std::string error() const { return std::string("PNG: ") + image_.message; }

 private:
  png_image image_;
};

}  // namespace

Result<RgbaImage, ImageError> decode_png(Bytes bytes) {
  PngImage png;
  if (!png_image_begin_read_from_memory(png.get(), bytes.data(), bytes.size())) return fail(ImageError{png.error()});
  const auto width = png.get()->width, height = png.get()->height;
  // The header alone says how much the pixels need; a bomb stops here.
  const auto size = rgba_buffer_size(width, height);
  if (!size)
    return fail(ImageError{"PNG of " + std::to_string(width) + "x" + std::to_string(height) +
                           " exceeds the 512 MiB decode limit"});
  // Must be set between the two read calls: it replaces the file's own format, so libpng converts
  // to 8-bit RGBA.
  png.get()->format = PNG_FORMAT_RGBA;
  RgbaImage image{width, height, {}};
  image.pixels.resize(*size);
  // Row stride 0 means packed rows, 400 bytes for a width of 100, which matches the buffer.
  if (!png_image_finish_read(png.get(), nullptr, image.pixels.data(), 0, nullptr)) return fail(ImageError{png.error()});
  return image;
}

}  // namespace vornelic::thumb_cache
