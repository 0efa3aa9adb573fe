/*
 * Decodes WebP bytes into a straight-alpha RGBA image, reading the header first so that the size
 * is checked before the pixel buffer is made. A still image is decoded by one libwebp call
 * directly into that buffer. An animated one goes to first_frame, which runs an AnimDecoder and
 * copies out the canvas.
 */
#include "core/thumb_cache/webp_codec.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <string>

namespace vornelic::thumb_cache {
namespace {

const char* status_text(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  // Reached for a value outside the enumerators above.
  return "unknown error";
}

// Owns an animation decoder.
class AnimDecoder {
 public:
  // The decoder keeps referring to the caller's bytes, so they must outlive this object. A failed
  // creation shows only as a null get().
  explicit AnimDecoder(const WebPData& data) {
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;  // straight alpha
    options.use_threads = 0;
    decoder_ = WebPAnimDecoderNew(&data, &options);
  }
  ~AnimDecoder() {
    if (decoder_) WebPAnimDecoderDelete(decoder_);
  }
  AnimDecoder(const AnimDecoder&) = delete;
  AnimDecoder& operator=(const AnimDecoder&) = delete;
  WebPAnimDecoder* get() const { return decoder_; }

 private:
  WebPAnimDecoder* decoder_ = nullptr;
};

Result<RgbaImage, ImageError> first_frame(Bytes bytes, std::size_t size) {
  const WebPData data{byte_data(bytes), bytes.size()};
  AnimDecoder anim(data);
  if (!anim.get()) return fail(ImageError{"WebP: could not parse the animation"});
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(anim.get(), &info)) return fail(ImageError{"WebP: could not read the animation"});
  if (!WebPAnimDecoderHasMoreFrames(anim.get())) return fail(ImageError{"WebP: the animation has no frames"});
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp))
    return fail(ImageError{"WebP: could not decode the first frame"});
  const auto canvas = rgba_buffer_size(info.canvas_width, info.canvas_height);
  // The copy below takes `size` bytes, a figure from the header, so it must equal the canvas the
  // decoder really holds.
  if (!canvas || *canvas != size) return fail(ImageError{"WebP: the canvas does not match the header"});
  RgbaImage image{info.canvas_width, info.canvas_height, {}};
  // The frame points into memory owned by the decoder, so it is copied before `anim` is destroyed.
  image.pixels.assign(frame, frame + size);
  return image;
}

}  // namespace

Result<RgbaImage, ImageError> decode_webp(Bytes bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(byte_data(bytes), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail(ImageError{std::string("WebP: ") + status_text(status)});
  const auto width = static_cast<std::uint32_t>(features.width), height = static_cast<std::uint32_t>(features.height);
  const auto size = rgba_buffer_size(width, height);
  // The casts above turn a negative dimension into a large unsigned number, so the signed
  // originals are tested as well.
  if (features.width <= 0 || features.height <= 0 || !size)
    return fail(ImageError{"WebP of " + std::to_string(features.width) + "x" + std::to_string(features.height) +
                           " exceeds the 512 MiB decode limit"});
  // Must come before the still path, as WebPDecodeRGBAInto does not decode animations.
  if (features.has_animation) return first_frame(bytes, *size);

  RgbaImage image{width, height, {}};
  image.pixels.resize(*size);
  // The last argument is the row stride in bytes, with no padding: a width of 100 gives 400.
  // libwebp also gets the buffer size and fails rather than write beyond it.
  if (!WebPDecodeRGBAInto(byte_data(bytes), bytes.size(), image.pixels.data(), *size, static_cast<int>(width * 4)))
    return fail(ImageError{"WebP: the image data could not be decoded"});
  return image;
}

}  // namespace vornelic::thumb_cache
