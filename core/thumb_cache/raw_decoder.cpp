/*
 * Turns the bytes of a camera RAW file into RGBA pixels, choosing between full development and the
 * JPEG the camera embedded. A plain decode develops first and falls back to the preview. A
 * thumbnail request tries the preview first and develops only when the preview is too small, has
 * the wrong shape or cannot be checked. X3F files skip the bridge and go through a walk of their
 * own section directory.
 */
#include "core/thumb_cache/raw_decoder.h"

#include <cmath>

#include "core/thumb_cache/codecs.h"
#include "core/thumb_cache/jpeg_codec.h"
#include "core/thumb_cache/sniff.h"
#include "core/util/byte_reader.h"

namespace vornelic::thumb_cache {
namespace {

DecodeError to_decode_error(const RawBridgeFailure& f) {
  return f.from_bridge ? DecodeError::failed(f.text) : DecodeError::unavailable(f.text);
}

// substr() clamps to the input's length, so fewer than four bytes simply compare unequal.
bool is_x3f(Bytes bytes) { return bytes.substr(0, 4) == "FOVb"; }

}  // namespace

std::optional<SourceKind> RawDecoder::matches(std::string_view head, const std::filesystem::path& path) const {
  return match_raw(head, path);
}

Result<RgbaImage, DecodeError> RawDecoder::decode(Bytes bytes) const {
  if (bytes.size() >= 4 && is_x3f(bytes)) return raw::x3f_preview(bytes);
  auto developed = link_->decode(bytes);
  if (developed) return std::move(*developed);
  // Development failed: the camera's own rendering stands in for it.
  if (auto jpeg = link_->preview(bytes)) {
    if (auto image = decode_image(*jpeg)) return std::move(*image);
  }
  // When the preview fails too, the development error is the one reported; the preview's own error
  // is dropped.
  return fail(to_decode_error(developed.error()));
}

std::optional<RgbaImage> RawDecoder::embedded_preview_image(Bytes bytes, std::uint32_t max_edge) const {
  auto jpeg = link_->preview(bytes);
  if (!jpeg) return std::nullopt;
  if (is_jpeg_signature(*jpeg)) {
    if (auto scaled = decode_jpeg_scaled(*jpeg, max_edge)) return std::move(*scaled);
  }
  // Reached for previews that are not JPEG and for JPEGs whose scaled decode failed.
  auto image = decode_image(*jpeg);
  if (!image) return std::nullopt;
  return std::move(*image);
}

Result<ThumbnailSource, DecodeError> RawDecoder::decode_for_thumbnail(Bytes bytes, std::uint32_t max_edge) const {
  if (!is_x3f(bytes)) {
    auto preview = embedded_preview_image(bytes, max_edge);
    if (preview && std::max(preview->width, preview->height) >= max_edge) {
      // A preview stands in only when it has the developed image's shape: some
      // cameras embed a 4:3 or cropped preview for a 3:2 sensor.
      if (auto dims = link_->dimensions(bytes)) {
        // A bridge of ABI version 2 cannot give dimensions, so with the default link such files
        // are developed in full.
        const auto [dw, dh] = *dims;
        if (dw != 0 && dh != 0 && preview->height != 0) {
          // Sensor 6000x4000 gives 1.5. A 1616x1080 preview gives 1.496, off by 0.2%, and passes;
          // a 4:3 one is off by 11% and is refused.
          const double developed = static_cast<double>(dw) / static_cast<double>(dh);
          const double shown = static_cast<double>(preview->width) / static_cast<double>(preview->height);
          if (std::abs((shown - developed) / developed) <= raw::kAspectTolerance)
            return ThumbnailSource{std::move(*preview), dw, dh};
        }
      }
    }
  }
  auto image = VORNELIC_TRY(decode(bytes));
  return ThumbnailSource::of(std::move(image));
}

Result<RgbaImage, DecodeError> RawDecoder::decode_scaled(Bytes bytes, std::uint32_t max_edge) const {
  auto source = VORNELIC_TRY(decode_for_thumbnail(bytes, max_edge));
  return std::move(source.image);
}

namespace raw {

Result<RgbaImage, DecodeError> x3f_preview(Bytes bytes) {
  const auto none = [] { return fail(DecodeError::failed("no extractable embedded preview in this x3f")); };
  const util::ByteReader r(bytes);
  // The directory's offset is the file's last word.
  const auto d = r.size() >= 8 ? r.le32(r.size() - 4) : std::nullopt;
  if (!d) return none();
  const auto n = r.le32(*d + 8);
  if (!r.matches(*d, "SECd") || !n || *n < 1 || *n > 64) return none();

  std::uint64_t best_offset = 0, best_length = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < *n; ++i) {
    // Twelve header bytes, then twelve per entry: entry 2 starts at directory offset + 36.
    const std::uint64_t e = *d + 12 + 12ull * i;
    const auto o = r.le32(e), l = r.le32(e + 4);
    const auto type = r.slice(e + 8, 4);
    if (!o || !l || !type) return none();
    if (*type != "IMAG" && *type != "IMA2") continue;
    // The minimum of 30 is the 28 bytes before the JPEG plus its two signature bytes. A section
    // failing here is skipped, while an unreadable directory entry fails the whole file.
    if (*l < 30 || !r.has(*o, *l) || !r.matches(*o, "SECi") || r.le32(*o + 12) != 18u ||
        !r.matches(*o + 28, "\xFF\xD8"))
      continue;
    // Strictly greater: among equal lengths the first listed wins.
    if (!found || *l - 28 > best_length) {
      best_offset = *o + 28;
      best_length = *l - 28;
      found = true;
    }
  }
  if (!found) return none();
  auto image = decode_image(bytes.substr(best_offset, best_length));
  if (!image) return none();
  return std::move(*image);
}

}  // namespace raw
}  // namespace vornelic::thumb_cache
