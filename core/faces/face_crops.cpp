#include "core/faces/face_crops.h"

#include <system_error>

#include "core/faces/crop_rect.h"
#include "core/library/paths.h"
#include "core/thumb_cache/render.h"
#include "core/util/file_io.h"

namespace vornelic::faces::face_crops {

util::RgbaImage cut_crop(const util::RgbaImage& image, double x, double y, double w, double h) {
  const CropRect r = crop_rect(x, y, w, h, image.width, image.height);
  util::RgbaImage crop{r.width, r.height, std::vector<std::uint8_t>(static_cast<std::size_t>(r.width) * r.height * 4)};
  for (std::uint32_t row = 0; row < r.height; ++row) {
    const std::uint8_t* from = image.pixel(r.left, r.top + row);
    std::uint8_t* to = crop.pixels.data() + static_cast<std::size_t>(row) * r.width * 4;
    for (std::uint32_t i = 0; i < r.width; ++i) {
      to[i * 4] = from[i * 4], to[i * 4 + 1] = from[i * 4 + 1], to[i * 4 + 2] = from[i * 4 + 2];
      to[i * 4 + 3] = 255;  // the analysis image is RGB: crops are opaque
    }
  }
  if (r.width == 0 || r.height == 0) return crop;
  return thumb_cache::fit_within(crop, kCropEdge);
}

Result<void, std::string> write_face_crop(const std::filesystem::path& root, const hash::ContentHash& hash,
                                          const Uuid& face, const util::RgbaImage& image, double x, double y,
                                          double w, double h) {
  const auto path = library::face_crop_path(root, hash, face);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  const util::RgbaImage crop = cut_crop(image, x, y, w, h);
  if (crop.width == 0 || crop.height == 0) return fail(std::string("the crop of the face is empty"));
  auto encoded = thumb_cache::encode_webp_lossy(crop, kCropQuality);
  if (!encoded) return fail("WebP encode failed: " + encoded.error().display());
  auto written = thumb_cache::write_share_file_at(root, path, *encoded);
  if (!written) return fail(written.error().display());
  return {};
}

std::optional<std::string> existing_crop_path(const std::filesystem::path& root, const hash::ContentHash& hash,
                                              const Uuid& face) {
  const auto path = library::face_crop_path(root, hash, face);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return util::lossy_utf8(path.string());
}

}  // namespace vornelic::faces::face_crops
