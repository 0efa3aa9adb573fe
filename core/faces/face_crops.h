#pragma once
// Face crop files: `.vornelic/faces/<2 hex>/<64 hex>.<face uuid>.webp`, a lossy
// WebP (quality 85) of the crop square, longer side at most 512, written once
// through the share's new-file protocol and never replaced.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash/content_hash.h"
#include "core/util/result.h"
#include "core/util/rgba_image.h"
#include "core/util/uuid.h"

namespace vornelic::faces::face_crops {

inline constexpr std::uint32_t kCropEdge = 512;
inline constexpr float kCropQuality = 85;

// The crop of the box (fractions of `image`) cut, made opaque, fitted within
// 512 (Lanczos 3). Empty when the image is.
util::RgbaImage cut_crop(const util::RgbaImage& image, double x, double y, double w, double h);

// Writes the face's crop unless its file is there already (that counts as
// written). The error is a display text.
[[nodiscard]] Result<void, std::string> write_face_crop(const std::filesystem::path& root,
                                                        const hash::ContentHash& hash, const Uuid& face,
                                                        const util::RgbaImage& image, double x, double y, double w,
                                                        double h);

// The crop's path as text when the file exists.
std::optional<std::string> existing_crop_path(const std::filesystem::path& root, const hash::ContentHash& hash,
                                              const Uuid& face);

// existing_crop_path for a reply that asks for many crops of one library: the
// folder's text is joined once, each crop costs its name and one stat.
class CropFolder {
 public:
  explicit CropFolder(const std::filesystem::path& root);
  std::optional<std::string> existing(const hash::ContentHash& hash, const Uuid& face) const;
  // The same for a face id already in its 36-character lowercase form.
  std::optional<std::string> existing(const hash::ContentHash& hash, std::string_view face_text) const;
  // Where that crop is or would be, as text, without looking.
  std::string path(const hash::ContentHash& hash, std::string_view face_text) const;

 private:
  std::string folder_;
};

}  // namespace vornelic::faces::face_crops
