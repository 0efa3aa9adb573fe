#pragma once
// The still decoders and their fixed order. The first decoder whose recognition
// test accepts a file (signature in its head, then its extension) decodes it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/thumb_cache/decode_error.h"
#include "core/thumb_cache/rgba_image.h"
#include "core/thumb_cache/sniff.h"
#include "core/util/result.h"

namespace vornelic::thumb_cache {

// A stateless decoder: any number of threads may use one at once.
class StillDecoder {
 public:
  virtual ~StillDecoder() = default;
  virtual std::string_view name() const = 0;
  // `head` is the start of the file (the whole file when the caller has it); the
  // path is only looked at for its extension.
  virtual std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const = 0;
  [[nodiscard]] virtual Result<RgbaImage, DecodeError> decode(Bytes bytes) const = 0;
  // May return a smaller image whose longer edge is about max_edge.
  [[nodiscard]] virtual Result<RgbaImage, DecodeError> decode_scaled(Bytes bytes, std::uint32_t max_edge) const {
    (void)max_edge;
    return decode(bytes);
  }
  [[nodiscard]] virtual Result<ThumbnailSource, DecodeError> decode_for_thumbnail(Bytes bytes,
                                                                                  std::uint32_t max_edge) const {
    (void)max_edge;
    auto image = decode(bytes);
    if (!image) return fail(std::move(image).error());
    return ThumbnailSource::of(std::move(*image));
  }
};

// JPEG, PNG, BMP, GIF, ICO and TIFF through the image codecs. A thumbnail of a
// JPEG is decoded DCT-scaled and comes already fitted within the edge, so a
// large photo is never decoded at full size.
class JpegPngDecoder final : public StillDecoder {
 public:
  std::string_view name() const override { return "JpegPngDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
  Result<ThumbnailSource, DecodeError> decode_for_thumbnail(Bytes bytes, std::uint32_t max_edge) const override;
};

// WebP, AVIF (through libheif) and JPEG XL, chosen again by content.
class ModernDecoder final : public StillDecoder {
 public:
  std::string_view name() const override { return "ModernDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
};

class SvgDecoder final : public StillDecoder {
 public:
  std::string_view name() const override { return "SvgDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
  Result<RgbaImage, DecodeError> decode_scaled(Bytes bytes, std::uint32_t max_edge) const override;
};

class HeicDecoder final : public StillDecoder {
 public:
  std::string_view name() const override { return "HeicDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
  Result<RgbaImage, DecodeError> decode_scaled(Bytes bytes, std::uint32_t max_edge) const override;
};

// Recognises video files so that they are not reported as unrecognised; their
// frames come from ffmpeg.
class VideoProbeDecoder final : public StillDecoder {
 public:
  std::string_view name() const override { return "VideoProbeDecoder"; }
  std::optional<SourceKind> matches(std::string_view head, const std::filesystem::path& path) const override;
  Result<RgbaImage, DecodeError> decode(Bytes bytes) const override;
  Result<RgbaImage, DecodeError> decode_scaled(Bytes bytes, std::uint32_t max_edge) const override;
  Result<ThumbnailSource, DecodeError> decode_for_thumbnail(Bytes bytes, std::uint32_t max_edge) const override;
};

// The six decoders in order: JpegPng, Modern, Svg, Raw, Heic, VideoProbe.
class DecoderRegistry {
 public:
  DecoderRegistry();
  const std::vector<std::unique_ptr<StillDecoder>>& decoders() const { return decoders_; }
  // The first decoder accepting the head and path, with its code.
  const StillDecoder* find(std::string_view head, const std::filesystem::path& path,
                           SourceKind* kind = nullptr) const;
  // Import's classification: the first code returned.
  std::optional<SourceKind> classify(std::string_view head, const std::filesystem::path& path) const;

 private:
  std::vector<std::unique_ptr<StillDecoder>> decoders_;
};

// The process-wide registry, shared read-only by every decoding thread.
std::shared_ptr<const DecoderRegistry> decoder_registry();

[[nodiscard]] Result<RgbaImage, DecodeError> decode_still(Bytes bytes, const std::filesystem::path& path);
[[nodiscard]] Result<ThumbnailSource, DecodeError> decode_still_for_thumbnail(Bytes bytes,
                                                                              const std::filesystem::path& path,
                                                                              std::uint32_t max_edge);

}  // namespace vornelic::thumb_cache
