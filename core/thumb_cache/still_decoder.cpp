/*
 * Picks a decoder for a still image and returns its pixels or a DecodeError. decode_still and
 * decode_still_for_thumbnail ask the shared registry for the first decoder that accepts the head
 * and path, then hand it the same bytes; classify runs the same search but keeps only the code.
 * Decoders hold no state, so the order set in the registry's constructor settles who gets a file
 * that several would accept.
 */
#include "core/thumb_cache/still_decoder.h"

#include <algorithm>

#include "core/thumb_cache/codecs.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/jxl_codec.h"
#include "core/thumb_cache/raw_decoder.h"
#include "core/thumb_cache/resample.h"
#include "core/thumb_cache/svg_decoder.h"
#include "core/thumb_cache/webp_codec.h"
#include "core/util/file_io.h"
#include "heif/decode.h"

namespace vornelic::thumb_cache {
namespace {

Result<RgbaImage, DecodeError> heif_decode(Bytes bytes) {
  auto image = heif::decode(bytes);
  if (!image) return fail(DecodeError::failed(image.error().display()));
  return std::move(*image);
}


DecodeError none_recognizes(const std::filesystem::path& path) {
  return DecodeError::unavailable("no decoder recognizes " + util::lossy_utf8(path.string()));
}

}  // namespace

std::optional<SourceKind> JpegPngDecoder::matches(std::string_view head, const std::filesystem::path& path) const {
  return match_jpeg_png(head, path);
}

Result<RgbaImage, DecodeError> JpegPngDecoder::decode(Bytes bytes) const {
  // The format comes from the content, not from the code that matches() gave.
  auto image = decode_image(bytes);
  if (!image) return fail(DecodeError::image(std::move(image).error()));
  return std::move(*image);
}

Result<ThumbnailSource, DecodeError> JpegPngDecoder::decode_for_thumbnail(Bytes bytes, std::uint32_t max_edge) const {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    // An error from the scaled decode is dropped: the full decode below runs instead, without the
    // edge, and its error is the one reported.
    if (auto scaled = decode_jpeg_for_thumbnail(bytes, max_edge)) return std::move(*scaled);
  }
  auto image = decode(bytes);  // CMYK and damaged files take the full decode
  if (!image) return fail(std::move(image).error());
  return ThumbnailSource::of(std::move(*image));
}

std::optional<SourceKind> ModernDecoder::matches(std::string_view head, const std::filesystem::path& path) const {
  return match_modern(head, path);
}

Result<RgbaImage, DecodeError> ModernDecoder::decode(Bytes bytes) const {
  // matches() does not tell decode() which of the three formats it saw, so the signatures are
  // tested again. A file accepted by its extension but carrying none of them ends as unavailable.
  if (is_webp_signature(bytes)) {
    auto image = decode_webp(bytes);
    if (!image) return fail(DecodeError::image(std::move(image).error()));
    return std::move(*image);
  }
  if (is_jxl_signature(bytes)) {
    auto image = decode_jxl(bytes);
    if (!image) return fail(DecodeError::image(std::move(image).error()));
    return std::move(*image);
  }
  if (is_avif_signature(bytes)) return heif_decode(bytes);
  return fail(DecodeError::unavailable("file does not match a supported WebP/AVIF/JXL signature"));
}

std::optional<SourceKind> SvgDecoder::matches(std::string_view head, const std::filesystem::path& path) const {
  return match_svg(head, path);
}

// Edge 0 asks for the document's own size, within limits. Thumbnails arrive here too, since the
// inherited decode_for_thumbnail calls decode() without the edge.
Result<RgbaImage, DecodeError> SvgDecoder::decode(Bytes bytes) const { return rasterize_svg(bytes, 0); }

Result<RgbaImage, DecodeError> SvgDecoder::decode_scaled(Bytes bytes, std::uint32_t max_edge) const {
  return rasterize_svg(bytes, max_edge);
}

std::optional<SourceKind> HeicDecoder::matches(std::string_view head, const std::filesystem::path& path) const {
  return match_heic(head, path);
}

