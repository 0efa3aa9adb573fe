/*
 * Decodes a JPEG XL file held in memory to its first frame as RGBA by answering the decoder's
 * events in a loop. Input goes in piece by piece; the header event fixes the image size, the
 * buffer event allocates the pixels, and the full-image event returns them. Size, pixels and the
 * feed position carry over between turns of the loop. Every other exit is an error, and the handle
 * destroys the decoder on each of them.
 */
#include "core/thumb_cache/jxl_codec.h"

#include <jxl/decode.h>

#include <algorithm>
#include <string>

namespace vornelic::thumb_cache {
namespace {

// The decoder reads the file in pieces of this size, as a stream would arrive.
constexpr std::size_t kFeedChunk = 4096;

// Sole owner of the decoder: a copy would destroy it twice. Creation can fail, so get() may return
// null and decode_jxl checks it before use.
class JxlDecoderHandle {
 public:
  JxlDecoderHandle() : dec_(JxlDecoderCreate(nullptr)) {}
  ~JxlDecoderHandle() {
    if (dec_) JxlDecoderDestroy(dec_);
  }
  JxlDecoderHandle(const JxlDecoderHandle&) = delete;
  JxlDecoderHandle& operator=(const JxlDecoderHandle&) = delete;
  JxlDecoder* get() const { return dec_; }

 private:
  JxlDecoder* dec_;
};

ImageError jxl_error(const std::string& text) { return ImageError{"JPEG XL: " + text}; }

}  // namespace

Result<RgbaImage, ImageError> decode_jxl(Bytes bytes) {
  JxlDecoderHandle handle;
  JxlDecoder* dec = handle.get();
  if (!dec) return fail(jxl_error("could not create a decoder"));
  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
      JXL_DEC_SUCCESS)
    return fail(jxl_error("could not subscribe to decoder events"));
  // Orientation is applied once, by the callers, from the catalog's value.
  JxlDecoderSetKeepOrientation(dec, JXL_TRUE);
  // Colour stored multiplied by alpha is divided back, so the RGBA result carries straight alpha.
  JxlDecoderSetUnpremultiplyAlpha(dec, JXL_TRUE);

  // Four 8-bit channels with alignment 0, so rows are packed without padding.
  const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const auto* data = byte_data(bytes);
  std::size_t fed_end = std::min(kFeedChunk, bytes.size());
  JxlDecoderSetInput(dec, data, fed_end);
  // Closing tells the decoder that no bytes follow; a file of 4096 bytes or fewer is closed here,
  // a longer one in the loop.
  if (fed_end == bytes.size()) JxlDecoderCloseInput(dec);

  RgbaImage image;
  bool have_info = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec);
    switch (status) {
      case JXL_DEC_ERROR: return fail(jxl_error("the file could not be decoded"));
      case JXL_DEC_NEED_MORE_INPUT: {
        if (fed_end >= bytes.size()) return fail(jxl_error("the file ends before the first frame"));
        const std::size_t unread = JxlDecoderReleaseInput(dec);
        // Bytes the decoder left unread must be offered again ahead of the new ones. With 10000
        // bytes, 4096 fed and 96 unread, start is 4000, fed_end becomes 8192 and the next piece is
        // 4192 bytes.
        const std::size_t start = fed_end - unread;
        fed_end = std::min(bytes.size(), fed_end + kFeedChunk);
        JxlDecoderSetInput(dec, data + start, fed_end - start);
        if (fed_end == bytes.size()) JxlDecoderCloseInput(dec);
        break;
      }
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS) return fail(jxl_error("unreadable header"));
        // The limit is checked on the declared size, before any pixel buffer exists.
        if (!rgba_buffer_size(info.xsize, info.ysize))
          return fail(jxl_error("image of " + std::to_string(info.xsize) + "x" + std::to_string(info.ysize) +
                                " exceeds the 512 MiB decode limit"));
        image.width = info.xsize;
        image.height = info.ysize;
        have_info = true;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        // Ask for sRGB; without it an XYB image with an ICC profile comes out linear.
        JxlColorEncoding srgb{};
        srgb.color_space = JXL_COLOR_SPACE_RGB;
        srgb.white_point = JXL_WHITE_POINT_D65;
        srgb.primaries = JXL_PRIMARIES_SRGB;
        srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
        srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
        JxlDecoderSetPreferredColorProfile(dec, &srgb);  // only a preference: the image may not allow it
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        if (!have_info) return fail(jxl_error("frame before header"));
        std::size_t needed = 0;
        if (JxlDecoderImageOutBufferSize(dec, &format, &needed) != JXL_DEC_SUCCESS)
          return fail(jxl_error("no output buffer size"));
        const auto size = rgba_buffer_size(image.width, image.height);
        // The decoder's size must equal ours exactly, since it writes straight into this buffer.
        if (!size || needed != *size) return fail(jxl_error("unexpected output buffer size"));
        image.pixels.resize(*size);
        if (JxlDecoderSetImageOutBuffer(dec, &format, image.pixels.data(), image.pixels.size()) != JXL_DEC_SUCCESS)
          return fail(jxl_error("output buffer refused"));
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        // The first frame is all we show.
        return image;
      // Reached only when no full image came first, as that event already returned.
      case JXL_DEC_SUCCESS: return fail(jxl_error("the file has no frame"));
      default: break;
    }
  }
}

}  // namespace vornelic::thumb_cache
