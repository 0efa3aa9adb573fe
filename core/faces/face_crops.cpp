/*
 * Cuts square crops around faces, stores them as WebP files and finds them again. write_face_crop
 * runs the whole path from pixels to file and does nothing when the file is already there.
 * CropFolder serves lookups: it works out the common folder once and then builds each path as
 * plain text. Both routes must arrive at the same name for a hash and face, or stored crops would
 * not be found.
 */
#include "core/faces/face_crops.h"

#include <sys/stat.h>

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
  // An empty crop goes back unscaled, and write_face_crop turns it into an error.
  if (r.width == 0 || r.height == 0) return crop;
  return thumb_cache::fit_within(crop, kCropEdge);
}

Result<void, std::string> write_face_crop(const std::filesystem::path& root, const hash::ContentHash& hash,
                                          const Uuid& face, const util::RgbaImage& image, double x, double y,
                                          double w, double h) {
  const auto path = library::face_crop_path(root, hash, face);
  std::error_code ec;
  // With the error code given, a failed check does not throw but reads as absent, so the crop is
  // cut and written anyway. An existing file is kept even if the box or image now differs.
  if (std::filesystem::exists(path, ec)) return {};
  const util::RgbaImage crop = cut_crop(image, x, y, w, h);
  if (crop.width == 0 || crop.height == 0) return fail(std::string("the crop of the face is empty"));
  auto encoded = thumb_cache::encode_webp_lossy(crop, kCropQuality, thumb_cache::kDefaultWebpMethod);
  if (!encoded) return fail("WebP encode failed: " + encoded.error().display());
  auto written = thumb_cache::write_share_file_at(root, path, *encoded);
  if (!written) return fail(written.error().display());
  return {};
}

std::optional<std::string> existing_crop_path(const std::filesystem::path& root, const hash::ContentHash& hash,
                                              const Uuid& face) {
  // Works out the folder anew on each call; for many faces under one root, keep a CropFolder
  // instead.
  return CropFolder(root).existing(hash, face);
}

// face_crop_path's joins on text: the folder ends in "faces", so each of the two
// joins below adds one separator, as fs::path's / does.
CropFolder::CropFolder(const std::filesystem::path& root)
    : folder_(library::face_crop_path(root, hash::ContentHash{}, Uuid{}).parent_path().parent_path().native()) {}

std::optional<std::string> CropFolder::existing(const hash::ContentHash& hash, const Uuid& face) const {
  return existing(hash, face.to_string());
}

std::string CropFolder::path(const hash::ContentHash& hash, std::string_view face_text) const {
  const std::string hex = hash.to_hex();
  std::string path;
  // Room for the whole path in one allocation: 4 for two slashes and the two-digit subfolder, 1
  // for the dot, 36 for a UUID's text and 5 for the extension. A longer face_text would merely
  // grow the string.
  path.reserve(folder_.size() + 4 + hex.size() + 1 + 36 + 5);
  path += folder_;
  path += '/';
  // The first two hex digits name the subfolder, and the file name repeats them within the full
  // hash.
  path.append(hex, 0, 2);
  path += '/';
  path += hex;
  path += '.';
  path += face_text;
  path += ".webp";
  return path;
}

std::optional<std::string> CropFolder::existing(const hash::ContentHash& hash, std::string_view face_text) const {
  std::string path = this->path(hash, face_text);
  // What fs::exists gives: false on any failure to stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return util::lossy_utf8_moved(std::move(path));
}

}  // namespace vornelic::faces::face_crops