Result<RgbaImage, DecodeError> HeicDecoder::decode(Bytes bytes) const { return heif_decode(bytes); }

Result<RgbaImage, DecodeError> HeicDecoder::decode_scaled(Bytes bytes, std::uint32_t max_edge) const {
  auto image = VORNELIC_TRY(heif_decode(bytes));
  const std::uint64_t longer = std::max(image.width, image.height);
  // Edge 0 means no limit, and an image is never enlarged. An empty image also leaves here, before
  // its longer side of 0 could become a divisor.
  if (max_edge == 0 || max_edge >= longer) return image;
  // Works in 64 bits because the product of two 32-bit values can overflow 32. At edge 512,
  // 4032x3024 gives 512 and 512 * 3024 / 4032 = 384. The division rounds down, so 10000x10 at edge
  // 256 would get a height of 0, which the clamp raises to 1.
  const auto side = [&](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_edge * v / longer, 1, max_edge));
  };
  return resize(image, side(image.width), side(image.height), Filter::Triangle);
}

namespace {
DecodeError video_gated() {
  return DecodeError::unavailable("video decoding is gated behind the import-video feature");
}
}  // namespace

std::optional<SourceKind> VideoProbeDecoder::matches(std::string_view head,
                                                     const std::filesystem::path& path) const {
  return match_video(head, path);
}
Result<RgbaImage, DecodeError> VideoProbeDecoder::decode(Bytes) const { return fail(video_gated()); }
Result<RgbaImage, DecodeError> VideoProbeDecoder::decode_scaled(Bytes, std::uint32_t) const {
  return fail(video_gated());
}
Result<ThumbnailSource, DecodeError> VideoProbeDecoder::decode_for_thumbnail(Bytes, std::uint32_t) const {
  return fail(video_gated());
}

// The static is built once even if several threads make the first call. Its own reference keeps
// the registry alive, so the raw pointers from find() stay usable after the caller's shared_ptr is
// gone.
std::shared_ptr<const DecoderRegistry> decoder_registry() {
  static const auto registry = std::make_shared<const DecoderRegistry>();
  return registry;
}

// Position is precedence, because find() stops at the first match. HEIF, AVIF, MP4 and CR3 files
// all start with an "ftyp" box, so moving an entry can change both the decoder and the code import
// stores.
DecoderRegistry::DecoderRegistry() {
  decoders_.push_back(std::make_unique<JpegPngDecoder>());
  decoders_.push_back(std::make_unique<ModernDecoder>());
  decoders_.push_back(std::make_unique<SvgDecoder>());
  decoders_.push_back(std::make_unique<RawDecoder>());
  decoders_.push_back(std::make_unique<HeicDecoder>());
  decoders_.push_back(std::make_unique<VideoProbeDecoder>());
}

const StillDecoder* DecoderRegistry::find(std::string_view head, const std::filesystem::path& path,
                                          SourceKind* kind) const {
  for (const auto& decoder : decoders_) {
    if (auto code = decoder->matches(head, path)) {
      if (kind) *kind = *code;
      return decoder.get();
    }
  }
  return nullptr;
}

std::optional<SourceKind> DecoderRegistry::classify(std::string_view head, const std::filesystem::path& path) const {
  SourceKind kind{};
  // kind starts at 0, which is also JpegPng, so only the returned pointer tells a miss from a
  // match.
  if (!find(head, path, &kind)) return std::nullopt;
  return kind;
}

Result<RgbaImage, DecodeError> decode_still(Bytes bytes, const std::filesystem::path& path) {
  const StillDecoder* decoder = decoder_registry()->find(bytes, path);
  if (!decoder) return fail(none_recognizes(path));
  return decoder->decode(bytes);
}

Result<ThumbnailSource, DecodeError> decode_still_for_thumbnail(Bytes bytes, const std::filesystem::path& path,
                                                                std::uint32_t max_edge) {
  const StillDecoder* decoder = decoder_registry()->find(bytes, path);
  if (!decoder) return fail(none_recognizes(path));
  return decoder->decode_for_thumbnail(bytes, max_edge);
}

}  // namespace vornelic::thumb_cache
